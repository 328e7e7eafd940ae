// The scrolled content of the detail page: the hero, then the lower sections
// that have something to show, 18 apart, inside 28/40/54/54 padding.
import QtQuick
import Quellmont

// The loaders' components read this file's ids.
// qmllint disable unqualified

Item {
    id: content
    objectName: "detail_content"
    // The page's scroll state, for the rows and the episode list.
    property Flickable scroller: null
    property real scroll_y: 0
    property real visible_height: 0
    // Narrower than this, the scroll area scrolls sideways.
    readonly property real min_width: 108 + hero.min_width
    readonly property real section_width: width - 108
    height: 28 + column.height + 40

    ModelRows { id: cast_rows; model: Root.detail_cast }
    ModelRows { id: collection_rows; model: Root.detail_collection }
    ModelRows { id: similar_rows; model: Root.detail_similar }

    Column {
        id: column
        x: 54
        y: 28
        width: content.section_width
        spacing: 18

        DetailHero {
            id: hero
            width: content.section_width
        }
        Loader {
            objectName: "detail_cast_heading"
            width: content.section_width
            active: cast_rows.count > 0
            visible: active
            sourceComponent: Component { DetailHeading { text: I18n.cast } }
        }
        Loader {
            objectName: "detail_cast_row"
            width: content.section_width
            active: cast_rows.count > 0
            visible: active
            sourceComponent: Component { CastRow { page: content.scroller } }
        }
        Loader {
            objectName: "detail_collection_heading"
            width: content.section_width
            active: collection_rows.count > 0
            visible: active
            sourceComponent: Component {
                DetailHeading { text: Root.detail_collection_name !== "" ? Root.detail_collection_name : I18n.collection }
            }
        }
        Loader {
            objectName: "detail_collection_row"
            width: content.section_width
            active: collection_rows.count > 0
            visible: active
            sourceComponent: Component { PosterRow { objectName: "collection_row"; page: content.scroller; items: Root.detail_collection } }
        }
        Loader {
            objectName: "detail_season_chips"
            width: content.section_width
            active: Root.detail_is_show
            visible: active
            sourceComponent: Component { SeasonChips { page: content.scroller } }
        }
        Loader {
            id: episodes
            objectName: "detail_episode_list"
            width: content.section_width
            active: Root.detail_is_show
            visible: active
            sourceComponent: Component {
                EpisodeList {
                    scroll_y: content.scroll_y
                    visible_height: content.visible_height
                    top_edge: column.y + episodes.y
                }
            }
        }
        Loader {
            objectName: "detail_similar_heading"
            width: content.section_width
            active: similar_rows.count > 0
            visible: active
            sourceComponent: Component { DetailHeading { text: I18n.more_like_this } }
        }
        Loader {
            objectName: "detail_similar_row"
            width: content.section_width
            active: similar_rows.count > 0
            visible: active
            sourceComponent: Component { PosterRow { objectName: "similar_row"; page: content.scroller; items: Root.detail_similar } }
        }
    }
}

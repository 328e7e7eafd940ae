// The scrolled content of the detail page: the hero, then the lower sections
// that have something to show, 18 apart, inside 28/40/54/54 padding.
import QtQuick
import Quellmont

Item {
    id: content
    objectName: "detail_content"
    // The page, for the sections that read its scroll state.
    property Item page: null
    // Narrower than this, the scroll area scrolls sideways.
    readonly property real min_width: 108 + hero.min_width
    readonly property real section_width: width - 108
    height: 28 + column.height + 40

    ModelRows { id: cast_rows; model: Root.detail_cast }
    ModelRows { id: collection_rows; model: Root.detail_collection }
    ModelRows { id: similar_rows; model: Root.detail_similar }
    ModelRows { id: episode_rows; model: Root.episodes }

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
            sourceComponent: Component { Item { implicitHeight: 172 } }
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
            sourceComponent: Component { Item { implicitHeight: 210 } }
        }
        Loader {
            objectName: "detail_season_chips"
            width: content.section_width
            active: Root.detail_is_show
            visible: active
            sourceComponent: Component { Item { implicitHeight: 42 } }
        }
        Loader {
            objectName: "detail_episode_list"
            width: content.section_width
            active: Root.detail_is_show
            visible: active
            sourceComponent: Component { Item { implicitHeight: Math.max(0, 108 * episode_rows.count - 4) } }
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
            sourceComponent: Component { Item { implicitHeight: 210 } }
        }
    }
}

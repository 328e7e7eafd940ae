// The shows tab: the category chips, then the genre tiles, or the chosen
// genre's breadcrumb above the spinner, the message or the paged grid.
import QtQuick
import QtQuick.Layouts
import Quellmont

ColumnLayout {
    id: shows_tab
    objectName: "shows_page"
    spacing: 0

    readonly property bool picking_genre: Root.show_category === "genres" && Root.show_genre_id === 0
    readonly property bool genre_chosen: Root.show_category === "genres" && Root.show_genre_id !== 0

    component CategoryChip: Chip {
        id: chip
        property string key: ""
        objectName: "chip_" + chip.key
        width: chip.implicitWidth
        selected: Root.show_category === chip.key
        // The category is written first, so the handler already sees it.
        onClicked: {
            Root.show_category = chip.key
            Root.load_grid("shows", chip.key)
        }
    }

    Item {
        objectName: "category_bar"
        Layout.fillWidth: true
        Layout.preferredHeight: 52
        Layout.minimumHeight: 52
        Layout.maximumHeight: 52
        Row {
            objectName: "chip_row"
            x: 48
            y: 0
            spacing: 6
            CategoryChip { key: "trendings"; text: I18n.trending }
            CategoryChip { key: "news"; text: I18n.news }
            // Absent, not hidden, while the account has no anime: the row
            // closes up behind it.
            Loader {
                active: Root.anime_enabled
                sourceComponent: Component { CategoryChip { key: "anime"; text: "Anime" } }
            }
            CategoryChip { key: "newepisodes"; text: I18n.new_episodes }
            CategoryChip { key: "release"; text: I18n.by_release }
            CategoryChip { key: "czech"; text: I18n.czech }
            Chip {
                objectName: "chip_genres"
                width: implicitWidth
                text: I18n.genres
                selected: Root.show_category === "genres"
                onClicked: {
                    Root.show_category = "genres"
                    Root.show_genre_id = 0
                }
            }
        }
        Rectangle {
            objectName: "category_divider"
            x: 0
            y: 51
            width: parent.width
            height: 1
            color: "#2A2E39"
        }
    }
    Loader {
        objectName: "show_breadcrumb"
        Layout.fillWidth: true
        Layout.preferredHeight: 44
        Layout.minimumHeight: 44
        Layout.maximumHeight: 44
        active: shows_tab.genre_chosen
        visible: active
        sourceComponent: Component {
            GenreHeader {
                name: Root.show_genre_name
                onBack: Root.show_genre_id = 0
            }
        }
    }
    Loader {
        objectName: "show_genres"
        Layout.fillWidth: true
        Layout.fillHeight: true
        Layout.minimumHeight: 50
        active: shows_tab.picking_genre
        visible: active
        sourceComponent: Component {
            GenreView {
                items: Root.show_genres
                onChoose: (genre) => {
                    Root.show_genre_id = genre.id
                    Root.show_genre_name = genre.name
                    Root.load_grid("shows", "genre:" + genre.id)
                }
            }
        }
    }
    Loader {
        objectName: "show_spinner"
        Layout.fillWidth: true
        Layout.fillHeight: true
        active: !shows_tab.picking_genre && Root.show_loading
        visible: active
        sourceComponent: Component { GridSpinnerArea {} }
    }
    Loader {
        objectName: "show_message"
        Layout.fillWidth: true
        Layout.fillHeight: true
        Layout.minimumHeight: implicitHeight
        Layout.preferredHeight: implicitHeight
        active: !shows_tab.picking_genre && !Root.show_loading && Root.show_message !== ""
        visible: active
        sourceComponent: Component { GridMessageLine { text: Root.show_message } }
    }
    Loader {
        objectName: "show_grid"
        Layout.fillWidth: true
        Layout.fillHeight: true
        Layout.minimumHeight: 50
        Layout.minimumWidth: 50
        active: !shows_tab.picking_genre && !Root.show_loading && Root.show_message === ""
        visible: active
        sourceComponent: Component {
            PagedPosterGrid {
                key: "shows"
                items: Root.show_items
                top_offset: 20
            }
        }
    }
}

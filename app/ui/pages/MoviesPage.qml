// The movies tab: the category chips, then the genre tiles, or the chosen
// genre's header above the spinner, the message or the grid.
import QtQuick
import QtQuick.Layouts
import Quellmont

ColumnLayout {
    id: movies_tab
    objectName: "movies_page"
    spacing: 0

    readonly property bool browsing_genres: Root.movie_category === "genres" && Root.movie_genre_id === 0
    readonly property bool genre_chosen: Root.movie_category === "genres" && Root.movie_genre_id !== 0

    function choose(key) {
        Root.movie_category = key
        Root.load_grid("movies", key)
    }

    Item {
        objectName: "category_bar"
        Layout.fillWidth: true
        Layout.preferredHeight: 52
        Layout.minimumHeight: 52
        Layout.maximumHeight: 52
        Row {
            x: 48
            y: 0
            spacing: 6
            Chip {
                objectName: "chip_trendings"
                width: implicitWidth
                text: I18n.trending
                selected: Root.movie_category === "trendings"
                onClicked: movies_tab.choose("trendings")
            }
            Chip {
                objectName: "chip_news"
                width: implicitWidth
                text: I18n.news
                selected: Root.movie_category === "news"
                onClicked: movies_tab.choose("news")
            }
            Chip {
                objectName: "chip_anime"
                width: implicitWidth
                visible: Root.anime_enabled
                text: I18n.anime
                selected: Root.movie_category === "anime"
                onClicked: movies_tab.choose("anime")
            }
            Chip {
                objectName: "chip_release"
                width: implicitWidth
                text: I18n.by_release
                selected: Root.movie_category === "release"
                onClicked: movies_tab.choose("release")
            }
            Chip {
                objectName: "chip_czech"
                width: implicitWidth
                text: I18n.czech
                selected: Root.movie_category === "czech"
                onClicked: movies_tab.choose("czech")
            }
            Chip {
                objectName: "chip_genres"
                width: implicitWidth
                text: I18n.genres
                selected: Root.movie_category === "genres"
                onClicked: {
                    Root.movie_category = "genres"
                    Root.movie_genre_id = 0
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
        Layout.fillWidth: true
        Layout.preferredHeight: 44
        Layout.minimumHeight: 44
        Layout.maximumHeight: 44
        active: movies_tab.genre_chosen
        visible: active
        sourceComponent: Component {
            GenreHeader {
                name: Root.movie_genre_name
                onBack: Root.movie_genre_id = 0
            }
        }
    }
    Loader {
        Layout.fillWidth: true
        Layout.fillHeight: true
        Layout.minimumHeight: 50
        active: movies_tab.browsing_genres
        visible: active
        sourceComponent: Component {
            GenreView {
                items: Root.movie_genres
                onChoose: (genre) => {
                    Root.movie_genre_id = genre.id
                    Root.movie_genre_name = genre.name
                    Root.load_grid("movies", "genre:" + genre.id)
                }
            }
        }
    }
    Loader {
        objectName: "movie_spinner_box"
        Layout.fillWidth: true
        Layout.fillHeight: true
        active: !movies_tab.browsing_genres && Root.movie_loading
        visible: active
        sourceComponent: Component {
            Item {
                QmSpinner {
                    width: 56
                    height: 56
                    x: (parent.width - 56) / 2
                    y: (parent.height - 56) / 2
                }
            }
        }
    }
    Loader {
        Layout.fillWidth: true
        Layout.fillHeight: true
        active: !movies_tab.browsing_genres && !Root.movie_loading && Root.movie_message !== ""
        visible: active
        sourceComponent: Component {
            Text {
                objectName: "movie_message"
                text: Root.movie_message
                color: "#9AA0AB"
                horizontalAlignment: Text.AlignHCenter
                verticalAlignment: Text.AlignVCenter
                wrapMode: Text.NoWrap
                Accessible.role: Accessible.StaticText
                Accessible.name: text
            }
        }
    }
    Loader {
        Layout.fillWidth: true
        Layout.fillHeight: true
        Layout.minimumHeight: 50
        active: !movies_tab.browsing_genres && !Root.movie_loading && Root.movie_message === ""
        visible: active
        sourceComponent: Component {
            PagedPosterGrid {
                objectName: "movie_grid_view"
                key: "movies"
                items: Root.movie_items
                top_offset: 20
            }
        }
    }
}

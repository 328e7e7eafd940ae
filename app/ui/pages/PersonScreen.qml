// The person page: the detail pages' top bar, then the portrait (or the
// placeholder figure), name, meta line and biography, and the person's
// movies and shows as poster grids; the loading overlay over everything.
import QtQuick
import QtQuick.Controls
import Quellmont

// The loaders' components read this file's ids.
// qmllint disable unqualified

FocusScope {
    id: page
    objectName: "person_screen"
    focus: true

    Component.onCompleted: page.forceActiveFocus()

    Keys.onPressed: (event) => {
        if (event.text === "\u001b") {
            event.accepted = true
            Root.detail_back()
        } else {
            event.accepted = false
        }
    }

    ModelRows { id: movie_rows; model: Root.person_movies }
    ModelRows { id: show_rows; model: Root.person_shows }

    Rectangle {
        objectName: "person_background"
        anchors.fill: parent
        color: Theme.background

        DetailTopBar {
            x: 0
            y: 0
            width: page.width
            title: Root.person_name
        }

        ScrollView {
            id: scroll
            objectName: "person_scroll"
            x: 0
            y: 64
            width: Math.max(page.width, 50)
            height: Math.max(page.height - 64, 50)
            clip: true

            Flickable {
                id: flick
                objectName: "person_flick"
                boundsBehavior: Flickable.StopAtBounds
                contentWidth: Math.max(scroll.width, content.min_width)
                contentHeight: Math.max(scroll.height, content.height)

                Item {
                    id: content
                    objectName: "person_content"
                    width: flick.contentWidth
                    height: 28 + column.height + 40
                    readonly property real inner: width - 108
                    // The name, the meta line, the failure line and the
                    // biography all wrap inside the info column, so none of
                    // them widens the page past the window.
                    readonly property real info_min: 160
                    readonly property real info_wanted: Math.max(info_min, Math.ceil(name.implicitWidth),
                                                                 status.item ? Math.ceil(status.item.implicitWidth) : 0, // qmllint disable type
                                                                 meta.item ? Math.ceil(meta.item.implicitWidth) : 0, // qmllint disable type
                                                                 bio.item ? Math.ceil(bio.item.implicitWidth) : 0) // qmllint disable type
                    readonly property real min_width: 108 + 176 + info_min
                    readonly property real info_width: Math.max(info_min, Math.min(info_wanted, inner - 176))

                    Column {
                        id: column
                        x: 54
                        y: 28
                        width: content.inner
                        spacing: 18

                        Item {
                            id: top_row
                            objectName: "person_top_row"
                            width: content.inner
                            height: Math.max(148, info.height)

                            Rectangle {
                                objectName: "person_portrait"
                                x: 0
                                y: 0
                                width: 148
                                height: 148
                                radius: 74
                                antialiasing: true
                                color: Theme.surface
                                Picture {
                                    anchors.fill: parent
                                    visible: Root.person_has_photo
                                    cover: true
                                    radius: 74
                                    image: Root.person_photo
                                    Accessible.role: Accessible.Graphic
                                }
                                Loader {
                                    active: !Root.person_has_photo
                                    sourceComponent: Component { PersonSilhouette { size: 148; female: Root.person_female } }
                                }
                            }
                            Column {
                                id: info
                                objectName: "person_info"
                                x: 176
                                y: Math.max(0, (top_row.height - height) / 2)
                                width: content.info_width
                                spacing: 10
                                Text {
                                    id: name
                                    objectName: "person_name"
                                    width: content.info_width
                                    text: Root.person_name
                                    textFormat: Text.PlainText
                                    wrapMode: Text.Wrap
                                    maximumLineCount: 3
                                    elide: Text.ElideRight
                                    font.pixelSize: 28
                                    font.weight: 800
                                    color: Theme.text
                                    Accessible.role: Accessible.StaticText
                                    Accessible.name: text
                                }
                                // A failed load says so here, as the detail page's status line does.
                                Loader {
                                    id: status
                                    objectName: "person_status"
                                    active: Root.person_status !== ""
                                    visible: active
                                    width: content.info_width
                                    sourceComponent: Component {
                                        Text {
                                            text: Root.person_status
                                            textFormat: Text.PlainText
                                            wrapMode: Text.Wrap
                                            maximumLineCount: 3
                                            elide: Text.ElideRight
                                            font.pixelSize: 13
                                            color: "#FF5C5C"
                                            Accessible.role: Accessible.StaticText
                                            Accessible.name: text
                                        }
                                    }
                                }
                                Loader {
                                    id: meta
                                    objectName: "person_meta"
                                    active: Root.person_meta !== ""
                                    visible: active
                                    width: content.info_width
                                    sourceComponent: Component {
                                        FracText {
                                            text: Root.person_meta
                                            pixels: 13.5
                                            font.weight: 700
                                            color: Theme.accent
                                            wrapMode: Text.Wrap
                                            maximumLineCount: 2
                                            elide: Text.ElideRight
                                            Accessible.role: Accessible.StaticText
                                            Accessible.name: text
                                        }
                                    }
                                }
                                Loader {
                                    id: bio
                                    objectName: "person_bio"
                                    active: Root.person_bio !== ""
                                    visible: active
                                    width: content.info_width
                                    sourceComponent: Component {
                                        FracText {
                                            height: Math.min(implicitHeight, 96)
                                            text: Root.person_bio
                                            pixels: 13.5
                                            color: Theme.textDim
                                            wrapMode: Text.WordWrap
                                            elide: Text.ElideRight
                                            Accessible.role: Accessible.StaticText
                                            Accessible.name: text
                                        }
                                    }
                                }
                            }
                        }
                        Loader {
                            objectName: "person_movies_heading"
                            width: content.inner
                            active: movie_rows.count > 0
                            visible: active
                            sourceComponent: Component { DetailHeading { text: I18n.nav_movies } }
                        }
                        Loader {
                            objectName: "person_movies_grid"
                            width: content.inner
                            active: movie_rows.count > 0
                            visible: active
                            sourceComponent: Component {
                                PosterGrid {
                                    side_padding: 0
                                    items: Root.person_movies
                                    onClicked: (id, kind) => Root.open_detail(id, kind)
                                }
                            }
                        }
                        Loader {
                            objectName: "person_shows_heading"
                            width: content.inner
                            active: show_rows.count > 0
                            visible: active
                            sourceComponent: Component { DetailHeading { text: I18n.nav_shows } }
                        }
                        Loader {
                            objectName: "person_shows_grid"
                            width: content.inner
                            active: show_rows.count > 0
                            visible: active
                            sourceComponent: Component {
                                PosterGrid {
                                    side_padding: 0
                                    items: Root.person_shows
                                    onClicked: (id, kind) => Root.open_detail(id, kind)
                                }
                            }
                        }
                    }
                }
            }
        }

        Loader {
            objectName: "person_loading_overlay"
            x: 0
            y: 0
            width: page.width
            height: page.height
            active: Root.person_loading
            sourceComponent: Component { LoadingOverlay {} }
        }
    }
}

// One episode: picture with number badge and progress, title, runtime,
// the Watched pill and the overview. Entering a finished episode's row asks
// once for its watched line; a click plays it.
import QtQuick
import Quellmont

// The loaders' components read this file's ids.
// qmllint disable unqualified

Rectangle {
    id: row
    objectName: "episode_row"
    required property int id
    required property bool has_still
    required property real progress
    required property bool watched
    required property string overview
    required property string runtime
    required property string number
    required property var still
    required property string title
    required property string watched_text
    readonly property bool hovered: area.containsMouse
    readonly property bool expanded: hovered && watched_text !== ""
    readonly property real text_width: Math.max(0, width - 180)

    height: 104
    radius: 8
    antialiasing: true
    clip: true
    color: hovered ? Theme.surface : "#001F222B"
    Behavior on color { ColorAnimation { duration: 100; easing.type: Easing.Linear } }

    onHoveredChanged: {
        if (hovered && watched && watched_text === "")
            Root.episode_watched_info(id)
    }

    Rectangle {
        objectName: "episode_thumb"
        x: 12
        y: 12
        width: 142
        height: 80
        radius: 6
        antialiasing: true
        clip: true
        color: Theme.surface
        Picture {
            anchors.fill: parent
            visible: row.has_still
            cover: true
            radius: 6
            image: row.still
        }
        Loader {
            objectName: "episode_placeholder"
            active: !row.has_still
            x: 62
            y: 31
            width: 18
            height: 18
            sourceComponent: Component {
                PathIcon { path: "M8 5v14l11-7z"; color: Theme.textDim }
            }
        }
        Rectangle {
            objectName: "episode_badge"
            x: 0
            y: 0
            width: Math.ceil(badge_label.implicitWidth) + 10
            height: 20
            radius: 4
            color: "#99000000"
            Text {
                id: badge_label
                anchors.centerIn: parent
                text: row.number
                textFormat: Text.PlainText
                maximumLineCount: 1
                font.pixelSize: 12
                font.weight: 700
                color: "#FFFFFF"
                Accessible.role: Accessible.StaticText
                Accessible.name: text
            }
        }
        Loader {
            objectName: "episode_progress"
            active: row.progress > 0
            x: 0
            y: 76
            width: 142
            height: 4
            sourceComponent: Component {
                Rectangle {
                    color: "#3DFFFFFF"
                    Rectangle {
                        objectName: "episode_progress_fill"
                        x: 0
                        y: 0
                        height: 4
                        width: Math.min(row.progress, 1) * 142
                        color: Theme.accent
                    }
                }
            }
        }
    }

    Item {
        objectName: "episode_text"
        x: 168
        y: 12
        width: row.text_width
        height: 80
        Column {
            id: block
            y: (80 - height) / 2
            width: row.text_width
            spacing: 4
            Item {
                id: title_row
                width: row.text_width
                height: Math.max(title.implicitHeight, runtime_text.implicitHeight, pill.active ? 20 : 0)
                readonly property real others: Math.ceil(runtime_text.implicitWidth) + 10
                                               + (pill.active ? pill.width + 10 : 0)
                FracText {
                    id: title
                    objectName: "episode_title"
                    x: 0
                    width: Math.min(Math.ceil(implicitWidth), Math.max(0, row.text_width - title_row.others))
                    text: row.title
                    pixels: 14.5
                    font.weight: 600
                    color: Theme.text
                    elide: Text.ElideRight
                    maximumLineCount: 1
                    Accessible.role: Accessible.StaticText
                    Accessible.name: text
                }
                FracText {
                    id: runtime_text
                    objectName: "episode_runtime"
                    x: title.width + 10
                    height: title_row.height
                    verticalAlignment: Text.AlignVCenter
                    text: row.runtime
                    pixels: 12.5
                    color: "#7A8190"
                    maximumLineCount: 1
                    Accessible.role: Accessible.StaticText
                    Accessible.name: text
                }
                Loader {
                    id: pill
                    objectName: "episode_pill"
                    active: row.watched
                    x: runtime_text.x + Math.ceil(runtime_text.implicitWidth) + 10
                    y: 0
                    width: item ? item.width : 0 // qmllint disable type
                    height: 20
                    sourceComponent: Component {
                        Rectangle {
                            readonly property real label_width: Math.ceil(pill_label.implicitWidth)
                            width: 8 + 12 + 5 + label_width + 8
                            height: 20
                            radius: 10
                            antialiasing: true
                            color: row.expanded ? "#6E0408" : "#14FFFFFF"
                            Behavior on color { ColorAnimation { duration: 120; easing.type: Easing.Linear } }
                            PathIcon {
                                x: 8
                                y: 4
                                width: 12
                                height: 12
                                path: "M9 16.17L4.83 12l-1.42 1.41L9 19 21 7l-1.41-1.41z"
                                color: row.expanded ? "#FFFFFF" : Theme.accent
                            }
                            FracText {
                                id: pill_label
                                objectName: "episode_pill_label"
                                x: 25
                                height: 20
                                verticalAlignment: Text.AlignVCenter
                                text: row.expanded ? row.watched_text : I18n.watched
                                pixels: 11.5
                                font.weight: 600
                                color: row.expanded ? "#FFFFFF" : Theme.textDim
                                maximumLineCount: 1
                                Accessible.role: Accessible.StaticText
                                Accessible.name: text
                            }
                        }
                    }
                }
            }
            Item {
                width: row.text_width
                height: 50
                clip: true
                FracText {
                    objectName: "episode_overview"
                    width: row.text_width
                    height: 50
                    text: row.overview
                    pixels: 12.5
                    color: Theme.textDim
                    wrapMode: Text.WordWrap
                    elide: Text.ElideRight
                    Accessible.role: Accessible.StaticText
                    Accessible.name: text
                }
            }
        }
    }

    MouseArea {
        id: area
        anchors.fill: parent
        hoverEnabled: true
        onClicked: Root.open(row.id, "episode")
    }
}

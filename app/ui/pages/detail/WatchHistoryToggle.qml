// The "watched" pill: check mark, watched line, dot, "History", chevron.
// Exactly as wide as its content; a click asks to open or close the panel.
import QtQuick
import Quellmont

Item {
    id: toggle
    objectName: "history_toggle"
    readonly property bool hovered: area.containsMouse
    readonly property bool open: Root.detail_history_open
    // Natural one-line widths, rounded up to whole pixels.
    readonly property real w1: Math.ceil(watched.implicitWidth)
    readonly property real w2: Math.ceil(dot.implicitWidth)
    readonly property real w3: Math.ceil(label.implicitWidth)
    readonly property real pill_width: 80 + w1 + w2 + w3
    readonly property color label_color: hovered ? Theme.text : Theme.textDim

    implicitWidth: pill_width
    implicitHeight: 26
    height: 26

    Rectangle {
        id: pill
        objectName: "history_pill"
        width: toggle.pill_width
        height: 26
        radius: 13
        antialiasing: true
        color: toggle.hovered ? "#CC1F222B" : "#8C16181F"
        Behavior on color { ColorAnimation { duration: 120; easing.type: Easing.Linear } }
        border.width: 1
        border.color: toggle.open ? "#3A3F4C" : "#2A2E39"

        PathIcon {
            objectName: "history_check"
            x: 10
            y: 6
            width: 14
            height: 14
            path: "M9 16.17L4.83 12l-1.42 1.41L9 19 21 7l-1.41-1.41z"
            color: Theme.accent
        }
        Text {
            id: watched
            objectName: "history_watched"
            x: 32
            height: 26
            verticalAlignment: Text.AlignVCenter
            text: Root.detail_watched_info
            textFormat: Text.PlainText
            font.pixelSize: 13
            font.weight: 600
            color: Theme.text
            Accessible.role: Accessible.StaticText
            Accessible.name: text
        }
        Text {
            id: dot
            objectName: "history_dot"
            x: 40 + toggle.w1
            height: 26
            verticalAlignment: Text.AlignVCenter
            text: "\u00B7"
            textFormat: Text.PlainText
            font.pixelSize: 13
            color: "#7A8190"
            Accessible.role: Accessible.StaticText
            Accessible.name: text
        }
        Text {
            id: label
            objectName: "history_label"
            x: 48 + toggle.w1 + toggle.w2
            height: 26
            verticalAlignment: Text.AlignVCenter
            text: I18n.history
            textFormat: Text.PlainText
            font.pixelSize: 13
            color: toggle.label_color
            Accessible.role: Accessible.StaticText
            Accessible.name: text
        }
        PathIcon {
            objectName: "history_chevron"
            x: 56 + toggle.w1 + toggle.w2 + toggle.w3
            y: 5
            width: 16
            height: 16
            path: toggle.open ? "M12 8l-6 6 1.41 1.41L12 10.83l4.59 4.58L18 14z"
                              : "M16.59 8.59L12 13.17 7.41 8.59 6 10l6 6 6-6z"
            color: toggle.label_color
        }
        MouseArea {
            id: area
            objectName: "history_area"
            anchors.fill: parent
            hoverEnabled: true
            cursorShape: Qt.PointingHandCursor
            onClicked: Root.toggle_watch_history()
        }
    }
}

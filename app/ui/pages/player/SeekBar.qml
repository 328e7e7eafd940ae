// The seek row: the position, the bar and the duration. Pressing the bar
// starts a drag that follows the pointer; the seek goes out only at release,
// to the hovered fraction of the duration.
import QtQuick
import Quellmont

Row {
    id: seek_row
    // A left-button drag is in progress; the hovered fraction in 0..1.
    property bool dragging: false
    property real hover_pos: 0
    // Any press, release or move over the bar.
    signal user_activity()

    height: 20
    spacing: 16

    function clamp01(v) { return isNaN(v) ? 0 : Math.min(Math.max(v, 0), 1) }

    FracText {
        objectName: "position_label"
        width: 56
        height: 20
        verticalAlignment: Text.AlignVCenter
        text: seek_row.dragging ? Fmt.hms(seek_row.hover_pos * Root.duration) : Root.position_text
        pixels: 13.5
        font.weight: 600
        color: seek_row.dragging ? Theme.accent : Theme.text
        Accessible.role: Accessible.StaticText
        Accessible.name: text
    }
    Item {
        id: bar
        objectName: "seek_bar"
        width: Math.max(0, seek_row.width - 56 * 2 - 32)
        height: 20
        readonly property bool hover_active: bar_area.containsMouse || seek_row.dragging
        readonly property real fill_pos: seek_row.dragging ? seek_row.hover_pos
            : (Root.duration > 0 ? seek_row.clamp01(Root.position / Root.duration) : 0)
        property real track: hover_active ? 7 : 4
        Behavior on track { NumberAnimation { duration: 100; easing.type: Easing.Linear } }
        property real thumb: seek_row.dragging ? 18 : 14
        Behavior on thumb { NumberAnimation { duration: 100; easing.type: Easing.Linear } }

        function sync_hover() {
            const v = bar_area.mouseX / Math.max(width, 1)
            seek_row.hover_pos = isNaN(v) ? 0 : Math.max(Math.min(v, 1), 0)
        }

        Rectangle {
            objectName: "track"
            width: bar.width
            height: bar.track
            y: (20 - height) / 2
            radius: 3.5
            color: "#2EFFFFFF"
            Rectangle {
                objectName: "hover_fill"
                width: bar.width * seek_row.hover_pos
                height: bar.track
                radius: 3.5
                color: "#66FFFFFF"
                opacity: bar.hover_active ? 1 : 0
                Behavior on opacity { NumberAnimation { duration: 100; easing.type: Easing.Linear } }
            }
            Rectangle {
                objectName: "played_fill"
                width: bar.width * bar.fill_pos
                height: bar.track
                radius: 3.5
                color: Theme.accent
            }
        }
        Rectangle {
            objectName: "thumb"
            x: bar.width * bar.fill_pos - bar.thumb / 2
            y: (20 - bar.thumb) / 2
            width: bar.thumb
            height: bar.thumb
            Behavior on width { NumberAnimation { duration: 100; easing.type: Easing.Linear } }
            Behavior on height { NumberAnimation { duration: 100; easing.type: Easing.Linear } }
            radius: width / 2
            color: Theme.accent
            opacity: bar.hover_active ? 1 : 0
            Behavior on opacity { NumberAnimation { duration: 100; easing.type: Easing.Linear } }
        }
        // The linter of Qt 6.4 does not see this file's ids inside delegates and loaded components.
        // qmllint disable unqualified
        Loader {
            objectName: "bubble_loader"
            active: bar.hover_active
            sourceComponent: Rectangle {
                id: bubble
                objectName: "bubble"
                readonly property real w: bubble_text.implicitWidth + 18
                width: w
                height: 28
                y: -38
                x: Math.max(Math.min(bar.width * seek_row.hover_pos - w / 2, bar.width - w), 0)
                radius: 8
                color: "#16181F"
                border.width: 1
                border.color: seek_row.dragging ? Theme.accent : "#2A2E39"
                Behavior on border.color { ColorAnimation { duration: 120; easing.type: Easing.Linear } }
                ShadowBox {
                    z: -1
                    x: -inset
                    y: -inset
                    width: parent.width + 2 * inset
                    height: parent.height + 2 * inset
                    inset: 24
                    radius: 8
                    blur: 16
                    color: "#CC000000"
                }
                Text {
                    id: bubble_text
                    objectName: "bubble_text"
                    anchors.centerIn: parent
                    text: Fmt.hms(seek_row.hover_pos * Root.duration)
                    font.pixelSize: 13
                    font.weight: 700
                    color: Theme.text
                    Accessible.role: Accessible.StaticText
                    Accessible.name: text
                }
            }
        }
        // qmllint enable unqualified
        MouseArea {
            id: bar_area
            objectName: "seek_area"
            x: 0
            y: -8
            width: bar.width
            height: 36
            hoverEnabled: true
            cursorShape: Qt.PointingHandCursor
            acceptedButtons: Qt.LeftButton
            onPressed: {
                bar.sync_hover()
                seek_row.user_activity()
                seek_row.dragging = true
            }
            onReleased: {
                if (seek_row.dragging) {
                    seek_row.dragging = false
                    Root.seek_to(seek_row.hover_pos * Root.duration)
                }
                seek_row.user_activity()
            }
            onCanceled: seek_row.dragging = false
            onMouseXChanged: {
                bar.sync_hover()
                seek_row.user_activity()
            }
        }
    }
    FracText {
        objectName: "duration_label"
        width: 56
        height: 20
        verticalAlignment: Text.AlignVCenter
        text: Root.duration_text
        pixels: 13.5
        font.weight: 600
        color: Theme.textDim
        Accessible.role: Accessible.StaticText
        Accessible.name: text
    }
}

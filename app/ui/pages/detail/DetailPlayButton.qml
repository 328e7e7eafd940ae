// The red Play button: icon and label centred as a group, 23 px free on
// each side. Reads the id and kind to play at the moment of the click.
import QtQuick
import Quellmont

Item {
    id: button
    objectName: "play_button"
    readonly property bool hovered: area.containsMouse
    readonly property real label_width: Math.ceil(label.implicitWidth)
    width: label_width + 70
    height: 44
    implicitWidth: width
    implicitHeight: 44

    function activate() { Root.open(Root.detail_play_id, Root.detail_play_kind) }

    Rectangle {
        objectName: "play_face"
        anchors.fill: parent
        radius: 8
        antialiasing: true
        color: button.hovered ? "#FF1E1E" : Theme.accent
        Behavior on color { ColorAnimation { duration: 120; easing.type: Easing.Linear } }
        Accessible.role: Accessible.Button
        Accessible.name: Root.detail_play_label
        Accessible.onPressAction: button.activate()

        PathIcon {
            objectName: "play_icon"
            x: 23
            y: 14
            width: 16
            height: 16
            path: "M8 5v14l11-7z"
            color: Theme.text
        }
        Text {
            id: label
            objectName: "play_label"
            x: 47
            y: 0
            width: button.label_width
            height: 44
            horizontalAlignment: Text.AlignHCenter
            verticalAlignment: Text.AlignVCenter
            text: Root.detail_play_label
            textFormat: Text.PlainText
            maximumLineCount: 1
            font.pixelSize: 15
            font.weight: 600
            color: Theme.text
            Accessible.role: Accessible.StaticText
            Accessible.name: text
        }
        MouseArea {
            id: area
            anchors.fill: parent
            hoverEnabled: true
            onClicked: button.activate()
        }
    }
}

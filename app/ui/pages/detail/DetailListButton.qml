// The outlined My List button; its label follows detail_in_list, which the
// application flips.
import QtQuick
import Quellmont

Item {
    id: button
    objectName: "list_button"
    readonly property bool hovered: area.containsMouse
    readonly property real label_width: Math.ceil(label.implicitWidth)
    width: label_width + 48
    height: 44
    implicitWidth: width
    implicitHeight: 44

    Rectangle {
        objectName: "list_face"
        anchors.fill: parent
        radius: 8
        antialiasing: true
        color: button.hovered ? "#14FFFFFF" : Theme.clear
        Behavior on color { ColorAnimation { duration: 120; easing.type: Easing.Linear } }
        border.width: 1
        border.color: "#2EFFFFFF"
        Accessible.role: Accessible.Button
        Accessible.name: label.text
        Accessible.onPressAction: Root.toggle_watchlist()

        Text {
            id: label
            objectName: "list_label"
            x: 24
            y: 0
            width: button.label_width
            height: 44
            horizontalAlignment: Text.AlignHCenter
            verticalAlignment: Text.AlignVCenter
            text: Root.detail_in_list ? I18n.in_my_list : I18n.add_my_list
            textFormat: Text.PlainText
            maximumLineCount: 1
            font.pixelSize: 15
            font.weight: 600
            color: button.hovered ? Theme.text : "#B3FFFFFF"
            Accessible.role: Accessible.StaticText
            Accessible.name: text
        }
        MouseArea {
            id: area
            anchors.fill: parent
            hoverEnabled: true
            onClicked: Root.toggle_watchlist()
        }
    }
}

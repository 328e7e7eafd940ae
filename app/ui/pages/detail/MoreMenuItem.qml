// One item of the detail page's more menu: icon, label, a flat highlight
// under the pointer. `chosen` fires on a click.
import QtQuick
import Quellmont

Item {
    id: item
    property real menu_width: 0
    property string label: ""
    property string icon: ""
    property color icon_color: Theme.text
    readonly property real natural_width: Math.ceil(caption.implicitWidth) + 54
    signal chosen()

    width: menu_width
    height: 38

    Rectangle {
        objectName: "menu_item_face"
        x: 6
        width: item.menu_width - 12
        height: 38
        radius: 6
        antialiasing: true
        color: area.containsMouse ? "#14FFFFFF" : Theme.clear

        PathIcon {
            x: 12
            y: 11
            width: 16
            height: 16
            path: item.icon
            color: item.icon_color
        }
        Text {
            id: caption
            objectName: "menu_item_label"
            x: 38
            height: 38
            verticalAlignment: Text.AlignVCenter
            text: item.label
            textFormat: Text.PlainText
            maximumLineCount: 1
            font.pixelSize: 14
            color: Theme.text
            Accessible.role: Accessible.StaticText
            Accessible.name: text
        }
        MouseArea {
            id: area
            anchors.fill: parent
            hoverEnabled: true
            onClicked: item.chosen()
        }
    }
}

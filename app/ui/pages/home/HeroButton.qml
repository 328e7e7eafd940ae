// A button of the home carousel: a 16-px icon and its label, centred, with a
// background that follows the pointer.
import QtQuick
import QtQuick.Shapes

Rectangle {
    id: button
    property string label: ""
    property string iconPath: ""
    property color idleColor: "#1F222B"
    property color hoverColor: "#2A2E39"
    signal activated()

    implicitWidth: labelText.implicitWidth + 70
    implicitHeight: 44
    radius: 8
    color: area.containsMouse ? hoverColor : idleColor
    Behavior on color { ColorAnimation { duration: 120; easing.type: Easing.Linear } }

    Accessible.role: Accessible.Button
    Accessible.name: label
    Accessible.onPressAction: button.activated()

    Row {
        anchors.centerIn: parent
        spacing: 8
        Shape {
            objectName: "icon"
            width: 16
            height: 16
            y: (labelText.height - 16) / 2
            ShapePath {
                fillColor: "#F5F6F8"
                strokeWidth: -1
                scale: Qt.size(16 / 24, 16 / 24)
                PathSvg { path: button.iconPath }
            }
        }
        Text {
            id: labelText
            objectName: "label"
            text: button.label
            height: 44
            font.pixelSize: 15
            font.weight: 600
            color: "#F5F6F8"
            verticalAlignment: Text.AlignVCenter
            horizontalAlignment: Text.AlignHCenter
            Accessible.role: Accessible.StaticText
            Accessible.name: text
        }
    }
    MouseArea {
        id: area
        anchors.fill: parent
        hoverEnabled: true
        onClicked: button.activated()
    }
}

// The top bar's round icon button: a 24-unit icon in a 42 px circle, or a
// text glyph (the detail pages' back arrow) centred in it.
import QtQuick
import QtQuick.Shapes

Item {
    id: button
    property string icon: ""
    property string glyph: ""
    property bool active: false
    signal clicked()

    readonly property bool hovered: area.containsMouse

    implicitWidth: 42
    implicitHeight: 64

    Rectangle {
        objectName: "circle"
        x: 0
        y: 11
        width: 42
        height: 42
        radius: 21
        color: button.hovered ? "#24FFFFFF" : (button.active ? "#14FFFFFF" : "#00000000")
        Behavior on color { ColorAnimation { duration: 100; easing.type: Easing.Linear } }

        Text {
            objectName: "glyph"
            visible: button.glyph !== ""
            x: (42 - implicitWidth) / 2
            y: (42 - implicitHeight) / 2
            text: button.glyph
            textFormat: Text.PlainText
            font.pixelSize: 20
            color: "#F5F6F8"
            Accessible.role: Accessible.StaticText
            Accessible.name: text
        }
        Shape {
            visible: button.icon !== ""
            x: 10
            y: 10
            width: 22
            height: 22
            ShapePath {
                strokeWidth: -1
                strokeColor: "transparent"
                fillColor: button.active ? "#E50914" : "#F5F6F8"
                scale: Qt.size(22 / 24, 22 / 24)
                PathSvg { path: button.icon }
            }
        }
        MouseArea {
            id: area
            anchors.fill: parent
            hoverEnabled: true
            onClicked: button.clicked()
        }
    }
}

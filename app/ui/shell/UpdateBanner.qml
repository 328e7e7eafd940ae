// The red pill that offers to install a downloaded update.
import QtQuick
import QtQuick.Window
import QtQuick.Shapes
import Quellmont

Item {
    id: banner
    signal clicked()

    implicitWidth: label.implicitWidth + 54
    implicitHeight: 64

    Rectangle {
        id: pill
        objectName: "pill"
        x: 0
        y: 15
        width: label.implicitWidth + 54
        height: 34
        radius: 17
        color: area.containsMouse ? "#FF1E1E" : "#E50914"
        Behavior on color { ColorAnimation { duration: 120; easing.type: Easing.Linear } }

        Item {
            x: 12
            width: 18
            height: 34
            Shape {
                x: 0
                y: 8
                width: 18
                height: 18
                ShapePath {
                    strokeWidth: -1
                    strokeColor: "transparent"
                    fillColor: "#F5F6F8"
                    scale: Qt.size(18 / 24, 18 / 24)
                    // Circular arrow (restart).
                    PathSvg { path: "M17.65 6.35C16.2 4.9 14.21 4 12 4c-4.42 0-7.99 3.58-7.99 8s3.57 8 7.99 8c3.73 0 6.84-2.55 7.73-6h-2.08c-.82 2.33-3.04 4-5.65 4-3.31 0-6-2.69-6-6s2.69-6 6-6c1.66 0 3.14.69 4.22 1.78L13 11h7V4l-2.35 2.35z" }
                }
            }
        }
        Text {
            id: label
            x: 12 + 18 + 8
            height: 34
            verticalAlignment: Text.AlignVCenter
            text: I18n.restart_to_update
            textFormat: Text.PlainText
            // 13.5 px as a point size at the screen's logical density.
            font.pointSize: 13.5 * 72 / (Screen.logicalPixelDensity > 0 ? Screen.logicalPixelDensity * 25.4 : 96)
            font.weight: 700
            color: "#F5F6F8"
            Accessible.role: Accessible.StaticText
            Accessible.name: text
        }
        MouseArea {
            id: area
            anchors.fill: parent
            hoverEnabled: true
            onClicked: banner.clicked()
        }
    }
}

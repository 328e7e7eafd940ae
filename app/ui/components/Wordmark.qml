// The logotype: the mark, then "QUELL" in near-white and "MONT" in red.
// The parent gives the height; everything is centred vertically in it.
import QtQuick
import Quellmont

Item {
    id: mark
    property real size: 21

    implicitWidth: row.implicitWidth
    implicitHeight: Math.max(logo.height, first.implicitHeight, second.implicitHeight)

    Row {
        id: row
        spacing: 10
        height: mark.height

        Item {
            width: logo.width
            height: mark.height
            Image {
                id: logo
                objectName: "logo"
                width: 2 * mark.size
                height: 2 * mark.size
                // Too little height: overflow downwards, never above the top.
                y: Math.max(0, mark.height - height) / 2
                source: "qrc:/qt/qml/Quellmont/assets/logo.png"
                sourceSize.width: 256
                sourceSize.height: 256
                smooth: true
                mipmap: true
            }
        }
        Text {
            id: first
            objectName: "first"
            height: mark.height
            verticalAlignment: Text.AlignVCenter
            text: "QUELL"
            textFormat: Text.PlainText
            font.pixelSize: mark.size
            font.weight: 900
            font.letterSpacing: 1.5
            color: Theme.text
            Accessible.role: Accessible.StaticText
            Accessible.name: text
        }
        Text {
            id: second
            objectName: "second"
            height: mark.height
            verticalAlignment: Text.AlignVCenter
            text: "MONT"
            textFormat: Text.PlainText
            font.pixelSize: mark.size
            font.weight: 900
            font.letterSpacing: 1.5
            color: Theme.accent
            Accessible.role: Accessible.StaticText
            Accessible.name: text
        }
    }
}

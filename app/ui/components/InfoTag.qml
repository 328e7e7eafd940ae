// A small grey tag of the detail page's info line: short dark bold text, with
// an optional icon in front given as SVG path data in a 24 x 24 box. Sizes
// itself to its content, up to max_width; the icon's room depends only on the string being
// non-empty.
import QtQuick
import Quellmont

Item {
    id: tag
    property string text: ""
    property string icon: ""

    readonly property real iconRoom: icon !== "" ? 16 : 0
    // Wider than this, the text ends in an ellipsis.
    property real max_width: Infinity

    implicitWidth: label.implicitWidth + iconRoom + 12
    implicitHeight: 20
    width: Math.min(implicitWidth, max_width)
    height: 20

    Rectangle {
        anchors.fill: parent
        radius: 3
        color: Theme.textDim
        antialiasing: true
    }
    // The linter of Qt 6.4 does not see this file's ids inside inline components.
    // qmllint disable unqualified
    Loader {
        objectName: "icon"
        active: tag.icon !== ""
        x: 6
        y: 3.5
        width: 13
        height: 13
        sourceComponent: PathIcon {
            path: tag.icon
            color: Theme.black
        }
    }
    // qmllint enable unqualified
    Text {
        id: label
        objectName: "label"
        x: 6 + tag.iconRoom
        width: Math.max(0, tag.width - x - 6)
        height: 20
        elide: Text.ElideRight
        verticalAlignment: Text.AlignVCenter
        text: tag.text
        textFormat: Text.PlainText
        maximumLineCount: 1
        font.pixelSize: 12
        font.weight: 800
        color: Theme.black
        Accessible.role: Accessible.StaticText
        Accessible.name: text
    }
}

// One genre as a wide card in the genre's colour, darkening to the page's
// end colour, with its name small at the bottom and huge and faint across
// the face. Hover as the poster card; the grid gives the size.
import QtQuick
import Quellmont

Item {
    id: tile
    // A GenreItem row (an object with its fields, or a delegate's `model`):
    // reads name and color.
    property var item: ({})
    signal clicked()

    readonly property bool over: area.containsMouse
    readonly property string name: (item && item.name !== undefined) ? String(item.name) : ""
    readonly property color tint: (item && item.color !== undefined) ? item.color : Theme.black
    readonly property alias face: frame.face
    // The watermark's size: capped at 80 % of the face height, shrinking
    // with the name's length, never under 20 % of the height.
    readonly property real watermarkSize: Math.max(0.2 * face.height,
        Math.min(0.8 * face.height, 1.15 * face.width / Math.max(3, GridMath.graphemes(name))))

    HoverFace {
        id: frame
        anchors.fill: parent
        over: tile.over

        GradientBox {
            objectName: "background"
            width: frame.face.width
            height: frame.face.height
            radius: frame.radius
            angle: 135
            colors: [tile.tint, Qt.darker(tile.tint, 1.6), Theme.gradientEnd]
            positions: [0, 0.55, 1]
        }
        // Cut off, not elided, at the face's rounded outline; right-aligned,
        // so the end of a long name is what stays in view.
        ClippedText {
            objectName: "watermark"
            width: frame.face.width
            height: frame.face.height
            box: Qt.rect(8, -0.14 * frame.face.height, frame.face.width - 16, frame.face.height)
            radius: frame.radius
            text: tile.name.toUpperCase()
            font.pixelSize: Math.max(1, Math.round(tile.watermarkSize))
            font.weight: 800
            color: Theme.watermark
            Accessible.role: Accessible.StaticText
            Accessible.name: text
        }
        Rectangle {
            objectName: "scrim"
            y: 0.5 * frame.face.height
            width: frame.face.width
            height: 0.5 * frame.face.height
            radius: frame.radius
            antialiasing: true
            gradient: Gradient {
                GradientStop { position: 0; color: Theme.clear }
                GradientStop { position: 1; color: Theme.genreScrim }
            }
        }
        Text {
            objectName: "name"
            x: 14
            y: frame.face.height - 34
            width: Math.max(0, frame.face.width - 28)
            text: tile.name
            textFormat: Text.PlainText
            maximumLineCount: 1
            elide: Text.ElideRight
            font.pixelSize: 15
            font.weight: 700
            color: Theme.text
            Accessible.role: Accessible.StaticText
            Accessible.name: tile.name
        }
    }
    MouseArea {
        id: area
        anchors.fill: parent
        hoverEnabled: true
        onClicked: tile.clicked()
    }
}

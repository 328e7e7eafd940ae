// One title as a poster tile: the poster (or its title on a gradient when it
// has none), the title over a dark band at the bottom, and the hover growth.
// The parent gives the size and decides what a click or a hover means.
import QtQuick
import Quellmont

Item {
    id: card
    // A CatalogItem row (an object with its fields, or a delegate's `model`):
    // reads title, poster and has_poster.
    property var item: ({})
    // false while the card is far off its view: nothing of it is drawn (no
    // texture, no nodes for the scene graph to batch); it keeps its place.
    property bool inView: true
    signal clicked()
    signal hovered()

    readonly property bool over: hover.hovered

    // Only a layout that leaves the size to the card uses it: the poster's own.
    implicitWidth: poster.implicitWidth
    implicitHeight: poster.implicitHeight
    readonly property string title: (item && item.title !== undefined) ? String(item.title) : ""
    readonly property bool hasPoster: !!(item && item.has_poster)

    HoverFace {
        id: frame
        anchors.fill: parent
        visible: card.inView
        over: card.over

        Rectangle {
            width: frame.face.width
            height: frame.face.height
            radius: frame.radius
            color: Theme.surface
            antialiasing: true
        }
        // The linter of Qt 6.4 does not see this file's ids inside inline components.
        // qmllint disable unqualified
        Loader {
            id: poster
            objectName: "poster"
            active: card.hasPoster
            width: frame.face.width
            height: frame.face.height
            sourceComponent: Picture {
                visible: card.inView
                image: card.item ? card.item.poster : undefined
                cover: true
                radius: frame.radius
                Accessible.role: Accessible.Graphic
            }
        }
        Loader {
            objectName: "placeholder"
            active: !card.hasPoster
            width: frame.face.width
            height: frame.face.height
            sourceComponent: GradientBox {
                id: placeholder
                visible: card.inView
                radius: frame.radius
                angle: 160
                colors: [Theme.surface, Theme.topBar]
                positions: [0, 1]
                FontMetrics {
                    id: metrics
                    font.pixelSize: 13
                    font.weight: 600
                }
                Text {
                    objectName: "placeholder_text"
                    width: 0.84 * placeholder.width
                    x: (placeholder.width - width) / 2
                    y: (placeholder.height - height) / 2
                    // Wraps (a word too long for a line breaks anywhere) and
                    // elides only where the face has no room for more lines.
                    maximumLineCount: Math.max(1, Math.floor(placeholder.height / metrics.height))
                    text: card.title
                    textFormat: Text.PlainText
                    wrapMode: Text.Wrap
                    elide: Text.ElideRight
                    horizontalAlignment: Text.AlignHCenter
                    font.pixelSize: 13
                    font.weight: 600
                    color: Theme.textDim
                    Accessible.role: Accessible.StaticText
                    Accessible.name: card.title
                }
            }
        }
        // qmllint enable unqualified
        Rectangle {
            objectName: "scrim"
            y: 0.6 * frame.face.height
            width: frame.face.width
            height: 0.4 * frame.face.height
            radius: frame.radius
            antialiasing: true
            gradient: Gradient {
                GradientStop { position: 0; color: Theme.clear }
                GradientStop { position: 1; color: Theme.posterScrim }
            }
        }
        Text {
            objectName: "title"
            x: 10
            y: frame.face.height - 28
            width: Math.max(0, frame.face.width - 20)
            text: card.title
            textFormat: Text.PlainText
            maximumLineCount: 1
            elide: Text.ElideRight
            font.pixelSize: 13
            font.weight: 700
            color: Theme.text
            Accessible.role: Accessible.StaticText
            Accessible.name: card.title
        }
    }
    // The window's own hover tracking: a hover-enabled mouse area that
    // appears under a still pointer lights itself and is never told when
    // the pointer is elsewhere.
    HoverHandler {
        id: hover
        onHoveredChanged: if (hovered) card.hovered()
    }
    MouseArea {
        anchors.fill: parent
        onClicked: card.clicked()
    }
}

// The cast: a card per person, 14 apart, scrolling sideways under its arrows.
// A click without a drag opens the person.
import QtQuick
import Quellmont

// The loaders' components read this file's ids.
// qmllint disable unqualified

DetailRow {
    id: row
    objectName: "cast_row"
    readonly property int count: cards.count
    height: 172
    content_width: count > 0 ? 108 * count + 14 * (count - 1) : 0

    Repeater {
        id: cards
        model: Root.detail_cast
        delegate: Item {
            id: card
            objectName: "cast_card"
            required property int index
            required property int id
            required property string name
            required property string role
            required property var photo
            required property bool has_photo
            required property bool female
            readonly property bool hovered: hover.hovered
            x: 122 * index
            y: 0
            width: 108
            height: 172

            Rectangle {
                objectName: "cast_body"
                anchors.fill: parent
                radius: 10
                antialiasing: true
                color: card.hovered ? Theme.surface : "#001F222B"
                Behavior on color { ColorAnimation { duration: 100; easing.type: Easing.Linear } }
            }
            Rectangle {
                objectName: "cast_portrait"
                x: 8
                y: 8
                width: 92
                height: 92
                radius: 46
                antialiasing: true
                color: Theme.surface
                Picture {
                    anchors.fill: parent
                    visible: card.has_photo
                    cover: true
                    radius: 46
                    image: card.photo
                }
                Loader {
                    active: !card.has_photo
                    sourceComponent: Component { PersonSilhouette { size: 92; female: card.female } }
                }
            }
            FracText {
                id: name_text
                objectName: "cast_name"
                x: 8
                y: 108
                width: 92
                height: Math.min(implicitHeight, 32)
                text: card.name
                pixels: 12.5
                font.weight: 600
                color: Theme.text
                horizontalAlignment: Text.AlignHCenter
                wrapMode: Text.WordWrap
                elide: Text.ElideRight
                maximumLineCount: 2
                // Two lines in the 32 px box.
                lineHeight: 16
                lineHeightMode: Text.FixedHeight
                Accessible.role: Accessible.StaticText
                Accessible.name: text
            }
            FracText {
                objectName: "cast_role"
                x: 8
                y: name_text.y + name_text.height + 8
                width: 92
                text: card.role
                pixels: 11.5
                color: Theme.textDim
                horizontalAlignment: Text.AlignHCenter
                elide: Text.ElideRight
                maximumLineCount: 1
                Accessible.role: Accessible.StaticText
                Accessible.name: text
            }
            // The highlight follows the window's own hover tracking: a
            // hover-enabled mouse area that appears under a still pointer
            // (as a row being laid out passes under it) lights itself and
            // is never told when the pointer is elsewhere.
            HoverHandler { id: hover }
            MouseArea {
                anchors.fill: parent
                onClicked: Root.open_person(card.id)
            }
        }
    }
}

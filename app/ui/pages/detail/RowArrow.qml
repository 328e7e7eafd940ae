// A round scroll arrow over one end of a detail row: a click moves the row
// by `step` towards that end, never past it. No hover or pressed look; the
// whole d x d square takes the click and the hover.
import QtQuick
import Quellmont

Item {
    id: arrow
    // The row it scrolls: scroll_x, content_width, width, scroll_to().
    property Item row: null
    property bool at_end: false
    property real d: 38
    property real glyph_size: 20
    property real step: 500

    width: d
    height: d

    Rectangle {
        objectName: "arrow_body"
        anchors.fill: parent
        radius: arrow.d / 2
        antialiasing: true
        color: "#F0101218"
        border.width: 1
        border.color: Theme.rule
        Text {
            objectName: "arrow_glyph"
            x: (arrow.d - implicitWidth) / 2
            y: (arrow.d - implicitHeight) / 2
            text: arrow.at_end ? "\u203A" : "\u2039"
            textFormat: Text.PlainText
            font.pixelSize: arrow.glyph_size
            font.weight: 700
            color: Theme.text
            Accessible.role: Accessible.StaticText
            Accessible.name: text
        }
    }
    MouseArea {
        objectName: "arrow_area"
        anchors.fill: parent
        // Takes the hover, so the card beneath does not light up through it.
        hoverEnabled: true
        onClicked: {
            const r = arrow.row
            const now = r.scroll_x
            r.scroll_to(arrow.at_end ? Math.max(now - arrow.step, r.width - r.content_width)
                                    : Math.min(now + arrow.step, 0))
        }
    }
}

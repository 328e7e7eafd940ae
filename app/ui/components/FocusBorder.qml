// The keyboard focus ring: a light outline a few pixels outside its target,
// shown while the target holds the keyboard focus. It lies over its target
// (a sibling or the parent) and takes no pointer, key or accessibility part.
import QtQuick
import Quellmont

Rectangle {
    id: ring
    property Item target: parent
    property bool shown: target !== null && target.activeFocus
    // The space between the target's edge and the ring.
    property real gap: 3

    anchors.fill: target
    anchors.margins: -gap
    // The target's own corner rounding, which the ring follows a gap out.
    property real corner: 2

    radius: corner + gap
    color: Theme.clear
    border.width: 2
    border.color: Theme.text
    antialiasing: true
    visible: shown
    Accessible.ignored: true
}

// The player's volume slider: a thin track with a red fill and a knob that
// shows while the pointer is over it or a press is held. A click or a drag
// reports the picked volume; the owner feeds it back through `value`.
import QtQuick
import Quellmont

Item {
    id: bar
    property real value: 0
    // The picked volume, always within 0 to 1.
    signal changed(real value)

    readonly property real fraction: Math.min(Math.max(isNaN(value) ? 0 : value, 0), 1)
    readonly property bool engaged: area.containsMouse || area.pressed
    property real trackHeight: engaged ? 6 : 4
    Behavior on trackHeight { NumberAnimation { duration: 100; easing.type: Easing.Linear } }

    // v = clamp(x / 110): the knob's width is not taken off, so the knob's
    // centre at full volume reads about 0.945.
    function valueAt(x) { return Math.min(Math.max(x / 110, 0), 1) }

    width: 110
    height: 24
    implicitWidth: 110
    implicitHeight: 24

    Rectangle {
        objectName: "track"
        width: 110
        height: bar.trackHeight
        y: (24 - height) / 2
        radius: 3
        color: Theme.volumeTrack
        antialiasing: true
        Rectangle {
            objectName: "fill"
            width: bar.fraction * 110
            height: bar.trackHeight
            radius: 3
            color: Theme.accent
            antialiasing: true
        }
    }
    Rectangle {
        objectName: "knob"
        x: bar.fraction * 98
        y: 6
        width: 12
        height: 12
        radius: 6
        color: Theme.accent
        antialiasing: true
        opacity: bar.engaged ? 1 : 0
        Behavior on opacity { NumberAnimation { duration: 100; easing.type: Easing.Linear } }
    }
    MouseArea {
        id: area
        anchors.fill: parent
        hoverEnabled: true
        onClicked: (mouse) => bar.changed(bar.valueAt(mouse.x))
        onPositionChanged: (mouse) => { if (pressed) bar.changed(bar.valueAt(mouse.x)) }
    }
}

// The busy indicator: a faint ring with a red dot going round once every
// 1.1 s, clockwise from 3 o'clock. The angle comes from the process-wide
// animation clock, so every indicator on screen is in the same phase; the
// clock runs only while indicators (or other holders) exist.
import QtQuick
import Quellmont

Item {
    id: spinner
    // Animation-clock time the dot is drawn at; tests may pin it.
    property real clock_ms: AnimationClock.ms
    readonly property real angle: 2 * Math.PI * (((clock_ms / 1100) % 1 + 1) % 1)

    width: 56
    height: 56
    implicitWidth: 56
    implicitHeight: 56

    Component.onCompleted: AnimationClock.hold()
    Component.onDestruction: AnimationClock.release()

    Rectangle {
        objectName: "ring"
        anchors.fill: parent
        radius: width / 2
        color: Theme.clear
        border.width: 3
        border.color: Theme.ring
        antialiasing: true
    }
    Rectangle {
        objectName: "dot"
        width: 11
        height: 11
        radius: 5.5
        color: Theme.accent
        antialiasing: true
        x: (spinner.width / 2 - 8) * Math.cos(spinner.angle) + (spinner.width / 2 - 5.5)
        y: (spinner.height / 2 - 8) * Math.sin(spinner.angle) + (spinner.height / 2 - 5.5)
    }
}

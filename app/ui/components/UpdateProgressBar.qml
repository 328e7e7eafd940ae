// The download progress of an application update: a red fill growing to the
// given fraction, or, while the progress is negative (not known yet), a red
// segment sweeping across the track every 1.4 s. A progress that is not a
// number shows neither. Red never paints outside the rounded track.
import QtQuick
import Quellmont

Item {
    id: bar
    property real progress: 0

    implicitWidth: 600
    implicitHeight: 6
    height: 6

    Rectangle {
        objectName: "track"
        anchors.fill: parent
        radius: 3
        color: Theme.rule
        antialiasing: true
    }
    // The linter of Qt 6.4 does not see this file's ids inside inline components.
    // qmllint disable unqualified
    Loader {
        objectName: "fill"
        active: bar.progress >= 0
        anchors.fill: parent
        sourceComponent: BarSegment {
            id: fill
            property real fillWidth: bar.width * Math.min(Math.max(bar.progress, 0), 1)
            Behavior on fillWidth {
                NumberAnimation { duration: 250; easing.type: Easing.BezierSpline; easing.bezierCurve: Theme.easeOut }
            }
            from: 0
            to: fillWidth
            radius: 3
            color: Theme.accent
        }
    }
    // qmllint enable unqualified
    // The linter of Qt 6.4 does not see this file's ids inside inline components.
    // qmllint disable unqualified
    Loader {
        objectName: "sweep"
        active: bar.progress < 0
        anchors.fill: parent
        sourceComponent: BarSegment {
            // Animation-clock time the segment is drawn at; tests may pin it.
            property real clock_ms: AnimationClock.ms
            readonly property real start: width * (1.3 * (((clock_ms / 1400) % 1 + 1) % 1) - 0.3)
            Component.onCompleted: AnimationClock.hold()
            Component.onDestruction: AnimationClock.release()
            from: start
            to: start + 0.3 * width
            radius: 3
            color: Theme.accent
        }
    }
    // qmllint enable unqualified
}

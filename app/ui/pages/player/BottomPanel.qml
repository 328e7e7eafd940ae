// The bottom panel: the seek row over the transport row, on a scrim. The
// page places it and slides it out of view with the controls.
import QtQuick
import Quellmont

Item {
    id: bottom_panel
    objectName: "bottom_panel"
    property int slide_ms: 200
    property alias dragging: seek.dragging
    property alias hover_pos: seek.hover_pos
    signal user_activity()
    signal pointer_moved(Item source, real x, real y)

    height: 120
    Behavior on y { NumberAnimation { duration: bottom_panel.slide_ms; easing.type: Easing.BezierSpline; easing.bezierCurve: Theme.emphasized } }

    Rectangle {
        anchors.fill: parent
        gradient: Gradient {
            GradientStop { position: 0; color: "#00000000" }
            GradientStop { position: 1; color: "#F2000000" }
        }
    }
    MouseArea {
        id: bar_hover
        anchors.fill: parent
        hoverEnabled: true
        onPositionChanged: mouse => bottom_panel.pointer_moved(bar_hover, mouse.x, mouse.y)
    }
    Column {
        x: 26
        y: 16
        width: parent.width - 52
        spacing: 10
        SeekBar {
            id: seek
            width: parent.width
            onUser_activity: bottom_panel.user_activity()
        }
        ControlRow {
            width: parent.width
            onUser_activity: bottom_panel.user_activity()
        }
    }
}

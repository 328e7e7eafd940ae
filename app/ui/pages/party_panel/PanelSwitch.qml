// The host's on/off switch for letting people in without approval. It shows
// the room's setting until the first click; from then on it shows what the
// host clicked for as long as it exists, whatever the room's setting does
// meanwhile (host_info arrives later than the click), so each click sends
// the opposite of the previous one. It ignores busy: quick clicks each send.
import QtQuick
import Quellmont

Rectangle {
    id: sw
    objectName: "auto_switch"
    // The clicked state, shown while `linked` is false.
    property bool own: false
    property bool linked: true
    readonly property bool on: linked ? PartyUi.auto_approve : own

    width: 42
    height: 24
    radius: 12
    border.width: 1
    color: on ? "#E50914" : "#1F222B"
    border.color: on ? "#E50914" : "#3A3F4C"
    Behavior on color { ColorAnimation { duration: 120; easing.type: Easing.Linear } }
    Behavior on border.color { ColorAnimation { duration: 120; easing.type: Easing.Linear } }

    Rectangle {
        objectName: "auto_knob"
        width: 16
        height: 16
        radius: 8
        y: 4
        x: sw.on ? 22 : 4
        color: sw.on ? "#FFFFFF" : "#9AA0AB"
        Behavior on x {
            NumberAnimation { duration: 120; easing.type: Easing.BezierSpline; easing.bezierCurve: Theme.easeOut }
        }
    }
    MouseArea {
        objectName: "auto_area"
        anchors.fill: parent
        cursorShape: Qt.PointingHandCursor
        onClicked: {
            const next = !sw.on
            sw.own = next
            sw.linked = false
            PartyUi.set_auto(next)
        }
    }
}

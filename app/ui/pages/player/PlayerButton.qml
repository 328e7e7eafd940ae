// A round button of the player page. It never takes the keyboard focus, so
// Space after a click still reaches the page.
import QtQuick

Item {
    id: rb
    property real size: 42
    property bool active: false
    property color base: "transparent"
    property color hover_fill: "#24FFFFFF"
    readonly property bool hovered: rb_area.containsMouse
    signal clicked()
    width: size
    height: size
    Accessible.role: Accessible.Button
    Accessible.onPressAction: rb.clicked()
    Rectangle {
        objectName: "face"
        anchors.fill: parent
        radius: rb.size / 2
        color: rb.hovered ? rb.hover_fill : rb.active ? "#14FFFFFF" : rb.base
        antialiasing: true
        Behavior on color { ColorAnimation { duration: 100; easing.type: Easing.Linear } }
    }
    MouseArea {
        id: rb_area
        anchors.fill: parent
        hoverEnabled: true
        cursorShape: Qt.PointingHandCursor
        onClicked: rb.clicked()
    }
}

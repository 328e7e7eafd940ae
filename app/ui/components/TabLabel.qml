// The design shared by NavTab and Chip: a label with a red bar under it that
// grows in about its centre while the entry is the current choice.
import QtQuick
import QtQuick.Window

Item {
    id: tab
    property string text: ""
    property bool current: false
    property real fontSize: 15
    property real padding: 36
    property real barExtra: 8
    property color currentColor: "#F5F6F8"
    signal clicked()

    readonly property bool hovered: area.containsMouse
    readonly property real labelWidth: label.implicitWidth

    implicitWidth: label.implicitWidth + padding

    Text {
        id: label
        anchors.centerIn: parent
        text: tab.text
        textFormat: Text.PlainText
        // Fractional pixel sizes (14.5) need a point size; convert at the
        // screen's logical density so 1 px stays one logical pixel.
        font.pointSize: tab.fontSize * 72 / (Screen.logicalPixelDensity > 0 ? Screen.logicalPixelDensity * 25.4 : 96)
        font.weight: tab.current ? 700 : 600
        color: tab.current ? tab.currentColor : (tab.hovered ? "#F5F6F8" : "#9AA0AB")
        Behavior on color { ColorAnimation { duration: 120; easing.type: Easing.Linear } }
        Accessible.role: Accessible.StaticText
        Accessible.name: tab.text
    }
    Rectangle {
        objectName: "bar"
        height: 3
        radius: 1.5
        color: "#E50914"
        y: tab.height - 3
        x: (tab.width - width) / 2
        width: tab.current ? label.implicitWidth + tab.barExtra : 0
        Behavior on width {
            NumberAnimation { duration: 200; easing.type: Easing.BezierSpline; easing.bezierCurve: [0.2, 0, 0, 1, 1, 1] }
        }
    }
    MouseArea {
        id: area
        anchors.fill: parent
        hoverEnabled: true
        onClicked: tab.clicked()
    }
}

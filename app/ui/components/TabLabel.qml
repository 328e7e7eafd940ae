// The design shared by NavTab and Chip: a label with a red bar under it that
// grows in about its centre while the entry is the current choice.
import QtQuick
import Quellmont

Item {
    id: tab
    property string text: ""
    property bool current: false
    property real fontSize: 15
    property real padding: 36
    property real barExtra: 8
    property color currentColor: Theme.text
    signal clicked()

    readonly property bool hovered: area.containsMouse
    readonly property real labelWidth: label.implicitWidth

    implicitWidth: label.implicitWidth + padding

    FracText {
        id: label
        objectName: "label"
        anchors.centerIn: parent
        // A tab given less than its width (a narrow top bar) gives up its
        // padding first, then elides its label rather than spill over its
        // neighbours.
        width: tab.width >= tab.implicitWidth - 0.5 ? implicitWidth : Math.min(implicitWidth, Math.max(0, tab.width - 8))
        elide: Text.ElideRight
        text: tab.text
        pixels: tab.fontSize
        font.weight: tab.current ? 700 : 600
        color: tab.current ? tab.currentColor : (tab.hovered ? Theme.text : Theme.textDim)
        Behavior on color { ColorAnimation { duration: 120; easing.type: Easing.Linear } }
        Accessible.role: Accessible.StaticText
        Accessible.name: tab.text
    }
    Rectangle {
        objectName: "bar"
        height: 3
        radius: 1.5
        color: Theme.accent
        y: tab.height - 3
        x: (tab.width - width) / 2
        width: tab.current ? label.width + tab.barExtra : 0
        Behavior on width {
            NumberAnimation { duration: 200; easing.type: Easing.BezierSpline; easing.bezierCurve: Theme.emphasized }
        }
    }
    MouseArea {
        id: area
        anchors.fill: parent
        hoverEnabled: true
        onClicked: tab.clicked()
    }
}

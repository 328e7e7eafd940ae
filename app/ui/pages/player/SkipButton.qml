// The skip button: the marker's label over a fill showing how far into the
// marker playback is. It fades out keeping its last label and takes clicks
// only while a marker is on.
import QtQuick
import Quellmont

Item {
    id: skip
    objectName: "skip_button"
    // The label shown; kept by the page after the marker ends, for the fade.
    property string label: ""
    property int slide_ms: 200
    readonly property bool shown: Root.skip_label !== ""
    readonly property real progress: {
        const v = (Root.position - Root.skip_start) / Math.max(Root.skip_end - Root.skip_start, 0.001)
        return isNaN(v) ? 0 : Math.min(Math.max(v, 0), 1)
    }
    signal clicked()
    signal pointer_moved(Item source, real x, real y)

    opacity: shown ? 1 : 0
    Behavior on opacity { NumberAnimation { duration: 200; easing.type: Easing.Linear } }
    visible: opacity > 0
    width: skip_row.implicitWidth
    height: 46
    Behavior on y { NumberAnimation { duration: skip.slide_ms; easing.type: Easing.BezierSpline; easing.bezierCurve: Theme.emphasized } }
    Accessible.role: Accessible.Button
    Accessible.name: label
    Rectangle {
        anchors.fill: parent
        radius: 8
        color: "#736E0408"
        border.width: 1
        border.color: skip_area.containsMouse ? "#B3FF1E1E" : "#B3E50914"
        Behavior on border.color { ColorAnimation { duration: 120; easing.type: Easing.Linear } }
        clip: true
        Rectangle {
            objectName: "skip_fill"
            width: skip.width * skip.progress
            height: 46
            radius: 8
            color: skip_area.containsMouse ? "#8CFF1E1E" : "#8CE50914"
            Behavior on width { NumberAnimation { duration: 300; easing.type: Easing.Linear } }
            Behavior on color { ColorAnimation { duration: 120; easing.type: Easing.Linear } }
        }
    }
    Row {
        id: skip_row
        leftPadding: 18
        rightPadding: 20
        spacing: 10
        height: 46
        PathIcon {
            objectName: "skip_icon"
            y: 14
            width: 18
            height: 18
            path: Root.skip_is_next ? "M6 18l8.5-6L6 6v12zM16 6v12h2V6h-2z" : "M8 5v14l11-7z"
            color: "#FFFFFF"
        }
        Text {
            objectName: "skip_text"
            height: 46
            verticalAlignment: Text.AlignVCenter
            text: skip.label
            textFormat: Text.PlainText
            font.pixelSize: 15
            font.weight: 600
            color: "#FFFFFF"
        }
    }
    MouseArea {
        id: skip_area
        anchors.fill: parent
        enabled: skip.shown
        hoverEnabled: true
        cursorShape: Qt.PointingHandCursor
        onPositionChanged: mouse => skip.pointer_moved(skip_area, mouse.x, mouse.y)
        onClicked: skip.clicked()
    }
}

// A nearly invisible pixel whose colour changes every frame: it keeps the
// window redrawing while a title plays, so each new video frame is shown.
import QtQuick

Item {
    opacity: 0.003
    Rectangle {
        id: pump
        width: 1
        height: 1
        property bool odd: false
        color: odd ? "#000001" : "#000002"
        FrameAnimation {
            running: true
            onTriggered: pump.odd = !pump.odd
        }
    }
}

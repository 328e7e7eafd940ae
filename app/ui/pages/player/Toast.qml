// A short notice near the bottom of the page, centred, at most the page's
// width less 80 and elided beyond.
import QtQuick
import Quellmont

Rectangle {
    id: toast
    objectName: "toast_box"
    property string text: ""
    property real page_width: 0

    x: (page_width - width) / 2
    width: Math.max(0, Math.min(toast_text.implicitWidth + 36, page_width - 80))
    height: toast_text.implicitHeight + 22
    radius: 10
    color: "#E6000000"
    border.width: 1
    border.color: "#33FFFFFF"
    clip: true
    Accessible.role: Accessible.StaticText
    Accessible.name: text
    Text {
        id: toast_text
        width: Math.min(implicitWidth, parent.width - 36)
        x: (parent.width - width) / 2
        y: (parent.height - implicitHeight) / 2
        text: toast.text
        textFormat: Text.PlainText
        elide: Text.ElideRight
        font.pixelSize: 14
        font.weight: 600
        color: Theme.text
    }
}

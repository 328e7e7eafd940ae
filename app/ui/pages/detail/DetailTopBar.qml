// The detail pages' 64 px top bar: back, the title (elided), home.
import QtQuick
import Quellmont

Rectangle {
    id: bar
    objectName: "detail_top_bar"
    property string title: ""
    height: 64
    color: Theme.topBar

    // Cells: 20 | back 42 | 14 | title | 14 | spacer | 14 | home 42 | 26.
    readonly property real title_room: Math.max(0, width - 20 - 42 - 14 - 14 - 14 - 42 - 26)

    IconButton {
        objectName: "detail_back_button"
        x: 20
        y: 0
        glyph: "\u2190"
        onClicked: Root.detail_back()
    }
    Text {
        objectName: "detail_bar_title"
        x: 76
        y: 0
        width: Math.min(implicitWidth, bar.title_room)
        height: 64
        verticalAlignment: Text.AlignVCenter
        text: bar.title
        textFormat: Text.PlainText
        elide: Text.ElideRight
        maximumLineCount: 1
        font.pixelSize: 18
        font.weight: 700
        color: Theme.text
        Accessible.role: Accessible.StaticText
        Accessible.name: text
    }
    IconButton {
        objectName: "detail_home_button"
        x: Math.max(bar.width - 68, 76 + 14 + 14)
        y: 0
        icon: "M10 20v-6h4v6h5v-8h3L12 3 2 12h3v8z"
        onClicked: Root.nav_home()
    }
    Rectangle {
        objectName: "detail_bar_line"
        x: 0
        y: 63
        width: bar.width
        height: 1
        color: Theme.rule
    }
}

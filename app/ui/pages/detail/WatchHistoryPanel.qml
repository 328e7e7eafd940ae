// The open watch history: a 320 px box with its heading, the loading and
// error lines, and a row per viewing (day left, time right). It never
// scrolls by itself; the page does.
import QtQuick
import Quellmont

Item {
    id: panel
    objectName: "history_panel"
    implicitWidth: 320
    implicitHeight: 28 + lines.height
    width: 320
    height: implicitHeight

    Rectangle {
        objectName: "history_box"
        anchors.fill: parent
        radius: 10
        antialiasing: true
        color: "#8C16181F"
        border.width: 1
        border.color: "#1FFFFFFF"
    }
    Column {
        id: lines
        x: 14
        y: 14
        width: 292
        spacing: 8

        FracText {
            objectName: "history_heading"
            width: 292
            text: I18n.watch_history + (rows.count > 1 ? "  \u00B7  " + rows.count + "\u00D7" : "")
            pixels: 11.5
            font.weight: 700
            color: "#7A8190"
            Accessible.role: Accessible.StaticText
            Accessible.name: text
        }
        Loader {
            objectName: "history_loading"
            active: Root.detail_history_loading
            visible: active
            width: 292
            sourceComponent: Component {
                Text {
                    text: I18n.loading
                    textFormat: Text.PlainText
                    font.pixelSize: 13
                    color: Theme.textDim
                    Accessible.role: Accessible.StaticText
                    Accessible.name: text
                }
            }
        }
        Loader {
            objectName: "history_error"
            active: Root.detail_history_error
            visible: active
            width: 292
            sourceComponent: Component {
                Text {
                    text: I18n.history_error
                    textFormat: Text.PlainText
                    font.pixelSize: 13
                    color: "#FF5C5C"
                    Accessible.role: Accessible.StaticText
                    Accessible.name: text
                }
            }
        }
        Repeater {
            id: rows
            model: Root.detail_history
            delegate: Item {
                id: row
                objectName: "history_row"
                required property string text
                required property string time
                width: 292
                height: Math.max(day.implicitHeight, clock.implicitHeight)
                Text {
                    id: clock
                    objectName: "history_time"
                    x: 292 - width
                    width: Math.ceil(implicitWidth)
                    height: row.height
                    horizontalAlignment: Text.AlignRight
                    text: row.time
                    textFormat: Text.PlainText
                    font.pixelSize: 13
                    color: Theme.textDim
                    Accessible.role: Accessible.StaticText
                    Accessible.name: text
                }
                Text {
                    id: day
                    objectName: "history_day"
                    x: 0
                    width: Math.max(0, 292 - 12 - clock.width)
                    height: row.height
                    text: row.text
                    textFormat: Text.PlainText
                    font.pixelSize: 13
                    color: Theme.text
                    Accessible.role: Accessible.StaticText
                    Accessible.name: text
                }
            }
        }
    }
}

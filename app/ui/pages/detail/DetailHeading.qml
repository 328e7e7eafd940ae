// A section heading of the detail page: one line, 20 px bold.
import QtQuick
import Quellmont

Text {
    textFormat: Text.PlainText
    maximumLineCount: 1
    font.pixelSize: 20
    font.weight: 700
    color: Theme.text
    Accessible.role: Accessible.StaticText
    Accessible.name: text
}

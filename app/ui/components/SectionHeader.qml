// The red caption above a group of settings.
import QtQuick
import Quellmont

Text {
    textFormat: Text.PlainText
    font.pixelSize: 13
    font.weight: 800
    font.letterSpacing: 1.2
    color: Theme.accent
    Accessible.role: Accessible.StaticText
    Accessible.name: text
}

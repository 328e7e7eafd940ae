// A Text whose size is a fractional pixel size (14.5, 11.5): pixel sizes are
// whole numbers, so it sets a point size at the screen's logical density,
// one logical pixel staying one pixel.
import QtQuick
import Quellmont

Text {
    property real pixels: 13
    textFormat: Text.PlainText
    font.pointSize: pixels * 72 / Theme.logicalDpi
}

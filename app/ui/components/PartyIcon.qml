// A red glyph of the watch party from SVG path data in a 24-unit view box,
// scaled uniformly into the size its user gives it.
import QtQuick
import Quellmont

PathIcon {
    objectName: "party_icon"
    color: "#E50914"
    view_size: 24
    non_zero: true
}

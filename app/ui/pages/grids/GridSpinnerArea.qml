// A grid tab's loading state: the busy indicator in the middle of whatever
// room the page's layout gives it, overlapping equally when that is less
// than the indicator.
import QtQuick
import Quellmont

Item {
    id: area
    objectName: "grid_spinner"
    implicitWidth: 0
    implicitHeight: 0

    QmSpinner {
        objectName: "spinner"
        width: 56
        height: 56
        x: (area.width - 56) / 2
        y: (area.height - 56) / 2
    }
}

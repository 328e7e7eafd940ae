// A choice in a row of categories or seasons; the parent decides which one
// is selected.
import QtQuick
import QtQuick.Layouts
import Quellmont

TabLabel {
    property bool selected: false
    current: selected
    // 40 high in any layout.
    height: 40
    implicitHeight: 40
    Layout.minimumHeight: 40
    Layout.maximumHeight: 40
    fontSize: 14.5
    padding: 28
    barExtra: 0
    currentColor: Theme.accent
}

// A choice in a row of categories or seasons; the parent decides which one
// is selected.
import QtQuick
import Quellmont

TabLabel {
    property bool selected: false
    current: selected
    height: 40
    fontSize: 14.5
    padding: 28
    barExtra: 0
    currentColor: Theme.accent
}

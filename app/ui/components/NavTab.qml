// A tab of the catalogue's top bar; the parent decides which one is active.
import QtQuick
import Quellmont

TabLabel {
    property bool active: false
    current: active
    fontSize: 15
    padding: 36
    barExtra: 8
    currentColor: Theme.text
}

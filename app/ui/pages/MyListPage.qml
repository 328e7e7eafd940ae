// The My List tab: the spinner while the first page loads, else the message
// (wrapped: the empty-list text is long), else the paged grid.
import QtQuick
import QtQuick.Layouts
import Quellmont

ColumnLayout {
    objectName: "mylist_page"
    spacing: 0

    Loader {
        objectName: "mylist_spinner"
        Layout.fillWidth: true
        Layout.fillHeight: true
        active: Root.mylist_loading
        visible: active
        sourceComponent: Component { GridSpinnerArea {} }
    }
    Loader {
        objectName: "mylist_message"
        Layout.fillWidth: true
        Layout.fillHeight: true
        Layout.minimumHeight: implicitHeight
        Layout.preferredHeight: implicitHeight
        active: !Root.mylist_loading && Root.mylist_message !== ""
        visible: active
        sourceComponent: Component { GridMessageLine { text: Root.mylist_message; wrap: true } }
    }
    Loader {
        objectName: "mylist_grid"
        Layout.fillWidth: true
        Layout.fillHeight: true
        Layout.minimumHeight: 50
        Layout.minimumWidth: 50
        active: !Root.mylist_loading && Root.mylist_message === ""
        visible: active
        sourceComponent: Component {
            PagedPosterGrid {
                key: "mylist"
                items: Root.mylist_items
                top_offset: 20
            }
        }
    }
}

// The search tab: the field, the heading the application sets, then the
// spinner, the message or the paged results. Every change the user makes to
// the field (typing, paste, undo, the accessible set-value) and every Enter
// asks do_search with the whole text; the application settles and filters.
import QtQuick
import QtQuick.Layouts
import Quellmont

ColumnLayout {
    id: search_tab
    objectName: "search_page"
    spacing: 0

    Item {
        objectName: "search_row"
        Layout.fillWidth: true
        Layout.preferredHeight: 72
        Layout.minimumHeight: 72
        Layout.maximumHeight: 72
        Layout.minimumWidth: 616
        Layout.preferredWidth: 616
        Item {
            objectName: "field_holder"
            x: 48
            y: 20
            width: 520
            height: 44
            Rectangle {
                objectName: "field_box"
                anchors.fill: parent
                color: "#1F222B"
                radius: 8
                border.width: 1
                border.color: input.activeFocus ? "#E50914" : "#2A2E39"
                Behavior on border.color { ColorAnimation { duration: 120; easing.type: Easing.Linear } }

                TextInput {
                    id: input
                    objectName: "search_input"
                    x: 14
                    y: 0
                    width: 492
                    height: 44
                    clip: true
                    text: Root.search_query
                    font.pixelSize: 15
                    color: "#F5F6F8"
                    selectByMouse: true
                    verticalAlignment: TextInput.AlignVCenter
                    horizontalAlignment: TextInput.AlignLeft
                    // A change that did not come through the binding is the
                    // user's: the window's copy follows, then the search.
                    onTextChanged: {
                        if (input.text === Root.search_query) return
                        Root.search_query = input.text
                        Root.do_search(input.text)
                    }
                    onAccepted: Root.do_search(Root.search_query)
                    Accessible.role: Accessible.EditableText
                    Accessible.name: I18n.search_placeholder
                }
                Text {
                    objectName: "search_placeholder"
                    x: 14
                    y: 0
                    height: 44
                    visible: input.text === ""
                    text: I18n.search_placeholder
                    textFormat: Text.PlainText
                    color: "#7A8190"
                    verticalAlignment: Text.AlignVCenter
                    horizontalAlignment: Text.AlignLeft
                    Accessible.role: Accessible.StaticText
                    Accessible.name: text
                }
            }
        }
    }
    Item {
        objectName: "heading_row"
        Layout.fillWidth: true
        Layout.preferredHeight: heading.implicitHeight + 14
        Layout.minimumHeight: heading.implicitHeight + 14
        Layout.maximumHeight: heading.implicitHeight + 14
        Text {
            id: heading
            objectName: "search_heading"
            x: 48
            y: 10
            width: Math.max(0, parent.width - 48)
            height: Math.max(0, parent.height - 14)
            text: Root.search_title
            textFormat: Text.PlainText
            font.pixelSize: 20
            font.weight: 700
            color: "#F5F6F8"
            wrapMode: Text.NoWrap
            Accessible.role: Accessible.StaticText
            Accessible.name: text
        }
    }
    Loader {
        objectName: "search_spinner"
        Layout.fillWidth: true
        Layout.fillHeight: true
        active: Root.search_loading
        visible: active
        sourceComponent: Component { GridSpinnerArea {} }
    }
    Loader {
        objectName: "search_message"
        Layout.fillWidth: true
        Layout.fillHeight: true
        Layout.minimumHeight: implicitHeight
        Layout.preferredHeight: implicitHeight
        active: !Root.search_loading && Root.search_message !== ""
        visible: active
        sourceComponent: Component { GridMessageLine { text: Root.search_message } }
    }
    Loader {
        objectName: "search_grid"
        Layout.fillWidth: true
        Layout.fillHeight: true
        Layout.minimumHeight: 50
        Layout.minimumWidth: 50
        active: !Root.search_loading && Root.search_message === ""
        visible: active
        sourceComponent: Component {
            PagedPosterGrid {
                key: "search"
                items: Root.search_items
                top_offset: 14
                forward_hovers: false
            }
        }
    }
    Component.onCompleted: input.forceActiveFocus()
}

// The more button and its menu. Each click builds a fresh menu (closing one
// this button still has open). An item's callback runs from the menu's
// close, after focus is back on the page: remove progress may leave the
// page, so nothing here is touched once the callback has run.
import QtQuick
import QtQuick.Controls
import Quellmont

// The loaders' components read this file's ids.
// qmllint disable unqualified

Rectangle {
    id: button
    objectName: "more_button"
    readonly property bool hovered: area.containsMouse
    property Popup menu: null

    width: 44
    height: 44
    implicitWidth: 44
    implicitHeight: 44
    radius: 8
    antialiasing: true
    color: hovered ? "#14FFFFFF" : Theme.clear
    Behavior on color { ColorAnimation { duration: 120; easing.type: Easing.Linear } }
    border.width: 1
    border.color: "#2EFFFFFF"

    function page_scope() {
        let p = button.parent
        while (p && p.objectName !== "detail_screen")
            p = p.parent
        return p
    }
    function open_menu() {
        if (menu && menu.opened)
            menu.close()
        menu = menu_component.createObject(button)
        menu.open()
    }

    PathIcon {
        objectName: "more_dots"
        x: 12
        y: 12
        width: 20
        height: 20
        path: "M6 10c-1.1 0-2 .9-2 2s.9 2 2 2 2-.9 2-2-.9-2-2-2zm12 0c-1.1 0-2 .9-2 2s.9 2 2 2 2-.9 2-2-.9-2-2-2zm-6 0c-1.1 0-2 .9-2 2s.9 2 2 2 2-.9 2-2-.9-2-2-2z"
        color: button.hovered ? Theme.text : "#B3FFFFFF"
    }
    MouseArea {
        id: area
        anchors.fill: parent
        hoverEnabled: true
        cursorShape: Qt.PointingHandCursor
        onClicked: button.open_menu()
    }

    Component {
        id: menu_component
        Popup {
            id: popup
            objectName: "more_menu"
            // The callback chosen by the release that closes the menu.
            property var pending: null
            readonly property bool has_mark: Root.detail_mark_label !== ""
            readonly property bool has_remove: Root.detail_has_progress
            readonly property int items: (has_mark ? 1 : 0) + (has_remove ? 1 : 0)
            readonly property real widest: Math.max(mark.item ? mark.item.natural_width : 0, // qmllint disable type
                                                    remove.item ? remove.item.natural_width : 0) // qmllint disable type
            x: 0
            y: 50
            width: widest + 12
            height: 12 + 38 * items
            padding: 0
            focus: true
            modal: false
            closePolicy: Popup.CloseOnEscape | Popup.CloseOnPressOutside
            background: Item {}

            onClosed: {
                const scope = button.page_scope()
                if (scope)
                    scope.forceActiveFocus()
                const run = pending
                pending = null
                if (button.menu === popup)
                    button.menu = null
                popup.destroy()
                if (run)
                    run()
            }

            contentItem: Item { // qmllint disable deferred-property-id
                ShadowBox {
                    x: -inset
                    y: -inset
                    width: popup.width + 2 * inset
                    height: popup.height + 2 * inset
                    inset: 40
                    radius: 10
                    blur: 18
                    color: "#80000000"
                }
                Rectangle {
                    objectName: "more_panel"
                    anchors.fill: parent
                    radius: 10
                    antialiasing: true
                    color: "#F216181F"
                    border.width: 1
                    border.color: "#2A2E39"
                }
                // A release anywhere inside closes the menu, after the item
                // under the pointer took the click.
                MouseArea {
                    anchors.fill: parent
                    onReleased: popup.close()
                }
                Column {
                    x: 0
                    y: 6
                    width: popup.width
                    Loader {
                        id: mark
                        objectName: "menu_mark"
                        active: popup.has_mark
                        visible: active
                        width: popup.width
                        sourceComponent: Component {
                            MoreMenuItem {
                                menu_width: popup.width
                                label: Root.detail_mark_label
                                icon: "M9 16.17L4.83 12l-1.42 1.41L9 19 21 7l-1.41-1.41z"
                                icon_color: Theme.accent
                                onChosen: { popup.pending = function() { Root.mark_watched() }; popup.close() }
                            }
                        }
                    }
                    Loader {
                        id: remove
                        objectName: "menu_remove"
                        active: popup.has_remove
                        visible: active
                        width: popup.width
                        sourceComponent: Component {
                            MoreMenuItem {
                                menu_width: popup.width
                                label: I18n.remove_progress
                                icon: "M19 6.41L17.59 5 12 10.59 6.41 5 5 6.41 10.59 12 5 17.59 6.41 19 12 13.41 17.59 19 19 17.59 13.41 12z"
                                icon_color: Theme.textDim
                                onChosen: { popup.pending = function() { Root.remove_progress() }; popup.close() }
                            }
                        }
                    }
                }
            }
        }
    }
}

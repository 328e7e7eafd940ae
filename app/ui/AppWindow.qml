// The root window: one page at a time, chosen by Root.screen, and the party
// panel floating over the browsing pages. Every page exists only while its
// condition holds; what must outlive a page lives in Root, I18n or PartyUi.
import QtQuick
import QtQuick.Window
import Quellmont

Window {
    id: app
    width: 1320
    height: 820
    // The smallest the window goes: the catalogue's top bar whole in either
    // language (past that its tabs and notice give way, never its buttons)
    // and the sign-in card with room around it.
    minimumWidth: 900
    minimumHeight: 540
    visible: false
    color: "#0B0B0F"
    title: "Quellmont"

    // The conditions read these settled copies, refreshed once per event-loop
    // turn, so a value that changes and changes back re-creates nothing.
    property string pageScreen: ""
    property bool pagePanel: false
    function settle() {
        pageScreen = Root.screen
        pagePanel = PartyUi.panel_open
    }
    Connections {
        target: Root
        function onScreenChanged() { Qt.callLater(app.settle) } // qmllint disable type
    }
    Connections {
        target: PartyUi
        function onPanel_openChanged() { Qt.callLater(app.settle) } // qmllint disable type
    }
    Component.onCompleted: settle()

    // A popup or dialog that closed hands the keys to the window's root (or
    // a focused item went away, and nothing holds them): the page shown takes
    // them back, so its keys work without a click.
    readonly property var pages: [login_page, devices_page, catalog_page, detail_page, person_page, player_page]
    onActiveFocusItemChanged: {
        if (activeFocusItem !== null && activeFocusItem !== contentItem)
            return
        for (const page of pages) {
            if (page.active && page.item) {
                (page.item as Item).forceActiveFocus()
                return
            }
        }
    }

    Loader {
        id: login_page
        objectName: "page_login"
        anchors.fill: parent
        active: app.pageScreen === "login"
        sourceComponent: Component { LoginScreen {} }
    }
    Loader {
        id: devices_page
        objectName: "page_devices"
        anchors.fill: parent
        active: app.pageScreen === "devices"
        sourceComponent: Component { DeviceLimitScreen {} }
    }
    Loader {
        id: catalog_page
        objectName: "page_catalog"
        anchors.fill: parent
        active: app.pageScreen === "catalog"
        sourceComponent: Component { CatalogScreen {} }
    }
    Loader {
        id: detail_page
        objectName: "page_detail"
        anchors.fill: parent
        active: app.pageScreen === "detail"
        sourceComponent: Component { DetailScreen {} }
    }
    Loader {
        id: person_page
        objectName: "page_person"
        anchors.fill: parent
        active: app.pageScreen === "person"
        sourceComponent: Component { PersonScreen {} }
    }
    Loader {
        objectName: "page_party"
        active: app.pagePanel && app.pageScreen !== "login" && app.pageScreen !== "player"
        x: app.width - 376
        y: 72
        width: 360
        // The panel's body height plus 36; read from the item, as the loader's own
        // implicit height falls back to its height while the panel is created.
        height: item ? Math.min((item as Item).implicitHeight + 36, 640) : 0
        sourceComponent: Component { PartyPanel { onClose: PartyUi.panel_open = false } }
    }
    Loader {
        id: player_page
        objectName: "page_player"
        anchors.fill: parent
        active: app.pageScreen === "player"
        sourceComponent: Component { PlayerScreen {} }
    }
}

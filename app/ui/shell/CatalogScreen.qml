// The catalogue page: the top bar with the wordmark, the four tabs, the
// notice, the update banner and three icon buttons, and under it the body of
// the current tab. Only the current body exists.
import QtQuick
import QtQuick.Layouts
import Quellmont

Item {
    id: screen

    function choose(key) {
        Root.tab = key
        Root.tab_changed(key)
    }
    readonly property bool gridTab: Root.tab === "movies" || Root.tab === "shows" || Root.tab === "mylist"

    // Where the bar is short of room (a narrow window, a long notice, the
    // update banner) the tabs and the notice give way, never the buttons at
    // the right: they lose their padding, then shrink to a letter or two.
    component BarTab: NavTab {
        Layout.fillWidth: true
        Layout.preferredWidth: implicitWidth
        Layout.maximumWidth: implicitWidth
        Layout.minimumWidth: Math.min(implicitWidth, 32)
        Layout.preferredHeight: 64
    }

    Rectangle {
        anchors.fill: parent
        color: "#0B0B0F"
    }

    Loader {
        objectName: "grid_backdrop"
        x: 0
        y: 64
        width: screen.width
        height: Math.max(0, screen.height - 64)
        active: screen.gridTab
        sourceComponent: Component { GridBackdrop {} }
    }

    Rectangle {
        id: bar
        objectName: "top_bar"
        x: 0
        y: 0
        width: screen.width
        height: 64
        color: "#101218"

        RowLayout {
            anchors.fill: parent
            anchors.leftMargin: 34
            anchors.rightMargin: 26
            spacing: 8

            Item {
                Layout.preferredWidth: wordmark.implicitWidth
                Layout.fillHeight: true
                Wordmark {
                    id: wordmark
                    size: 21
                    width: implicitWidth
                    height: Math.min(implicitHeight, 64)
                    y: Math.max(0, (64 - height) / 2)
                }
            }
            Item {
                Layout.preferredWidth: 26
                Layout.minimumWidth: 26
                Layout.maximumWidth: 26
            }
            BarTab {
                objectName: "tab_home"
                text: I18n.nav_home
                active: Root.tab === "home"
                onClicked: screen.choose("home")
            }
            BarTab {
                objectName: "tab_movies"
                text: I18n.nav_movies
                active: Root.tab === "movies"
                onClicked: screen.choose("movies")
            }
            BarTab {
                objectName: "tab_shows"
                text: I18n.nav_shows
                active: Root.tab === "shows"
                onClicked: screen.choose("shows")
            }
            BarTab {
                objectName: "tab_mylist"
                text: I18n.nav_my_list
                active: Root.tab === "mylist"
                onClicked: screen.choose("mylist")
            }
            Item {
                objectName: "flexible_gap"
                Layout.fillWidth: true
                Layout.minimumWidth: 0
            }
            Text {
                objectName: "notice"
                text: Root.catalog_notice
                textFormat: Text.PlainText
                color: "#9AA0AB"
                font.pixelSize: 13
                elide: Text.ElideRight
                clip: true  // no elision at width 0
                Layout.fillWidth: true
                Layout.minimumWidth: 0
                Layout.preferredWidth: implicitWidth
                Layout.maximumWidth: implicitWidth
                Layout.fillHeight: true
                verticalAlignment: Text.AlignVCenter
                Accessible.role: Accessible.StaticText
                Accessible.name: text
            }
            Loader {
                objectName: "update_banner"
                active: Root.update_ready
                visible: active
                Layout.preferredWidth: item ? implicitWidth : 0
                Layout.minimumWidth: Layout.preferredWidth
                Layout.maximumWidth: Layout.preferredWidth
                Layout.fillHeight: true
                sourceComponent: Component {
                    UpdateBanner { onClicked: Root.apply_update() }
                }
            }
            IconButton {
                objectName: "button_party"
                Layout.preferredWidth: 42
                Layout.minimumWidth: 42
                Layout.maximumWidth: 42
                Layout.fillHeight: true
                active: PartyUi.panel_open || PartyUi.in_room
                // Material "group".
                icon: "M16 11c1.66 0 2.99-1.34 2.99-3S17.66 5 16 5c-1.66 0-3 1.34-3 3s1.34 3 3 3zm-8 0c1.66 0 2.99-1.34 2.99-3S9.66 5 8 5C6.34 5 5 6.34 5 8s1.34 3 3 3zm0 2c-2.33 0-7 1.17-7 3.5V19h14v-2.5c0-2.33-4.67-3.5-7-3.5zm8 0c-.29 0-.62.02-.97.05 1.16.84 1.97 1.97 1.97 3.45V19h6v-2.5c0-2.33-4.67-3.5-7-3.5z"
                onClicked: PartyUi.panel_open = !PartyUi.panel_open
            }
            IconButton {
                objectName: "button_search"
                Layout.preferredWidth: 42
                Layout.minimumWidth: 42
                Layout.maximumWidth: 42
                Layout.fillHeight: true
                active: Root.tab === "search"
                // Material "search".
                icon: "M15.5 14h-.79l-.28-.27C15.41 12.59 16 11.11 16 9.5 16 5.91 13.09 3 9.5 3S3 5.91 3 9.5 5.91 16 9.5 16c1.61 0 3.09-.59 4.23-1.57l.27.28v.79l5 4.99L20.49 19l-4.99-5zm-6 0C7.01 14 5 11.99 5 9.5S7.01 5 9.5 5 14 7.01 14 9.5 11.99 14 9.5 14z"
                onClicked: screen.choose("search")
            }
            IconButton {
                objectName: "button_settings"
                Layout.preferredWidth: 42
                Layout.minimumWidth: 42
                Layout.maximumWidth: 42
                Layout.fillHeight: true
                active: Root.tab === "settings"
                // Material "settings".
                icon: "M19.14 12.94c.04-.3.06-.61.06-.94 0-.32-.02-.64-.07-.94l2.03-1.58c.18-.14.23-.41.12-.61l-1.92-3.32c-.12-.22-.37-.29-.59-.22l-2.39.96c-.5-.38-1.03-.7-1.62-.94l-.36-2.54c-.04-.24-.24-.41-.48-.41h-3.84c-.24 0-.43.17-.47.41l-.36 2.54c-.59.24-1.13.57-1.62.94l-2.39-.96c-.22-.08-.47 0-.59.22L2.74 8.87c-.12.21-.08.47.12.61l2.03 1.58c-.05.3-.09.63-.09.94s.02.64.07.94l-2.03 1.58c-.18.14-.23.41-.12.61l1.92 3.32c.12.22.37.29.59.22l2.39-.96c.5.38 1.03.7 1.62.94l.36 2.54c.05.24.24.41.48.41h3.84c.24 0 .44-.17.47-.41l.36-2.54c.59-.24 1.13-.56 1.62-.94l2.39.96c.22.08.47 0 .59-.22l1.92-3.32c.12-.22.07-.47-.12-.61l-2.01-1.58zM12 15.6c-1.98 0-3.6-1.62-3.6-3.6s1.62-3.6 3.6-3.6 3.6 1.62 3.6 3.6-1.62 3.6-3.6 3.6z"
                onClicked: screen.choose("settings")
            }
        }

        Rectangle {
            x: 0
            y: 63
            width: bar.width
            height: 1
            color: "#2A2E39"
        }
    }

    Item {
        objectName: "body"
        x: 0
        y: 64
        width: screen.width
        height: Math.max(0, screen.height - 64)

        Loader { objectName: "body_home"; anchors.fill: parent; active: Root.tab === "home"; sourceComponent: Component { HomePage {} } }
        Loader { objectName: "body_movies"; anchors.fill: parent; active: Root.tab === "movies"; sourceComponent: Component { MoviesPage {} } }
        Loader { objectName: "body_shows"; anchors.fill: parent; active: Root.tab === "shows"; sourceComponent: Component { ShowsPage {} } }
        Loader { objectName: "body_mylist"; anchors.fill: parent; active: Root.tab === "mylist"; sourceComponent: Component { MyListPage {} } }
        Loader { objectName: "body_search"; anchors.fill: parent; active: Root.tab === "search"; sourceComponent: Component { SearchPage {} } }
        Loader { objectName: "body_settings"; anchors.fill: parent; active: Root.tab === "settings"; sourceComponent: Component { SettingsPage {} } }
    }
}

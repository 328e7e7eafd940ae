// Settings tab body: profile, player preferences, devices and the
// application section, each a heading over a card in one scrolling column.
// The page keeps nothing of its own: it shows Root and I18n, writes the
// values its own controls own, then fires their callbacks.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import QtQuick.Window
import Quellmont

ScrollView {
    id: page
    objectName: "settings_page"

    // Cards are at most 640 wide, shrink with the window and stay 48 from
    // the left; 0 while the page is not in a window.
    readonly property real windowWidth: Window.window ? Window.window.width : 0
    readonly property real cardWidth: Math.min(windowWidth - 96, 640)
    readonly property real rowWidth: cardWidth - 40
    readonly property real headerWidth: Math.max(profileHeader.implicitWidth, playerHeader.implicitWidth,
                                                 devicesHeader.implicitWidth, applicationHeader.implicitWidth)
    readonly property real columnMinWidth: 96 + Math.max(cardWidth, headerWidth)

    // The check button's text: checking, downloading with its percentage,
    // or idle. The single-precision progress is widened, scaled by 100 and
    // rounded half away from zero.
    function checkLabel() {
        if (!Root.update_busy) return I18n.check_updates
        const p = Math.fround(Root.update_progress)
        if (p < 0) return I18n.checking
        const x = p * 100
        const n = x < 0 ? -Math.round(-x) : Math.round(x)
        return I18n.downloading + " " + n + " %"
    }
    function colorName(c) {
        return c === "yellow" ? I18n.sub_color_yellow : c === "green" ? I18n.sub_color_green : I18n.sub_color_default
    }
    function colorTone(c) { return c === "yellow" ? "#FFCC00" : c === "green" ? "#40FF40" : Theme.accent }
    function nextColor(c) { return c === "default" ? "yellow" : c === "yellow" ? "green" : "default" }
    function nextLimit(mb) { return mb === 0 ? 100 : mb === 100 ? 200 : mb === 200 ? 500 : 0 }
    function graphicsName(code) { return code === "vulkan" ? "Vulkan" : "DirectX 12" }

    Layout.minimumWidth: 50
    Layout.minimumHeight: 50
    Layout.preferredWidth: 0
    Layout.preferredHeight: 0
    Layout.fillWidth: true
    Layout.fillHeight: true

    contentWidth: column.width
    contentHeight: Math.max(page.availableHeight, column.implicitHeight)
    ScrollBar.vertical.policy: ScrollBar.AsNeeded
    ScrollBar.horizontal.policy: ScrollBar.AsNeeded

    // The linter of Qt 6.4 does not see this file's ids inside inline
    // components and the components that Loaders create.
    // qmllint disable unqualified

    // A rule between two rows of a card.
    component Divider: Rectangle {
        Layout.fillWidth: true
        Layout.minimumHeight: 1
        Layout.maximumHeight: 1
        implicitHeight: 1
        color: Theme.rule
    }
    component Label14: Text {
        textFormat: Text.PlainText
        font.pixelSize: 14
        color: Theme.textDim
        verticalAlignment: Text.AlignVCenter
        Layout.minimumWidth: 110
        Layout.maximumWidth: 110
        Layout.preferredWidth: 110
        Layout.fillHeight: true
        Accessible.role: Accessible.StaticText
        Accessible.name: text
    }
    component Value15: Text {
        textFormat: Text.PlainText
        font.pixelSize: 15
        color: Theme.text
        verticalAlignment: Text.AlignVCenter
        Layout.fillWidth: true
        Layout.fillHeight: true
        Accessible.role: Accessible.StaticText
        Accessible.name: text
    }
    component RowTitle: Text {
        textFormat: Text.PlainText
        font.pixelSize: 15
        font.weight: 600
        color: Theme.text
        Accessible.role: Accessible.StaticText
        Accessible.name: text
    }
    component RowValue: FracText {
        pixels: 14.5
        font.weight: 700
        Layout.alignment: Qt.AlignVCenter
        Accessible.role: Accessible.StaticText
        Accessible.name: text
    }
    component RowNote: Text {
        textFormat: Text.PlainText
        wrapMode: Text.WordWrap
        font.pixelSize: 13
        color: Theme.textDim
        Layout.fillWidth: true
        Accessible.role: Accessible.StaticText
        Accessible.name: text
    }
    // Title at the left, value at the right; the whole row is one click.
    component ChooserRow: Item {
        id: chooser
        property string title: ""
        property string value: ""
        property color tone: Theme.accent
        signal clicked()
        Layout.fillWidth: true
        Layout.minimumHeight: 56
        Layout.maximumHeight: 56
        implicitHeight: 56
        RowLayout {
            anchors.fill: parent
            spacing: 16
            RowTitle { objectName: "title"; text: chooser.title; Layout.alignment: Qt.AlignVCenter }
            Item { Layout.fillWidth: true }
            RowValue { objectName: "value"; text: chooser.value; color: chooser.tone }
        }
        MouseArea { objectName: "area"; anchors.fill: parent; onClicked: chooser.clicked() }
    }
    // Title and a wrapped description at the left, value at the right; at
    // least 72 high, taller when the description needs it.
    component DescribedRow: Item {
        id: described
        property string title: ""
        property string description: ""
        property string value: ""
        property color tone: Theme.accent
        default property alias notes: texts.data
        signal clicked()
        Layout.fillWidth: true
        Layout.minimumHeight: 72
        implicitHeight: Math.max(72, texts.implicitHeight, valueLabel.implicitHeight)
        RowLayout {
            anchors.fill: parent
            spacing: 16
            ColumnLayout {
                id: texts
                Layout.fillWidth: true
                Layout.alignment: Qt.AlignVCenter
                spacing: 4
                RowTitle { objectName: "title"; text: described.title; Layout.fillWidth: true }
                RowNote { objectName: "description"; text: described.description }
            }
            RowValue { id: valueLabel; objectName: "value"; text: described.value; color: described.tone }
        }
        MouseArea { objectName: "area"; anchors.fill: parent; onClicked: described.clicked() }
    }
    // A 44-high button whose face is an accessible button; `busy` dims and
    // disables it.
    component PageButton: Item {
        id: button
        property string label: ""
        property bool busy: false
        property color rest: Theme.surface
        property color hover: Theme.rule
        property int borderWidth: 0
        signal activated()
        implicitHeight: 44
        Layout.minimumHeight: 44
        Layout.maximumHeight: 44
        opacity: busy ? 0.5 : 1.0
        Rectangle {
            objectName: "face"
            anchors.fill: parent
            radius: 8
            border.width: button.borderWidth
            border.color: "#3A3F4C"
            color: area.containsMouse && !button.busy ? button.hover : button.rest
            Behavior on color { ColorAnimation { duration: 120; easing.type: Easing.Linear } }
            // Busy, the face is disabled, so assistive technology hears it
            // as not enabled; its touch area goes with it.
            enabled: !button.busy
            Accessible.role: Accessible.Button
            Accessible.name: button.label
            Accessible.onPressAction: if (!button.busy) button.activated()
            RowLayout {
                anchors.fill: parent
                spacing: 8
                Text {
                    objectName: "label"
                    id: buttonLabel
                    Layout.alignment: Qt.AlignCenter
                    Layout.preferredHeight: 44
                    verticalAlignment: Text.AlignVCenter
                    text: button.label
                    textFormat: Text.PlainText
                    font.pixelSize: 15
                    font.weight: 600
                    color: Theme.text
                    Accessible.role: Accessible.StaticText
                    Accessible.name: text
                }
            }
            MouseArea {
                id: area
                anchors.fill: parent
                hoverEnabled: true
                enabled: !button.busy
                onClicked: button.activated()
            }
        }
        readonly property real labelWidth: buttonLabel.implicitWidth
    }
    component Card: Rectangle {
        default property alias rows: inner.data
        property alias spacing: inner.spacing
        Layout.leftMargin: 48
        Layout.minimumWidth: page.cardWidth
        Layout.maximumWidth: page.cardWidth
        Layout.preferredWidth: page.cardWidth
        implicitHeight: inner.implicitHeight + 40
        color: "#16181F"
        border.width: 1
        border.color: Theme.rule
        radius: 12
        ColumnLayout {
            id: inner
            x: 20
            y: 20
            width: page.rowWidth
        }
    }
    component Header: SectionHeader {
        Layout.leftMargin: 48
        Layout.preferredWidth: column.width - 96
    }
    component Spacer10: Item {
        Layout.leftMargin: 48
        Layout.preferredWidth: column.width - 96
        Layout.minimumHeight: 10
        Layout.maximumHeight: 10
        implicitHeight: 10
    }

    ColumnLayout {
        id: column
        objectName: "settings_column"
        width: Math.max(page.availableWidth, page.columnMinWidth)
        spacing: 14

        Item { Layout.minimumHeight: 14; Layout.maximumHeight: 14; implicitHeight: 14 }

        Header { id: profileHeader; objectName: "profile_header"; text: I18n.section_profile }
        Card {
            objectName: "profile_card"
            spacing: 12
            RowLayout {
                objectName: "username_row"
                spacing: 12
                Layout.fillWidth: true
                Label14 { text: I18n.username }
                Value15 { objectName: "username_value"; text: Root.profile_username; font.weight: 600 }
            }
            RowLayout {
                objectName: "mail_row"
                spacing: 12
                Layout.fillWidth: true
                Label14 { text: I18n.mail }
                Value15 { objectName: "mail_value"; text: Root.profile_email }
            }
            RowLayout {
                objectName: "name_row"
                spacing: 12
                Layout.fillWidth: true
                Label14 { text: I18n.name }
                Value15 { objectName: "name_value"; text: Root.profile_name }
            }
            Item { Layout.minimumHeight: 2; Layout.maximumHeight: 2; implicitHeight: 2; Layout.fillWidth: true }
            PageButton {
                objectName: "logout_button"
                Layout.fillWidth: true
                label: I18n.log_out
                onActivated: Root.logout()
            }
        }
        Spacer10 {}

        Header { id: playerHeader; objectName: "player_header"; text: I18n.section_player }
        Card {
            objectName: "player_card"
            spacing: 6
            SettingRow {
                id: hdrRow
                objectName: "hdr_row"
                Layout.fillWidth: true
                title: I18n.hdr_title
                description: I18n.hdr_desc
                onToggled: on => { Root.preferred_hdr = on; Root.prefs_changed() }
                Binding { target: hdrRow; property: "checked"; value: Root.preferred_hdr }
            }
            Loader { active: Root.platform_macos; visible: active; Layout.fillWidth: true; sourceComponent: Divider {} }
            Loader {
                objectName: "native_hdr_slot"
                // The row's own height, as the card asks a direct row for it.
                Layout.preferredHeight: item ? (item as SettingRow).rowHeight : 0
                Layout.minimumHeight: item ? (item as SettingRow).rowHeight : 0
                Layout.maximumHeight: item ? (item as SettingRow).rowHeight : 0
                active: Root.platform_macos
                visible: active
                Layout.fillWidth: true
                sourceComponent: SettingRow {
                    id: nativeRow
                    objectName: "native_hdr_row"
                    title: I18n.native_hdr_title
                    description: I18n.native_hdr_desc
                    onToggled: on => { Root.preferred_native_hdr_off = on; Root.prefs_changed() }
                    Binding { target: nativeRow; property: "checked"; value: Root.preferred_native_hdr_off }
                }
            }
            Loader { active: Root.platform_macos; visible: active; Layout.fillWidth: true; sourceComponent: Divider {} }
            Loader {
                objectName: "hdr_8bit_slot"
                // The row's own height, as the card asks a direct row for it.
                Layout.preferredHeight: item ? (item as SettingRow).rowHeight : 0
                Layout.minimumHeight: item ? (item as SettingRow).rowHeight : 0
                Layout.maximumHeight: item ? (item as SettingRow).rowHeight : 0
                active: Root.platform_macos
                visible: active
                Layout.fillWidth: true
                sourceComponent: SettingRow {
                    id: decodeRow
                    objectName: "hdr_8bit_row"
                    title: I18n.hdr_8bit_title
                    description: I18n.hdr_8bit_desc
                    onToggled: on => { Root.preferred_hdr_decode_8bit = on; Root.prefs_changed() }
                    Binding { target: decodeRow; property: "checked"; value: Root.preferred_hdr_decode_8bit }
                }
            }
            Loader { active: Root.platform_windows; visible: active; Layout.fillWidth: true; sourceComponent: Divider {} }
            Loader {
                objectName: "spatial_slot"
                // The row's own height, as the card asks a direct row for it.
                Layout.preferredHeight: item ? (item as SettingRow).rowHeight : 0
                Layout.minimumHeight: item ? (item as SettingRow).rowHeight : 0
                Layout.maximumHeight: item ? (item as SettingRow).rowHeight : 0
                active: Root.platform_windows
                visible: active
                Layout.fillWidth: true
                sourceComponent: SettingRow {
                    id: spatialRow
                    objectName: "spatial_row"
                    title: I18n.spatial_title
                    description: I18n.spatial_desc
                    onToggled: on => { Root.preferred_spatial_audio_off = on; Root.prefs_changed() }
                    Binding { target: spatialRow; property: "checked"; value: Root.preferred_spatial_audio_off }
                }
            }
            Divider {}
            SettingRow {
                id: switchingRow
                objectName: "switching_row"
                Layout.fillWidth: true
                title: I18n.switching_title
                description: I18n.switching_desc
                onToggled: on => { Root.preferred_switching = on; Root.prefs_changed() }
                Binding { target: switchingRow; property: "checked"; value: Root.preferred_switching }
            }
            Divider {}
            ChooserRow {
                objectName: "language_row"
                title: I18n.language
                value: I18n.language_name
                onClicked: {
                    I18n.lang = I18n.is_cs ? "en" : "cs"
                    Root.lang_changed(I18n.lang)
                }
            }
            Divider {}
            ChooserRow {
                objectName: "sub_color_row"
                title: I18n.sub_color_title
                value: page.colorName(Root.preferred_subtitle_color)
                tone: page.colorTone(Root.preferred_subtitle_color)
                onClicked: {
                    Root.preferred_subtitle_color = page.nextColor(Root.preferred_subtitle_color)
                    Root.sub_color_changed(Root.preferred_subtitle_color)
                }
            }
            Divider {}
            DescribedRow {
                objectName: "font_cache_row"
                title: I18n.font_cache_title
                description: I18n.font_cache_desc
                value: Root.preferred_font_cache_mb > 0 ? Root.preferred_font_cache_mb + " MB" : I18n.off
                tone: Root.preferred_font_cache_mb > 0 ? Theme.accent : Theme.textDim
                onClicked: {
                    Root.preferred_font_cache_mb = page.nextLimit(Root.preferred_font_cache_mb)
                    Root.font_cache_limit_changed(Root.preferred_font_cache_mb)
                }
            }
            Divider {}
            ChooserRow {
                objectName: "font_clear_row"
                title: I18n.font_cache_clear
                value: Root.font_cache_size === "" ? "\u2026" : Root.font_cache_size
                tone: Theme.textDim
                onClicked: Root.font_cache_clear()
            }
        }
        Spacer10 {}

        Header { id: devicesHeader; objectName: "devices_header"; text: I18n.section_devices }
        Card {
            objectName: "settings_devices_card"
            spacing: 10
            Text {
                objectName: "settings_devices_hint"
                Layout.fillWidth: true
                text: I18n.devices_hint
                textFormat: Text.PlainText
                wrapMode: Text.WordWrap
                font.pixelSize: 13
                color: Theme.textDim
                Accessible.role: Accessible.StaticText
                Accessible.name: text
            }
            Text {
                objectName: "settings_devices_message"
                visible: Root.settings_devices_message.length > 0
                Layout.fillWidth: true
                wrapMode: Text.WordWrap
                text: Root.settings_devices_message
                textFormat: Text.PlainText
                font.pixelSize: 13
                color: "#FF5C5C"
                Accessible.role: Accessible.StaticText
                Accessible.name: text
            }
            Loader {
                objectName: "settings_devices_spinner_slot"
                active: Root.settings_devices_loading
                visible: active
                Layout.fillWidth: true
                Layout.minimumHeight: 56
                Layout.maximumHeight: 56
                sourceComponent: Item {
                    implicitHeight: 56
                    QmSpinner {
                        objectName: "settings_devices_spinner"
                        x: Math.max(page.rowWidth - 56, 0) / 2
                        y: 0
                    }
                }
            }
            Repeater {
                model: Root.settings_devices
                delegate: Item {
                    id: slot
                    objectName: "settings_device_row"
                    required property var model
                    Layout.fillWidth: true
                    Layout.minimumHeight: 68
                    Layout.maximumHeight: 68
                    implicitHeight: 68
                    DeviceRow {
                        anchors.fill: parent
                        device: slot.model
                        current_label: I18n.this_device
                        onRemove: device_id => Root.remove_settings_device(device_id)
                    }
                }
            }
        }
        Spacer10 {}

        Header { id: applicationHeader; objectName: "application_header"; text: I18n.section_application }
        Card {
            objectName: "application_card"
            spacing: 12
            Loader {
                objectName: "graphics_slot"
                active: Root.platform_windows
                visible: active
                Layout.fillWidth: true
                sourceComponent: DescribedRow {
                    objectName: "graphics_row"
                    title: I18n.graphics_title
                    description: I18n.graphics_hint
                    value: page.graphicsName(Root.preferred_graphics)
                    onClicked: {
                        Root.preferred_graphics = Root.preferred_graphics === "vulkan" ? "dx12" : "vulkan"
                        Root.graphics_changed(Root.preferred_graphics)
                    }
                    RowNote {
                        objectName: "graphics_restart_note"
                        visible: Root.graphics_running === Root.preferred_graphics
                        text: I18n.graphics_restart_note
                    }
                    RowNote {
                        objectName: "graphics_running_note"
                        visible: Root.graphics_running !== Root.preferred_graphics
                        text: I18n.graphics_running_prefix + " " + page.graphicsName(Root.graphics_running) + " "
                              + I18n.graphics_restart_suffix
                        font.weight: 600
                        color: Theme.accent
                    }
                }
            }
            Loader { active: Root.platform_windows; visible: active; Layout.fillWidth: true; sourceComponent: Divider {} }
            RowLayout {
                objectName: "version_row"
                spacing: 12
                Layout.fillWidth: true
                Label14 { text: I18n.version }
                Value15 { objectName: "version_value"; text: Root.app_version }
            }
            Loader {
                objectName: "update_status_slot"
                active: Root.update_status !== ""
                visible: active
                Layout.fillWidth: true
                sourceComponent: RowNote {
                    objectName: "update_status"
                    width: page.rowWidth
                    text: Root.update_status
                    color: Root.update_ready ? Theme.accent : Theme.textDim
                }
            }
            Loader {
                objectName: "update_bar_slot"
                active: Root.update_busy
                visible: active
                Layout.fillWidth: true
                Layout.minimumHeight: 6
                Layout.maximumHeight: 6
                sourceComponent: UpdateProgressBar {
                    objectName: "update_bar"
                    width: page.rowWidth
                    progress: Root.update_progress
                }
            }
            RowLayout {
                objectName: "update_buttons"
                spacing: 10
                Layout.fillWidth: true
                Layout.minimumHeight: 44
                Layout.maximumHeight: 44
                Loader {
                    objectName: "check_slot"
                    // The label's width + 48, whatever width it had before.
                    Layout.preferredWidth: item ? (item as Item).implicitWidth : 0
                    Layout.minimumWidth: item ? (item as Item).implicitWidth : 0
                    Layout.maximumWidth: item ? (item as Item).implicitWidth : 0
                    active: !Root.update_ready
                    visible: active
                    Layout.alignment: Qt.AlignLeft
                    sourceComponent: PageButton {
                        id: check
                        objectName: "check_button"
                        label: page.checkLabel()
                        busy: Root.update_busy
                        rest: "#00FFFFFF"
                        hover: "#14FFFFFF"
                        borderWidth: 1
                        implicitWidth: check.labelWidth + 48
                        onActivated: Root.check_updates()
                    }
                }
                Loader {
                    objectName: "restart_slot"
                    // The label's width + 48, whatever width it had before.
                    Layout.preferredWidth: item ? (item as Item).implicitWidth : 0
                    Layout.minimumWidth: item ? (item as Item).implicitWidth : 0
                    Layout.maximumWidth: item ? (item as Item).implicitWidth : 0
                    active: Root.update_ready
                    visible: active
                    Layout.alignment: Qt.AlignLeft
                    sourceComponent: PageButton {
                        id: restart
                        objectName: "restart_button"
                        label: I18n.restart_update
                        rest: Theme.accent
                        hover: "#FF1E1E"
                        implicitWidth: restart.labelWidth + 48
                        onActivated: Root.apply_update()
                    }
                }
                Item { Layout.fillWidth: true }
            }
        }
        Item { Layout.minimumHeight: 26; Layout.maximumHeight: 26; implicitHeight: 26 }
    }
}

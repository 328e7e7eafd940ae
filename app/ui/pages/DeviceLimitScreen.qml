// Device-limit page: the account's devices with a remove control on each
// removable one, the message line the removal writes, and the way back to
// the sign-in page. Everything shown comes from Root and I18n.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import QtQuick.Window
import Quellmont

Item {
    id: page
    objectName: "devices_screen"

    Rectangle {
        anchors.fill: parent
        gradient: Gradient {
            GradientStop { position: 0.0; color: "#0B0B0F" }
            GradientStop { position: 0.55; color: "#0D0E13" }
            GradientStop { position: 1.0; color: "#16181F" }
        }
    }

    CardShadow {
        x: card.x
        y: card.y
        width: card.width
        height: card.height
    }

    Rectangle {
        id: card
        objectName: "devices_card"
        width: 560
        height: Math.min(page.height - 80, 620)
        x: (page.width - width) / 2
        y: (page.height - height) / 2
        color: "#16181F"
        border.width: 1
        border.color: "#2A2E39"
        radius: 16

        ColumnLayout {
            anchors.fill: parent
            anchors.margins: 32
            spacing: 12

            Text {
                objectName: "devices_title"
                Layout.fillWidth: true
                horizontalAlignment: Text.AlignHCenter
                text: I18n.device_limit_title
                textFormat: Text.PlainText
                font.pixelSize: 22
                font.weight: 800
                color: "#F5F6F8"
                Accessible.role: Accessible.StaticText
                Accessible.name: text
            }
            Text {
                objectName: "devices_hint"
                Layout.fillWidth: true
                horizontalAlignment: Text.AlignHCenter
                text: I18n.device_limit_hint
                textFormat: Text.PlainText
                font.pointSize: 13.5 * 72 / (Screen.logicalPixelDensity > 0 ? Screen.logicalPixelDensity * 25.4 : 96)
                color: "#9AA0AB"
                Accessible.role: Accessible.StaticText
                Accessible.name: text
            }
            Text {
                objectName: "devices_message"
                visible: Root.devices_message.length > 0
                Layout.fillWidth: true
                horizontalAlignment: Text.AlignHCenter
                wrapMode: Text.WordWrap
                text: Root.devices_message
                textFormat: Text.PlainText
                font.pixelSize: 13
                color: "#FF5C5C"
                Accessible.role: Accessible.StaticText
                Accessible.name: text
            }
            Item { Layout.fillWidth: true; Layout.minimumHeight: 6; Layout.maximumHeight: 6 }
            ScrollView {
                id: list
                objectName: "devices_list"
                Layout.fillWidth: true
                Layout.fillHeight: true
                Layout.minimumHeight: 50
                contentWidth: availableWidth
                contentHeight: rows.implicitHeight
                clip: true
                Column {
                    id: rows
                    width: list.availableWidth
                    spacing: 6
                    Repeater {
                        model: Root.devices
                        delegate: Item {
                            id: slot
                            objectName: "device_row"
                            required property var model
                            width: parent.width - 8
                            height: 68
                            DeviceRow {
                                anchors.fill: parent
                                device: slot.model
                                current_label: I18n.this_device
                                onRemove: device_id => Root.remove_device(device_id)
                            }
                        }
                    }
                }
            }
            Item { Layout.fillWidth: true; Layout.minimumHeight: 6; Layout.maximumHeight: 6 }
            Rectangle {
                objectName: "back_button"
                Layout.fillWidth: true
                Layout.minimumHeight: 44
                Layout.maximumHeight: 44
                radius: 8
                border.width: 1
                border.color: "#3A3F4C"
                color: backArea.containsMouse ? "#14FFFFFF" : "#00FFFFFF"
                Behavior on color { ColorAnimation { duration: 120 } }
                Accessible.role: Accessible.Button
                Accessible.name: I18n.back_to_sign_in
                Accessible.onPressAction: Root.logout()
                Text {
                    anchors.centerIn: parent
                    text: I18n.back_to_sign_in
                    textFormat: Text.PlainText
                    font.pixelSize: 15
                    font.weight: 600
                    color: "#F5F6F8"
                }
                MouseArea {
                    id: backArea
                    anchors.fill: parent
                    hoverEnabled: true
                    onClicked: Root.logout()
                }
            }
        }
    }
}

// Device-limit page (a placeholder until its owner builds the page).
import QtQuick
import Quellmont

Item {
    objectName: "devices_screen"
    Column {
        anchors.centerIn: parent
        spacing: 12
        Text {
            text: I18n.device_limit_title
            textFormat: Text.PlainText
            color: "#F5F6F8"
            font.pixelSize: 26
            font.weight: 800
        }
        Text {
            text: I18n.device_limit_hint
            textFormat: Text.PlainText
            color: "#9AA0AB"
        }
        Text {
            text: I18n.back_to_sign_in
            textFormat: Text.PlainText
            color: "#F5F6F8"
            MouseArea {
                anchors.fill: parent
                onClicked: Root.logout()
            }
        }
    }
}

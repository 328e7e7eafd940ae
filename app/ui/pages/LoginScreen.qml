// Sign-in page (a plain form until its owner builds the full page): the
// fields are bound both ways to Root.username and Root.password.
import QtQuick
import Quellmont

Item {
    id: page
    objectName: "login_screen"

    component Field: Rectangle {
        property alias text: input.text
        property alias echoMode: input.echoMode
        property string placeholder: ""
        width: 340
        height: 46
        radius: 8
        color: "#1F222B"
        border.color: input.activeFocus ? "#E50914" : "#2A2E39"
        TextInput {
            id: input
            anchors.fill: parent
            anchors.leftMargin: 14
            anchors.rightMargin: 14
            verticalAlignment: TextInput.AlignVCenter
            color: "#F5F6F8"
            clip: true
            selectByMouse: true
        }
        Text {
            anchors.fill: input
            verticalAlignment: Text.AlignVCenter
            visible: input.text.length === 0
            text: parent.placeholder
            textFormat: Text.PlainText
            color: "#9AA0AB"
        }
    }

    Column {
        anchors.centerIn: parent
        spacing: 16

        Wordmark {
            size: 30
            height: 60
            anchors.horizontalCenter: parent.horizontalCenter
        }
        Text {
            anchors.horizontalCenter: parent.horizontalCenter
            text: I18n.tagline
            textFormat: Text.PlainText
            color: "#9AA0AB"
        }
        Field {
            objectName: "username_field"
            placeholder: I18n.username
            text: Root.username
            onTextChanged: Root.username = text
        }
        Field {
            objectName: "password_field"
            placeholder: I18n.password
            echoMode: TextInput.Password
            text: Root.password
            onTextChanged: Root.password = text
        }
        Rectangle {
            objectName: "sign_in_button"
            width: 340
            height: 46
            radius: 8
            color: signIn.containsMouse ? "#FF1E1E" : "#E50914"
            Text {
                anchors.centerIn: parent
                text: I18n.sign_in
                textFormat: Text.PlainText
                font.weight: 700
                color: "#F5F6F8"
            }
            MouseArea {
                id: signIn
                anchors.fill: parent
                hoverEnabled: true
                onClicked: Root.login()
            }
        }
        Text {
            width: 340
            visible: text.length > 0
            wrapMode: Text.Wrap
            text: Root.login_status
            textFormat: Text.PlainText
            color: "#9AA0AB"
            font.pixelSize: 13
        }
        Text {
            anchors.horizontalCenter: parent.horizontalCenter
            text: I18n.forgot_password
            textFormat: Text.PlainText
            color: "#9AA0AB"
            font.pixelSize: 13
            MouseArea {
                anchors.fill: parent
                onClicked: Root.forgot_password()
            }
        }
    }
}

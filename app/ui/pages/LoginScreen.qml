// Sign-in page: a card with the wordmark, the two fields bound both ways to
// Root.username and Root.password, the "Sign in" button, the reset link and
// the status line the sign-in flow writes. The page keeps no state: the
// fields show the root values again when it is created anew.
import QtQuick
import QtQuick.Layouts
import Quellmont

Item {
    id: page
    objectName: "login_screen"

    component Field: Rectangle {
        id: box
        property alias input: input
        property alias text: input.text
        property bool secret: false
        property string placeholder: ""
        Layout.preferredWidth: 320
        Layout.preferredHeight: 44
        radius: 8
        color: "#1F222B"
        border.width: 1
        border.color: input.activeFocus ? "#E50914" : "#2A2E39"
        Behavior on border.color { ColorAnimation { duration: 120 } }

        TextInput {
            id: input
            x: 14
            width: 292
            height: 44
            verticalAlignment: TextInput.AlignVCenter
            font.pixelSize: 15
            color: "#F5F6F8"
            clip: true
            selectByMouse: true
            activeFocusOnTab: true
            echoMode: box.secret ? TextInput.Password : TextInput.Normal
            onAccepted: Root.login()
            Accessible.role: Accessible.EditableText
            Accessible.editable: true
            Accessible.passwordEdit: box.secret
        }
        Text {
            objectName: "placeholder"
            x: 14
            height: 44
            visible: input.text.length === 0
            verticalAlignment: Text.AlignVCenter
            text: box.placeholder
            textFormat: Text.PlainText
            color: "#7A8190"
            Accessible.role: Accessible.StaticText
            Accessible.name: text
        }
    }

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
        objectName: "login_card"
        width: 400
        height: 430
        x: (page.width - width) / 2
        y: (page.height - height) / 2
        color: "#16181F"
        border.width: 1
        border.color: "#2A2E39"
        radius: 16

        // Padding 40 above and below; the content centred in what is left.
        ColumnLayout {
            id: column
            x: 40
            width: 320
            y: 40 + (card.height - 80 - height) / 2
            spacing: 14

            Wordmark {
                objectName: "wordmark"
                Layout.alignment: Qt.AlignHCenter
                Layout.maximumWidth: 320
            }
            Text {
                objectName: "tagline"
                Layout.fillWidth: true
                horizontalAlignment: Text.AlignHCenter
                text: I18n.tagline
                textFormat: Text.PlainText
                font.pixelSize: 13
                color: "#9AA0AB"
                Accessible.role: Accessible.StaticText
                Accessible.name: I18n.tagline
            }
            Item { Layout.preferredHeight: 8; Layout.fillWidth: true }
            Field {
                objectName: "username_field"
                placeholder: I18n.username
                text: Root.username
                onTextChanged: if (Root.username !== text) Root.username = text
            }
            Field {
                objectName: "password_field"
                placeholder: I18n.password
                secret: true
                text: Root.password
                onTextChanged: if (Root.password !== text) Root.password = text
            }
            Item { Layout.preferredHeight: 4; Layout.fillWidth: true }
            Rectangle {
                objectName: "sign_in_button"
                Layout.preferredWidth: 320
                Layout.preferredHeight: 44
                radius: 8
                color: signIn.containsMouse ? "#FF1E1E" : "#E50914"
                Behavior on color { ColorAnimation { duration: 120 } }
                Accessible.role: Accessible.Button
                Accessible.name: I18n.sign_in
                Accessible.onPressAction: Root.login()
                Text {
                    anchors.centerIn: parent
                    text: I18n.sign_in
                    textFormat: Text.PlainText
                    font.pixelSize: 15
                    font.weight: 600
                    color: "#F5F6F8"
                }
                MouseArea {
                    id: signIn
                    anchors.fill: parent
                    hoverEnabled: true
                    onClicked: Root.login()
                }
            }
            Item {
                objectName: "forgot_row"
                Layout.fillWidth: true
                Layout.preferredHeight: forgot.implicitHeight
                Text {
                    id: forgot
                    objectName: "forgot_password"
                    anchors.horizontalCenter: parent.horizontalCenter
                    text: I18n.forgot_password
                    textFormat: Text.PlainText
                    font.pixelSize: 13
                    color: forgotArea.containsMouse ? "#F5F6F8" : "#9AA0AB"
                    Behavior on color { ColorAnimation { duration: 120 } }
                    Accessible.role: Accessible.Link
                    Accessible.name: I18n.forgot_password
                    MouseArea {
                        id: forgotArea
                        anchors.fill: parent
                        hoverEnabled: true
                        cursorShape: Qt.PointingHandCursor
                        onClicked: Root.forgot_password()
                    }
                }
            }
            Text {
                objectName: "login_status"
                Layout.fillWidth: true
                horizontalAlignment: Text.AlignHCenter
                wrapMode: Text.WordWrap
                text: Root.login_status
                textFormat: Text.PlainText
                font.pixelSize: 13
                color: "#FF5C5C"
                Accessible.role: Accessible.StaticText
                Accessible.name: Root.login_status
            }
        }
    }
}

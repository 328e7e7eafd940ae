// A member's avatar: a 28 px circle in the member's colour with the letter.
import QtQuick

Rectangle {
    id: avatar
    objectName: "party_avatar"
    property string initial: ""
    width: 28
    height: 28
    radius: 14
    Text {
        objectName: "party_avatar_letter"
        anchors.centerIn: parent
        text: avatar.initial
        textFormat: Text.PlainText
        font.pixelSize: 13
        font.weight: 800
        color: "#FFFFFF"
        Accessible.role: Accessible.StaticText
        Accessible.name: avatar.initial
    }
}

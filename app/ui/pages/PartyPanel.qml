// Watch-party panel (a placeholder until its owner builds the panel).
import QtQuick
import Quellmont

Rectangle {
    objectName: "party_panel"
    implicitHeight: content.implicitHeight
    radius: 14
    color: "#1F222B"
    Column {
        id: content
        x: 18
        y: 18
        width: parent.width - 36
        spacing: 8
        Text {
            text: I18n.party_title
            textFormat: Text.PlainText
            color: "#F5F6F8"
            font.weight: 800
        }
        Text {
            width: parent.width
            wrapMode: Text.Wrap
            text: I18n.party_intro
            textFormat: Text.PlainText
            color: "#9AA0AB"
            font.pixelSize: 13
        }
    }
}

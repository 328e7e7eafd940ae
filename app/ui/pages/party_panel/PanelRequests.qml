// The host's join requests: one row per waiting entry with Let in and
// Decline. The buttons never wait for a running request.
import QtQuick
import Quellmont

Column {
    id: section
    objectName: "requests_block"
    width: 322
    spacing: 6

    Text {
        objectName: "requests_heading"
        text: I18n.party_requests
        textFormat: Text.PlainText
        font.pixelSize: 13
        font.weight: 700
        color: "#E50914"
        Accessible.role: Accessible.StaticText
        Accessible.name: text
    }
    Repeater {
        model: PartyUi.lobby
        delegate: Item {
            id: row
            objectName: "request_row"
            required property var model
            readonly property string entry_id: model.id
            width: 322
            height: 44
            Text {
                objectName: "request_name"
                // The name gives way; the buttons keep their widths at the right.
                width: Math.max(0, Math.min(implicitWidth, decline.x - 8 - let_in.width - 8))
                height: 44
                text: row.model.name
                textFormat: Text.PlainText
                elide: Text.ElideRight
                font.pixelSize: 14
                font.weight: 600
                color: "#F5F6F8"
                verticalAlignment: Text.AlignVCenter
                Accessible.role: Accessible.StaticText
                Accessible.name: text
            }
            PartyButton {
                id: let_in
                objectName: "button_let_in"
                x: decline.x - 8 - width
                height: 36
                text: I18n.party_let_in
                variant: "primary"
                onClicked: PartyUi.approve(row.entry_id)
            }
            PartyButton {
                id: decline
                objectName: "button_decline"
                x: 322 - width
                height: 36
                text: I18n.party_decline
                variant: "outline"
                onClicked: PartyUi.deny(row.entry_id)
            }
        }
    }
}

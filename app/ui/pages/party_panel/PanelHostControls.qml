// The host's controls: the room code, the share hint, New code and the lock
// toggle, and the switch that lets people in without approval.
import QtQuick
import Quellmont

Column {
    id: block
    objectName: "host_block"
    width: 322
    spacing: 6

    Rectangle {
        objectName: "room_code_box"
        width: 322
        height: 64
        radius: 10
        color: "#1F222B"
        Text {
            objectName: "room_code"
            anchors.centerIn: parent
            text: PartyUi.code
            textFormat: Text.PlainText
            font.pixelSize: 30
            font.weight: 800
            font.letterSpacing: 3
            color: "#F5F6F8"
            Accessible.role: Accessible.StaticText
            Accessible.name: text
        }
    }
    Text {
        objectName: "share_hint"
        width: 322
        text: I18n.party_share_hint
        textFormat: Text.PlainText
        wrapMode: Text.WordWrap
        font.pixelSize: 12
        color: "#9AA0AB"
        Accessible.role: Accessible.StaticText
        Accessible.name: text
    }
    Row {
        objectName: "host_buttons"
        width: 322
        height: 44
        spacing: 8
        PartyButton {
            objectName: "button_new_code"
            text: I18n.party_new_code
            variant: "outline"
            enabled: !PartyUi.busy
            onClicked: if (!PartyUi.busy) PartyUi.rotate()
        }
        PartyButton {
            objectName: "button_lock"
            text: PartyUi.locked ? I18n.party_unlock : I18n.party_lock
            variant: "outline"
            enabled: !PartyUi.busy
            onClicked: if (!PartyUi.busy) PartyUi.set_locked(!PartyUi.locked)
        }
    }
    Item {
        objectName: "auto_row"
        width: 322
        height: 44
        Text {
            objectName: "auto_label"
            // Natural width while it fits beside the switch, else it wraps.
            width: Math.min(implicitWidth, 322 - 12 - 12 - 42)
            height: 44
            text: I18n.party_auto_admit
            textFormat: Text.PlainText
            wrapMode: Text.WordWrap
            font.pixelSize: 14
            font.weight: 600
            color: "#F5F6F8"
            verticalAlignment: Text.AlignVCenter
            Accessible.role: Accessible.StaticText
            Accessible.name: text
        }
        PanelSwitch {
            x: 322 - 42
            y: 10
        }
    }
}

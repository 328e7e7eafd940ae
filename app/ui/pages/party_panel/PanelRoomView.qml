// The party panel's room view: the connection line, the wait indicator, the
// host's sections, the members and the leave buttons, each section present
// under its own condition.
import QtQuick
import Quellmont

Column {
    id: view
    objectName: "room_view"
    width: 322
    spacing: 12

    ModelRows { id: lobby_rows; model: PartyUi.lobby }
    ModelRows { id: member_rows; model: PartyUi.members }

    Text {
        objectName: "room_status"
        width: 322
        text: PartyUi.room_status
        textFormat: Text.PlainText
        wrapMode: Text.WordWrap
        font.pixelSize: 13
        color: "#9AA0AB"
        Accessible.role: Accessible.StaticText
        Accessible.name: text
    }
    Loader {
        objectName: "room_spinner"
        active: PartyUi.pending
        visible: active
        sourceComponent: QmSpinner { width: 56; height: 48 }
    }
    Loader {
        objectName: "host_controls"
        active: PartyUi.is_host && PartyUi.code !== ""
        visible: active
        sourceComponent: PanelHostControls {}
    }
    Loader {
        objectName: "join_requests"
        active: PartyUi.is_host && lobby_rows.count > 0
        visible: active
        sourceComponent: PanelRequests {}
    }
    Loader {
        objectName: "member_list"
        active: !PartyUi.pending && member_rows.count > 0
        visible: active
        sourceComponent: PanelMembers {}
    }
    Column {
        objectName: "room_buttons"
        spacing: 8
        PartyButton {
            objectName: "button_leave"
            text: PartyUi.pending ? I18n.party_cancel : I18n.party_leave
            variant: "outline"
            enabled: !PartyUi.busy
            onClicked: if (!PartyUi.busy) PartyUi.leave(false)
        }
        Loader {
            objectName: "end_slot"
            active: PartyUi.is_host && !PartyUi.pending
            visible: active
            sourceComponent: PartyButton {
                objectName: "button_end_all"
                text: I18n.party_end_all
                variant: "subtle"
                enabled: !PartyUi.busy
                onClicked: if (!PartyUi.busy) PartyUi.leave(true)
            }
        }
    }
}

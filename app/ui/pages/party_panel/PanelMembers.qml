// The room's members: a connection dot, the name with its "you" and "host"
// tags, the member's state, and for the host a remove button on the other
// members' rows.
import QtQuick
import Quellmont

// The linter of Qt 6.4 does not see this file's ids inside loaded components.
// qmllint disable unqualified

Column {
    id: section
    objectName: "members_block"
    width: 322
    spacing: 2

    Text {
        objectName: "members_heading"
        text: I18n.party_members
        textFormat: Text.PlainText
        font.pixelSize: 13
        font.weight: 700
        color: "#E50914"
        Accessible.role: Accessible.StaticText
        Accessible.name: text
    }
    Repeater {
        model: PartyUi.members
        delegate: Item {
            id: row
            objectName: "member_row"
            required property var model
            readonly property string member_id: model.id
            readonly property bool removable: PartyUi.is_host && !model.is_you
            width: 322
            height: 44
            Rectangle {
                objectName: "member_dot"
                y: 18
                width: 8
                height: 8
                radius: 4
                color: row.model.connected ? "#3DDC84" : "#7A8190"
            }
            Column {
                objectName: "member_text"
                x: 18
                // The column gives way, the remove button keeps its place.
                width: Math.min(Math.max(name_line.implicitWidth, state_line.implicitWidth),
                                322 - 18 - (row.removable ? 42 : 0))
                anchors.verticalCenter: parent.verticalCenter
                spacing: 2
                Text {
                    id: name_line
                    objectName: "member_name"
                    width: parent.width
                    text: row.model.name + (row.model.is_you ? "  · " + I18n.party_you : "")
                          + (row.model.is_host ? "  · " + I18n.party_host : "")
                    textFormat: Text.PlainText
                    elide: Text.ElideRight
                    font.pixelSize: 14
                    font.weight: 600
                    color: "#F5F6F8"
                    Accessible.role: Accessible.StaticText
                    Accessible.name: text
                }
                Text {
                    id: state_line
                    objectName: "member_state"
                    width: parent.width
                    text: row.model.status
                    textFormat: Text.PlainText
                    font.pixelSize: 12
                    color: "#9AA0AB"
                    Accessible.role: Accessible.StaticText
                    Accessible.name: text
                }
            }
            Loader {
                objectName: "kick_slot"
                active: row.removable
                visible: active
                x: 322 - 32
                y: 6
                sourceComponent: Rectangle {
                    objectName: "button_kick"
                    width: 32
                    height: 32
                    radius: 21
                    color: kick_area.containsMouse ? "#24FFFFFF" : "#00000000"
                    Behavior on color { ColorAnimation { duration: 100; easing.type: Easing.Linear } }
                    Text {
                        anchors.centerIn: parent
                        text: "×"
                        textFormat: Text.PlainText
                        font.pixelSize: 18
                        color: "#F5F6F8"
                        Accessible.role: Accessible.StaticText
                        Accessible.name: text
                    }
                    MouseArea {
                        id: kick_area
                        anchors.fill: parent
                        hoverEnabled: true
                        onClicked: PartyUi.kick(row.member_id)
                    }
                }
            }
        }
    }
}

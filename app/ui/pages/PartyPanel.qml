// The watch-party panel: a card with the title row, a scrolling body holding
// the join view or the room view, and the party's status line. The owner
// places it (360 wide, min(implicitHeight + 36, 640) high) and handles
// `close`; the panel never hides itself and keeps no party state.
import QtQuick
import QtQuick.Controls
import Quellmont

// The linter of Qt 6.4 does not see this file's ids inside loaded components.
// qmllint disable unqualified

Item {
    id: panel
    objectName: "party_panel_frame"
    // Room creation in the join view (the player's instance only).
    property bool can_create: false
    signal close()

    // The body's preferred height; the owner adds 36 below it.
    implicitHeight: body.implicitHeight
    implicitWidth: 360

    ShadowBox {
        x: -inset
        y: -inset
        width: panel.width + 2 * inset
        height: panel.height + 2 * inset
        inset: 60
        radius: 12
        blur: 40
        color: "#CC000000"
    }
    Rectangle {
        id: card
        objectName: "party_card"
        anchors.fill: parent
        radius: 12
        color: "#14161A"

        // Presses on the card's empty parts stay in the panel.
        MouseArea { anchors.fill: parent; hoverEnabled: true }

        // Clipped inside the border; only empty corners lie outside the round.
        Item {
            anchors.fill: parent
            anchors.margins: 1
            clip: true
            ScrollView {
                id: scroll
                objectName: "party_scroll"
                x: -1
                y: -1
                width: card.width
                height: card.height
                contentWidth: Math.max(360, body.implicitWidth)
                contentHeight: Math.max(card.height, body.implicitHeight)
                Column {
                    id: body
                    objectName: "party_body"
                    x: (scroll.contentWidth - 358) / 2
                    width: 358
                    padding: 18
                    spacing: 10

                    Item {
                        objectName: "party_title_row"
                        width: 322
                        height: 32
                        Text {
                            objectName: "party_title"
                            height: 32
                            text: I18n.party_title
                            textFormat: Text.PlainText
                            font.pixelSize: 14
                            font.weight: 800
                            color: "#E50914"
                            verticalAlignment: Text.AlignVCenter
                            Accessible.role: Accessible.StaticText
                            Accessible.name: text
                        }
                        Rectangle {
                            objectName: "party_close"
                            x: 322 - 32
                            width: 32
                            height: 32
                            radius: 21
                            color: close_area.containsMouse ? "#24FFFFFF" : "#00000000"
                            Behavior on color { ColorAnimation { duration: 100; easing.type: Easing.Linear } }
                            Text {
                                anchors.centerIn: parent
                                text: "×"
                                textFormat: Text.PlainText
                                font.pixelSize: 20
                                color: "#F5F6F8"
                                Accessible.role: Accessible.StaticText
                                Accessible.name: text
                            }
                            MouseArea {
                                id: close_area
                                anchors.fill: parent
                                hoverEnabled: true
                                onClicked: panel.close()
                            }
                        }
                    }
                    Loader {
                        objectName: "party_join_view"
                        active: !PartyUi.in_room
                        visible: active
                        sourceComponent: PanelJoinView { can_create: panel.can_create }
                    }
                    Loader {
                        objectName: "party_room_view"
                        active: PartyUi.in_room
                        visible: active
                        sourceComponent: PanelRoomView {}
                    }
                    FracText {
                        objectName: "party_status"
                        visible: PartyUi.status !== ""
                        width: 322
                        pixels: 12.5
                        wrapMode: Text.WordWrap
                        text: PartyUi.status
                        color: "#E50914"
                        Accessible.role: Accessible.StaticText
                        Accessible.name: text
                    }
                }
            }
        }
        Rectangle {
            anchors.fill: parent
            radius: 12
            color: "transparent"
            border.width: 1
            border.color: "#33FFFF"
        }
    }
}

// The watch party over the playing video: the room's sync header, the host's
// join requests with the event feed under them, and the rising reactions.
// Everything comes from PartyUi; the cards' buttons are the only things that
// take the pointer, the rest lets it through to the page.
import QtQuick
import Quellmont

Item {
    id: overlay
    objectName: "party_overlay"
    property bool party_panel_open: false

    readonly property string pause_glyph: "M6 19h4V5H6v14zm8-14v14h4V5h-4z"
    readonly property string join_glyph: "M15 12c2.21 0 4-1.79 4-4s-1.79-4-4-4-4 1.79-4 4 1.79 4 4 4zm-9-2V7H4v3H1v2h3v3h2v-3h3v-2H6zm9 4c-2.67 0-8 1.34-8 4v2h16v-2c0-2.66-5.33-4-8-4z"

    // Sync header, centred at the top.
    Loader {
        objectName: "party_header_loader"
        active: PartyUi.in_room && !overlay.party_panel_open && PartyUi.sync_state !== ""
        x: (overlay.width - width) / 2
        y: 24
        sourceComponent: Item {
            id: header
            objectName: "party_header"
            readonly property bool has_time: PartyUi.sync_time !== ""
            // Laid out by hand: an empty label still keeps its spacing.
            width: 28 + 18 + 10 + label.implicitWidth + (has_time ? 10 + time.implicitWidth : 0)
            height: 44
            ShadowBox {
                x: -inset
                y: -inset
                width: parent.width + 2 * inset
                height: parent.height + 2 * inset
                // The blur reaches 25 px: a wider margin only draws clear pixels
                // over the video in every frame.
                inset: 26
                radius: 12
                blur: 18
                color: "#80000000"
            }
            Rectangle {
                objectName: "party_header_box"
                anchors.fill: parent
                radius: 12
                color: "#F2121316"
                border.width: 1
                border.color: "#33FFFF"
            }
            Loader {
                objectName: "party_header_indicator"
                x: 14
                y: 13
                width: 18
                height: 18
                sourceComponent: PartyUi.sync_state === "paused" ? pause_icon : spinner
                // The linter of Qt 6.4 does not see this file's ids inside delegates and loaded components.
                // qmllint disable unqualified
                Component {
                    id: pause_icon
                    PartyIcon { objectName: "party_header_pause"; width: 18; height: 18; path: overlay.pause_glyph }
                }
                Component {
                    id: spinner
                    QmSpinner { objectName: "party_header_spinner"; width: 18; height: 18 }
                }
                // qmllint enable unqualified
            }
            FracText {
                id: label
                objectName: "party_header_label"
                x: 14 + 18 + 10
                width: implicitWidth
                height: 44
                text: PartyUi.sync_label
                textFormat: Text.PlainText
                verticalAlignment: Text.AlignVCenter
                pixels: 14.5
                font.weight: 700
                color: "#F5F6F8"
                Accessible.role: Accessible.StaticText
                Accessible.name: PartyUi.sync_label
            }
            Text {
                id: time
                objectName: "party_header_time"
                visible: header.has_time
                x: label.x + label.implicitWidth + 10
                width: implicitWidth
                height: 44
                text: PartyUi.sync_time
                textFormat: Text.PlainText
                verticalAlignment: Text.AlignVCenter
                font.pixelSize: 13
                color: "#9AA0AB"
                Accessible.role: Accessible.StaticText
                Accessible.name: PartyUi.sync_time
            }
        }
    }

    // Side panel: the host's join requests, then the feed lines. The lines
    // outlast the room: the notice why it ended (kicked, closed, expired,
    // declined, no answer) comes after the room's last view, and the member
    // must read it before the page goes back to the catalogue.
    ModelRows { id: feed_rows; model: PartyUi.feed }
    Loader {
        objectName: "party_side_panel"
        active: (PartyUi.in_room || feed_rows.count > 0) && !overlay.party_panel_open
        x: 24
        y: 24
        sourceComponent: Item {
            id: side
            width: 460
            // A present block keeps its spacing even when empty, which a
            // positioner would drop.
            readonly property real feed_top: requests.active ? requests.height + 8 : 0
            height: feed_top + feed.height
            Loader {
                id: requests
                objectName: "party_requests"
                active: PartyUi.in_room && PartyUi.is_host
                width: 460
                sourceComponent: Column {
                    width: 460
                    spacing: 8
                    // qmllint disable unqualified
                    Repeater {
                        model: PartyUi.lobby
                        Item {
                            id: card_row
                            objectName: "party_request_row"
                            required property var model
                            width: 460
                            height: 52
                            ShadowBox {
                                x: -inset
                                y: -inset
                                width: card.width + 2 * inset
                                height: card.height + 2 * inset
                                inset: 26
                                radius: 12
                                blur: 18
                                color: "#80000000"
                            }
                            Rectangle {
                                id: card
                                objectName: "party_request_card"
                                width: card_content.width + 24
                                height: 52
                                radius: 12
                                color: "#F2121316"
                                border.width: 1
                                border.color: "#E50914"
                                Row {
                                    id: card_content
                                    x: 12
                                    height: 52
                                    spacing: 10
                                    Item {
                                        width: 18
                                        height: 52
                                        PartyIcon { y: 17; width: 18; height: 18; path: overlay.join_glyph }
                                    }
                                    Text {
                                        objectName: "party_request_text"
                                        width: Math.min(implicitWidth, 220)
                                        height: 52
                                        text: card_row.model.name + I18n.party_wants_join
                                        textFormat: Text.PlainText
                                        elide: Text.ElideRight
                                        verticalAlignment: Text.AlignVCenter
                                        font.pixelSize: 14
                                        font.weight: 700
                                        color: "#F5F6F8"
                                        Accessible.role: Accessible.StaticText
                                        Accessible.name: text
                                    }
                                    PartyButton {
                                        objectName: "party_let_in"
                                        y: 9
                                        height: 34
                                        text: I18n.party_let_in
                                        variant: "primary"
                                        onClicked: PartyUi.approve(card_row.model.id)
                                    }
                                    PartyButton {
                                        objectName: "party_decline"
                                        y: 9
                                        height: 34
                                        text: I18n.party_decline
                                        variant: "outline"
                                        onClicked: PartyUi.deny(card_row.model.id)
                                    }
                                }
                            }
                        }
                    }
                    // qmllint enable unqualified
                }
            }
            Column {
                id: feed
                objectName: "party_feed"
                y: side.feed_top
                width: 460
                spacing: 8
                Repeater {
                    model: PartyUi.feed
                    PartyFeedLine {
                        required property var model
                        item: model
                    }
                }
            }
        }
    }

    // Rising reactions, over everything else of the overlay.
    // qmllint disable unqualified
    Repeater {
        model: PartyUi.reactions
        PartyRisingReaction {
            required property var model
            item: model
            x: overlay.width - 180 - 46 * (((model.key % 3) + 3) % 3)
            y: overlay.height - 260
        }
    }
    // qmllint enable unqualified
}

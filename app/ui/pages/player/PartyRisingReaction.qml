// A reaction rising from the bottom right: the emoji with the sender's name
// under it climbs 220 px in 3 s and fades out over its last 70 px.
import QtQuick
import Quellmont

Item {
    id: rising
    objectName: "party_rising_reaction"
    // The row: key, reaction, name.
    property var item
    // 0 at creation, then up to 220. On the shared clock rather than an
    // animation of its own: on the player page that clock steps with the
    // video's frames, so a rising reaction adds no frames to the video's.
    readonly property real rise: climb.value
    ClockTween { id: climb; duration: 3000 }
    Component.onCompleted: climb.to = 220

    width: 120
    height: 84

    Item {
        objectName: "party_reaction_layer"
        y: -rising.rise
        width: 120
        height: 84
        opacity: rising.rise < 150 ? 1 : (220 - rising.rise) / 70
        Column {
            y: 84 - height
            width: 120
            spacing: 4
            Item {
                width: 120
                height: 52
                PartyEmoji {
                    objectName: "party_reaction_emoji"
                    x: 34
                    width: 52
                    height: 52
                    reaction: rising.item ? rising.item.reaction : ""
                    Accessible.role: Accessible.Graphic
                }
            }
            Item {
                width: 120
                height: tag.height
                Rectangle {
                    id: tag
                    objectName: "party_reaction_tag"
                    x: Math.max((120 - width) / 2, 0)
                    width: sender.implicitWidth + 12
                    height: sender.implicitHeight + 4
                    radius: 6
                    color: "#F2121316"
                    Text {
                        id: sender
                        objectName: "party_reaction_sender"
                        x: 6
                        y: 2
                        text: rising.item ? rising.item.name : ""
                        textFormat: Text.PlainText
                        font.pixelSize: 12
                        font.weight: 700
                        color: "#F5F6F8"
                        Accessible.role: Accessible.StaticText
                        Accessible.name: text
                    }
                }
            }
        }
    }
}

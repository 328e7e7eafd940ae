// One line of the party's event feed: avatar, icon by kind, name and text in
// a box that fades in on creation and out when its row is marked as fading,
// the content sliding in from the left.
import QtQuick
import Quellmont

Item {
    id: line
    objectName: "party_feed_line"
    // The row: key, fading, initial, kind, name, text, color.
    property var item

    width: 460
    height: 44

    function glyph(kind) {
        switch (kind) {
        case "paused": return "M6 19h4V5H6v14zm8-14v14h4V5h-4z"
        case "played": return "M8 5v14l11-7z"
        case "seeked": return "M4 18l8.5-6L4 6v12zm9-12v12l8.5-6L13 6z"
        case "next": return "M6 18l8.5-6L6 6v12zM16 6v12h2V6h-2z"
        case "joined": return "M15 12c2.21 0 4-1.79 4-4s-1.79-4-4-4-4 1.79-4 4 1.79 4 4 4zm-9-2V7H4v3H1v2h3v3h2v-3h3v-2H6zm9 4c-2.67 0-8 1.34-8 4v2h16v-2c0-2.66-5.33-4-8-4z"
        case "left": return "M14 8c0-2.21-1.79-4-4-4S6 5.79 6 8s1.79 4 4 4 4-1.79 4-4zm3 2v2h6v-2h-6zM2 18v2h16v-2c0-2.66-5.33-4-8-4s-8 1.34-8 4z"
        default: return "M11 7h2v2h-2zm0 4h2v6h-2zm1-9C6.48 2 2 6.48 2 12s4.48 10 10 10 10-4.48 10-10S17.52 2 12 2zm0 18c-4.41 0-8-3.59-8-8s3.59-8 8-8 8 3.59 8 8-3.59 8-8 8z"
        }
    }
    readonly property string kind: item ? item.kind : ""
    readonly property string name: item ? item.name : ""
    readonly property bool notice: kind === "notice"

    // Starts hidden and left of its place; the targets bind once created.
    // Both move on the shared clock, which on the player page steps with the
    // video's frames.
    readonly property real slide: slide_tween.value
    ClockTween { id: slide_tween; to: -24; duration: 250; bezier: Theme.easeOut }
    ClockTween { id: fade; duration: 220 }
    Component.onCompleted: {
        fade.to = Qt.binding(() => line.item && line.item.fading ? 0 : 1)
        slide_tween.to = 0
    }

    Item {
        id: layer
        objectName: "party_feed_layer"
        width: content.width + 24
        height: 44
        opacity: fade.value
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
            objectName: "party_feed_box"
            anchors.fill: parent
            radius: 12
            color: "#F2121316"
            border.width: 1
            border.color: "#33FFFF"
        }
        Row {
            id: content
            objectName: "party_feed_content"
            x: 12 + line.slide
            height: 44
            spacing: 10
            Item {
                objectName: "party_feed_avatar_cell"
                visible: !line.notice
                width: 28
                height: 44
                PartyAvatar {
                    y: 8
                    initial: line.item ? line.item.initial : ""
                    color: line.item ? line.item.color : "transparent"
                }
            }
            Item {
                width: 18
                height: 44
                PartyIcon {
                    objectName: "party_feed_icon"
                    y: 13
                    width: 18
                    height: 18
                    path: line.glyph(line.kind)
                }
            }
            Text {
                objectName: "party_feed_name"
                visible: line.name !== ""
                width: Math.min(implicitWidth, 200)
                height: 44
                text: line.name
                textFormat: Text.PlainText
                elide: Text.ElideRight
                verticalAlignment: Text.AlignVCenter
                font.pixelSize: 14
                font.weight: 700
                color: "#F5F6F8"
                Accessible.role: Accessible.StaticText
                Accessible.name: line.name
            }
            Text {
                objectName: "party_feed_separator"
                visible: line.name !== ""
                height: 44
                text: "\u00B7"
                textFormat: Text.PlainText
                verticalAlignment: Text.AlignVCenter
                font.pixelSize: 13
                color: "#9AA0AB"
                Accessible.role: Accessible.StaticText
                Accessible.name: text
            }
            Text {
                objectName: "party_feed_text"
                height: 44
                text: line.item ? line.item.text : ""
                textFormat: Text.PlainText
                verticalAlignment: Text.AlignVCenter
                font.pixelSize: 13
                color: line.notice ? "#F5F6F8" : "#9AA0AB"
                Accessible.role: Accessible.StaticText
                Accessible.name: text
            }
        }
    }
}

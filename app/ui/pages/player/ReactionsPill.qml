// The watch party's reactions in a fixed order. It fades with the controls
// and takes clicks only while they are shown.
import QtQuick
import Quellmont

Rectangle {
    id: pill
    objectName: "reaction_pill"
    property bool shown: true
    signal reacted(string name)

    width: 300
    height: 40
    radius: 20
    color: "#F2121316"
    border.width: 1
    border.color: "#3A3F4C"
    opacity: shown ? 1 : 0
    Behavior on opacity { NumberAnimation { duration: 200; easing.type: Easing.Linear } }
    Row {
        x: 6
        // The linter of Qt 6.4 does not see this file's ids inside delegates and loaded components.
        // qmllint disable unqualified
        Repeater {
            model: ["laugh", "love", "wow", "sad", "scared", "angry", "fire", "clap"]
            Rectangle {
                id: reaction
                objectName: "reaction_" + modelData
                required property string modelData
                width: 36
                height: 40
                radius: 18
                color: reaction_area.containsMouse ? "#24FFFFFF" : "transparent"
                Accessible.role: Accessible.Button
                Accessible.name: modelData
                PartyEmoji {
                    x: 6
                    y: 8
                    width: 24
                    height: 24
                    reaction: reaction.modelData
                }
                MouseArea {
                    id: reaction_area
                    anchors.fill: parent
                    enabled: pill.shown
                    hoverEnabled: true
                    cursorShape: Qt.PointingHandCursor
                    onClicked: pill.reacted(reaction.modelData)
                }
            }
        }
        // qmllint enable unqualified
    }
}

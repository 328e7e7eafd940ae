// The transport row: play/pause, mute, volume and full screen. Each of them
// counts as activity before its callback goes out.
import QtQuick
import Quellmont

Row {
    id: control_row
    signal user_activity()

    height: 44
    spacing: 10
    PlayerButton {
        objectName: "play_button"
        size: 44
        base: Theme.accent
        hover_fill: "#FF1E1E"
        Accessible.name: Root.playing ? "Pause" : "Play"
        onClicked: {
            control_row.user_activity()
            Root.toggle_play()
        }
        Loader {
            anchors.fill: parent
            sourceComponent: Root.playing ? pause_sign : play_sign
        }
        Component {
            id: play_sign
            Item {
                objectName: "play_sign"
                PathIcon { x: 13; y: 12; width: 20; height: 20; path: "M8 5v14l11-7z"; color: "#FFFFFF" }
            }
        }
        Component {
            id: pause_sign
            Item {
                objectName: "pause_sign"
                Rectangle { x: 14.5; y: 14; width: 5; height: 16; radius: 1.5; color: "#FFFFFF" }
                Rectangle { x: 24.5; y: 14; width: 5; height: 16; radius: 1.5; color: "#FFFFFF" }
            }
        }
    }
    PlayerButton {
        objectName: "mute_button"
        Accessible.name: "Mute"
        onClicked: {
            control_row.user_activity()
            Root.toggle_mute()
        }
        Rectangle { x: 12; y: 17; width: 5; height: 8; radius: 1; color: Theme.text }
        PathIcon {
            x: 0; y: 0; width: 42; height: 42
            view_size: 42
            path: "M16 17L23 11L23 31L16 25Z"
            color: Theme.text
        }
        Text {
            objectName: "mute_mark"
            x: 25
            height: 42
            verticalAlignment: Text.AlignVCenter
            text: Root.muted ? "×" : ")"
            font.pixelSize: Root.muted ? 16 : 15
            font.weight: 700
            color: Root.muted ? Theme.accent : Theme.text
        }
    }
    Item {
        width: 110
        height: 44
        VolumeBar {
            objectName: "volume_bar"
            y: (44 - 24) / 2
            value: Root.muted ? 0 : Root.volume
            onChanged: v => {
                control_row.user_activity()
                Root.set_volume(v)
            }
        }
    }
    Item {
        width: Math.max(0, control_row.width - 44 - 42 - 110 - 42 - 40)
        height: 1
    }
    PlayerButton {
        objectName: "fullscreen_button"
        Accessible.name: "Full screen"
        onClicked: {
            control_row.user_activity()
            Root.toggle_fullscreen()
        }
        // Four corner marks, outer corners at (13,13), (29,13), (13,29), (29,29).
        Repeater {
            model: [[13, 13, 1, 1], [29, 13, -1, 1], [13, 29, 1, -1], [29, 29, -1, -1]]
            Item {
                id: corner
                required property var modelData
                Rectangle {
                    x: corner.modelData[2] > 0 ? corner.modelData[0] : corner.modelData[0] - 7
                    y: corner.modelData[3] > 0 ? corner.modelData[1] : corner.modelData[1] - 2
                    width: 7; height: 2; color: Theme.text
                }
                Rectangle {
                    x: corner.modelData[2] > 0 ? corner.modelData[0] : corner.modelData[0] - 2
                    y: corner.modelData[3] > 0 ? corner.modelData[1] : corner.modelData[1] - 7
                    width: 2; height: 7; color: Theme.text
                }
            }
        }
    }
}

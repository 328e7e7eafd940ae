// The player page's top bar: back, the title and the four panel toggles.
// The page places it and slides it out of view with the controls.
import QtQuick
import Quellmont

Item {
    id: top_bar
    objectName: "top_bar"
    // The panel open on the page ("", "subs", "audio", "quality", "party").
    property string panel: ""
    property int slide_ms: 200
    signal toggle_panel(string name)
    signal pointer_moved(Item source, real x, real y)

    height: 96
    Behavior on y { NumberAnimation { duration: top_bar.slide_ms; easing.type: Easing.BezierSpline; easing.bezierCurve: Theme.emphasized } }

    Rectangle {
        anchors.fill: parent
        gradient: Gradient {
            GradientStop { position: 0; color: "#CC000000" }
            GradientStop { position: 1; color: "#00000000" }
        }
    }
    MouseArea {
        id: bar_hover
        anchors.fill: parent
        hoverEnabled: true
        onPositionChanged: mouse => top_bar.pointer_moved(bar_hover, mouse.x, mouse.y)
    }
    Row {
        id: top_row
        x: 20
        y: 20
        width: parent.width - 40
        spacing: 14
        PlayerButton {
            objectName: "back_button"
            Accessible.name: I18n.back
            onClicked: Root.back()
            Text {
                anchors.centerIn: parent
                text: "←"
                font.pixelSize: 20
                color: Theme.text
            }
        }
        Text {
            id: title_text
            objectName: "title"
            width: Math.max(0, Math.min(implicitWidth, top_row.width - 42 * 5 - 14 * 5))
            height: 56
            y: -7
            text: Root.now_playing
            textFormat: Text.PlainText
            elide: Text.ElideRight
            verticalAlignment: Text.AlignVCenter
            font.pixelSize: 18
            font.weight: 700
            color: Theme.text
            Accessible.role: Accessible.StaticText
            Accessible.name: text
        }
        Item {
            width: Math.max(0, top_row.width - 42 * 5 - 14 * 5 - title_text.width)
            height: 1
        }
        PlayerButton {
            id: subs_toggle
            objectName: "toggle_subs"
            active: top_bar.panel === "subs"
            Accessible.name: I18n.menu_subtitles
            onClicked: top_bar.toggle_panel("subs")
            Text {
                anchors.centerIn: parent
                text: "CC"
                font.pixelSize: 14
                color: subs_toggle.active ? Theme.accent : Theme.text
            }
        }
        PlayerButton {
            id: audio_toggle
            objectName: "toggle_audio"
            active: top_bar.panel === "audio"
            Accessible.name: I18n.menu_audio
            onClicked: top_bar.toggle_panel("audio")
            PathIcon {
                x: 10; y: 10; width: 22; height: 22
                path: "M12 3v10.55c-.59-.34-1.27-.55-2-.55-2.21 0-4 1.79-4 4s1.79 4 4 4 4-1.79 4-4V7h4V3h-6z"
                color: audio_toggle.active ? Theme.accent : Theme.text
            }
        }
        PlayerButton {
            id: quality_toggle
            objectName: "toggle_quality"
            active: top_bar.panel === "quality"
            Accessible.name: I18n.menu_quality
            onClicked: top_bar.toggle_panel("quality")
            Text {
                anchors.centerIn: parent
                text: "HD"
                font.pixelSize: 14
                color: quality_toggle.active ? Theme.accent : Theme.text
            }
        }
        PlayerButton {
            id: party_toggle
            objectName: "toggle_party"
            active: top_bar.panel === "party"
            Accessible.name: "Watch party"
            onClicked: top_bar.toggle_panel("party")
            PathIcon {
                x: 10; y: 10; width: 22; height: 22
                path: "M16 11c1.66 0 2.99-1.34 2.99-3S17.66 5 16 5c-1.66 0-3 1.34-3 3s1.34 3 3 3zm-8 0c1.66 0 2.99-1.34 2.99-3S9.66 5 8 5C6.34 5 5 6.34 5 8s1.34 3 3 3zm0 2c-2.33 0-7 1.17-7 3.5V19h14v-2.5c0-2.33-4.67-3.5-7-3.5zm8 0c-.29 0-.62.02-.97.05 1.16.84 1.97 1.97 1.97 3.45V19h6v-2.5c0-2.33-4.67-3.5-7-3.5z"
                color: party_toggle.active ? Theme.accent : Theme.text
            }
        }
    }
}

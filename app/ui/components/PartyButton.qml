// The push button of the party panel and overlay (also the title page's and
// the update buttons): a one-line label, an optional 16 px icon, four looks.
// A disabled button is dimmed and inert: no hover, no click, no press action.
import QtQuick
import Quellmont

// The linter of Qt 6.4 does not see this file's ids inside loaded components.
// qmllint disable unqualified

Item {
    id: button
    objectName: "party_button"
    property string text: ""
    property string variant: "primary" // "primary" | "neutral" | "outline" | "subtle"
    property string icon: ""           // SVG path data in a 24-unit view box
    signal clicked()

    readonly property bool hovered: area.containsMouse && enabled

    implicitWidth: label.implicitWidth + (icon !== "" ? 70 : 48)
    implicitHeight: 44
    opacity: enabled ? 1 : 0.5

    Rectangle {
        id: face
        objectName: "face"
        anchors.fill: parent
        radius: 8
        border.width: button.variant === "outline" || button.variant === "subtle" ? 1 : 0
        border.color: button.variant === "subtle" ? "#2EFFFFFF" : "#3A3F4C"
        color: {
            switch (button.variant) {
            case "primary": return button.hovered ? "#FF1E1E" : "#E50914"
            case "neutral": return button.hovered ? "#2A2E39" : "#1F222B"
            default: return button.hovered ? "#14FFFFFF" : "#00FFFFFF"
            }
        }
        Behavior on color { ColorAnimation { duration: 120; easing.type: Easing.Linear } }

        Accessible.role: Accessible.Button
        Accessible.name: button.text
        Accessible.onPressAction: if (button.enabled) button.clicked()

        Row {
            anchors.centerIn: parent
            spacing: 8
            Loader {
                objectName: "icon"
                active: button.icon !== ""
                visible: active
                y: (button.height - 16) / 2
                sourceComponent: PathIcon {
                    width: 16
                    height: 16
                    path: button.icon
                    color: "#F5F6F8"
                }
            }
            Text {
                id: label
                objectName: "label"
                height: button.height
                text: button.text
                textFormat: Text.PlainText
                font.pixelSize: 15
                font.weight: 600
                // The subtle label brightens under the pointer, while enabled only.
                color: button.variant === "subtle" && !button.hovered ? "#B3FFFFFF" : "#F5F6F8"
                verticalAlignment: Text.AlignVCenter
                horizontalAlignment: Text.AlignHCenter
                Accessible.role: Accessible.StaticText
                Accessible.name: text
            }
        }
    }
    MouseArea {
        id: area
        anchors.fill: parent
        enabled: button.enabled
        hoverEnabled: true
        onClicked: button.clicked()
    }
}

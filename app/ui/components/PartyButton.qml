// The watch party's push button: a rounded rectangle with a one-line label
// (and optionally a 16 px icon) in one of four looks. Disabled it is drawn
// at half opacity and ignores clicks and the accessibility action.
import QtQuick
import Quellmont

Item {
    id: button
    objectName: "party_button"
    property string text: ""
    property string variant: "primary"
    property string icon: ""
    signal clicked()

    readonly property bool hovered: area.containsMouse && enabled

    width: label.implicitWidth + (icon !== "" ? 70 : 48)
    height: 44
    implicitWidth: width
    implicitHeight: height
    opacity: enabled ? 1 : 0.5

    Rectangle {
        id: face
        objectName: "party_button_face"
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
            anchors.horizontalCenter: parent.horizontalCenter
            height: parent.height
            spacing: 8
            PathIcon {
                visible: button.icon !== ""
                width: visible ? 16 : 0
                height: 16
                y: (parent.height - 16) / 2
                path: button.icon
                color: "#F5F6F8"
                non_zero: true
            }
            Text {
                id: label
                height: parent.height
                text: button.text
                textFormat: Text.PlainText
                verticalAlignment: Text.AlignVCenter
                horizontalAlignment: Text.AlignHCenter
                font.pixelSize: 15
                font.weight: 600
                color: button.variant === "subtle" && !area.containsMouse ? "#B3FFFFFF" : "#F5F6F8"
                Accessible.role: Accessible.StaticText
                Accessible.name: button.text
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

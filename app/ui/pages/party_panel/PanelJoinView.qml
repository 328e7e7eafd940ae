// The party panel's join view: introduction, room creation (player only),
// hint, and the code field with its Join button. The code goes out exactly
// as typed; the application checks it.
import QtQuick
import Quellmont

// The linter of Qt 6.4 does not see this file's ids inside loaded components.
// qmllint disable unqualified

Column {
    id: view
    objectName: "join_view"
    property bool can_create: false
    readonly property string group_icon: "M16 11c1.66 0 2.99-1.34 2.99-3S17.66 5 16 5c-1.66 0-3 1.34-3 3s1.34 3 3 3zm-8 0c1.66 0 2.99-1.34 2.99-3S9.66 5 8 5C6.34 5 5 6.34 5 8s1.34 3 3 3zm0 2c-2.33 0-7 1.17-7 3.5V19h14v-2.5c0-2.33-4.67-3.5-7-3.5zm8 0c-.29 0-.62.02-.97.05 1.16.84 1.97 1.97 1.97 3.45V19h6v-2.5c0-2.33-4.67-3.5-7-3.5z"

    function submit() {
        if (!PartyUi.busy) PartyUi.join(input.text)
    }

    width: 322
    spacing: 12

    Text {
        objectName: "join_intro"
        width: 322
        text: I18n.party_intro
        textFormat: Text.PlainText
        wrapMode: Text.WordWrap
        font.pixelSize: 13
        color: "#9AA0AB"
        Accessible.role: Accessible.StaticText
        Accessible.name: text
    }
    Loader {
        objectName: "create_slot"
        active: view.can_create
        visible: active
        height: active ? 44 : 0
        sourceComponent: PartyButton {
            objectName: "button_create"
            text: I18n.party_create
            variant: "primary"
            icon: view.group_icon
            enabled: !PartyUi.busy
            onClicked: if (!PartyUi.busy) PartyUi.create()
        }
    }
    FracText {
        objectName: "join_hint"
        pixels: 13.5
        text: I18n.party_join_hint
        font.weight: 600
        color: "#F5F6F8"
        Accessible.role: Accessible.StaticText
        Accessible.name: text
    }
    Item {
        objectName: "code_row"
        width: 322
        height: 44
        Rectangle {
            objectName: "code_box"
            width: 322 - 8 - join.width
            height: 44
            radius: 8
            color: "#1F222B"
            border.width: 1
            border.color: input.activeFocus ? "#E50914" : "#2A2E39"
            Behavior on border.color { ColorAnimation { duration: 120; easing.type: Easing.Linear } }
            TextInput {
                id: input
                objectName: "code_field"
                x: 14
                width: parent.width - 28
                height: 44
                clip: true
                // Any text goes to the application, however long.
                maximumLength: 2147483647
                font.pixelSize: 15
                color: "#F5F6F8"
                verticalAlignment: TextInput.AlignVCenter
                selectByMouse: true
                onAccepted: view.submit()
                Accessible.role: Accessible.EditableText
                Accessible.editable: true
            }
            Loader {
                objectName: "code_placeholder"
                active: input.text === ""
                visible: active
                x: 14
                sourceComponent: Text {
                    height: 44
                    text: I18n.party_code_placeholder
                    textFormat: Text.PlainText
                    font.pixelSize: 15
                    color: "#7A8190"
                    verticalAlignment: Text.AlignVCenter
                    Accessible.role: Accessible.StaticText
                    Accessible.name: text
                }
            }
        }
        PartyButton {
            id: join
            objectName: "button_join"
            x: 322 - width
            text: I18n.party_join
            variant: "neutral"
            enabled: !PartyUi.busy
            onClicked: view.submit()
        }
    }
}

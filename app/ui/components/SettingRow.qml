// One on/off preference: title, optional explanation and the toolkit's own
// switch at the right edge, ringed by the focus border while it has the
// keyboard focus. `checked` is the switch's state, so an owner's
// binding and the user's flip act on one value; only a flip by the user
// reports `toggled`.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Quellmont

RowLayout {
    id: row
    property string title: ""
    property string description: ""
    property alias checked: toggle.checked
    signal toggled(bool on)

    readonly property real rowHeight: description === "" ? 56 : 66

    spacing: 16
    height: rowHeight
    implicitHeight: rowHeight
    Layout.minimumHeight: rowHeight
    Layout.maximumHeight: rowHeight
    Layout.preferredHeight: rowHeight

    ColumnLayout {
        Layout.alignment: Qt.AlignVCenter
        spacing: 3
        Text {
            objectName: "title"
            text: row.title
            textFormat: Text.PlainText
            font.pixelSize: 15
            font.weight: 600
            color: Theme.text
            Accessible.role: Accessible.StaticText
            Accessible.name: text
        }
        // The linter of Qt 6.4 does not see this file's ids inside inline components.
        // qmllint disable unqualified
        Loader {
            objectName: "description"
            active: row.description !== ""
            visible: active
            Layout.fillWidth: true
            Layout.minimumWidth: 0
            sourceComponent: Text {
                text: row.description
                textFormat: Text.PlainText
                wrapMode: Text.WordWrap
                font.pixelSize: 12
                color: Theme.textDim
                Accessible.role: Accessible.StaticText
                Accessible.name: text
            }
        }
        // qmllint enable unqualified
    }
    Item {
        Layout.fillWidth: true
        Layout.minimumWidth: 0
        Layout.preferredWidth: 0
    }
    Switch {
        id: toggle
        objectName: "switch"
        Layout.alignment: Qt.AlignVCenter
        onToggled: row.toggled(toggle.checked)
        // The toolkit's switch flips on Space only; Return and keypad Enter
        // flip it too. A held key flips it once.
        Keys.onPressed: (event) => {
            if (event.key !== Qt.Key_Return && event.key !== Qt.Key_Enter) return
            event.accepted = true
            if (event.isAutoRepeat || !toggle.enabled) return
            toggle.toggle()
            toggle.toggled()
        }
        FocusBorder {
            objectName: "focus_border"
            target: toggle.indicator
            shown: toggle.activeFocus
        }
    }
}

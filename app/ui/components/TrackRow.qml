// One choice of the player's audio, subtitle or quality menu: the option's
// text, red and bold with a check mark while it is the current choice, a
// faint light under the pointer. Reports a click; the menu decides.
import QtQuick
import QtQuick.Layouts
import Quellmont

Item {
    id: row
    property string label: ""
    property bool selected: false
    signal clicked()

    implicitWidth: 280
    implicitHeight: 46
    height: 46

    Rectangle {
        objectName: "background"
        anchors.fill: parent
        radius: 8
        color: area.containsMouse ? Theme.hoverRow : Theme.clear
        antialiasing: true
    }
    RowLayout {
        anchors.fill: parent
        anchors.leftMargin: 14
        anchors.rightMargin: 14
        spacing: 10
        Text {
            objectName: "label"
            Layout.preferredHeight: 46
            // Shrinks to what is left, never grows past its text; layouts
            // round widths down, so a whole pixel more keeps a label that
            // fits from being elided.
            Layout.fillWidth: true
            Layout.minimumWidth: 0
            Layout.maximumWidth: Math.ceil(implicitWidth)
            verticalAlignment: Text.AlignVCenter
            text: row.label
            textFormat: Text.PlainText
            maximumLineCount: 1
            elide: Text.ElideRight
            font.pixelSize: 14
            font.weight: row.selected ? 700 : 400
            color: row.selected ? Theme.accent : Theme.text
            Accessible.role: Accessible.StaticText
            Accessible.name: text
        }
        Item {
            Layout.fillWidth: true
            Layout.minimumWidth: 0
            Layout.preferredWidth: 0
        }
        // Hidden by opacity, so it keeps its place and the label's room.
        Text {
            objectName: "check"
            Layout.preferredHeight: 46
            Layout.minimumWidth: implicitWidth
            verticalAlignment: Text.AlignVCenter
            text: "✓"
            textFormat: Text.PlainText
            font.pixelSize: 15
            font.weight: 700
            color: Theme.accent
            opacity: row.selected ? 1 : 0
            Accessible.role: Accessible.StaticText
            Accessible.name: text
        }
    }
    MouseArea {
        id: area
        anchors.fill: parent
        hoverEnabled: true
        onClicked: row.clicked()
    }
}

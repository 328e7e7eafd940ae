// Above a genre's grid: a link back to all genres, a dot and the genre's name.
import QtQuick
import QtQuick.Layouts
import Quellmont

RowLayout {
    id: header
    objectName: "genre_header"
    // The chosen genre's name; a click on the link reports `back`.
    property string name: ""
    signal back()

    spacing: 10
    Item {
        Layout.preferredWidth: 48 - 10
        Layout.minimumWidth: 48 - 10
        Layout.maximumWidth: 48 - 10
        Layout.fillHeight: true
    }
    Item {
        objectName: "back_link"
        Layout.preferredWidth: backLabel.implicitWidth + 8
        Layout.minimumWidth: backLabel.implicitWidth + 8
        Layout.maximumWidth: backLabel.implicitWidth + 8
        Layout.fillHeight: true
        Text {
            id: backLabel
            objectName: "back_label"
            x: (parent.width - width) / 2
            y: (44 - height) / 2
            text: "\u2039  " + I18n.all_genres
            textFormat: Text.PlainText
            font.pixelSize: 14
            font.weight: 600
            color: backArea.containsMouse ? "#F5F6F8" : "#9AA0AB"
            Behavior on color { ColorAnimation { objectName: "back_fade"; duration: 120; easing.type: Easing.Linear } }
            Accessible.role: Accessible.StaticText
            Accessible.name: text
        }
        MouseArea {
            id: backArea
            anchors.fill: parent
            hoverEnabled: true
            onClicked: header.back()
        }
    }
    Text {
        objectName: "separator"
        Layout.fillHeight: true
        Layout.preferredWidth: implicitWidth
        Layout.minimumWidth: implicitWidth
        Layout.maximumWidth: implicitWidth
        text: "\u00B7"
        textFormat: Text.PlainText
        font.pixelSize: 14
        color: "#3A3F4C"
        verticalAlignment: Text.AlignVCenter
        Accessible.role: Accessible.StaticText
        Accessible.name: text
    }
    // The rest of the row; a name too long for it is elided.
    Item {
        Layout.fillWidth: true
        Layout.fillHeight: true
        Layout.minimumWidth: 0
        Text {
            objectName: "genre_title"
            width: Math.min(implicitWidth, parent.width)
            height: parent.height
            text: header.name
            textFormat: Text.PlainText
            font.pixelSize: 14
            font.weight: 700
            color: "#F5F6F8"
            verticalAlignment: Text.AlignVCenter
            wrapMode: Text.NoWrap
            elide: Text.ElideRight
            Accessible.role: Accessible.StaticText
            Accessible.name: text
        }
    }
}

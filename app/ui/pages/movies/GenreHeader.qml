// Above a genre's grid: a link back to all genres, a dot and the genre's name.
import QtQuick
import QtQuick.Layouts
import Quellmont

RowLayout {
    objectName: "genre_header"
    spacing: 10
    Item { Layout.preferredWidth: 48 - 10; Layout.fillHeight: true }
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
            font.pixelSize: 14
            font.weight: 600
            color: backArea.containsMouse ? "#F5F6F8" : "#9AA0AB"
            Behavior on color { ColorAnimation { duration: 120; easing.type: Easing.Linear } }
            Accessible.role: Accessible.StaticText
            Accessible.name: text
        }
        MouseArea {
            id: backArea
            anchors.fill: parent
            hoverEnabled: true
            onClicked: Root.movie_genre_id = 0
        }
    }
    Text {
        objectName: "separator"
        Layout.fillHeight: true
        text: "\u00B7"
        font.pixelSize: 14
        color: "#3A3F4C"
        verticalAlignment: Text.AlignVCenter
        Accessible.role: Accessible.StaticText
        Accessible.name: text
    }
    Text {
        objectName: "genre_title"
        Layout.fillHeight: true
        text: Root.movie_genre_name
        font.pixelSize: 14
        font.weight: 700
        color: "#F5F6F8"
        verticalAlignment: Text.AlignVCenter
        wrapMode: Text.NoWrap
        Accessible.role: Accessible.StaticText
        Accessible.name: text
    }
    Item { Layout.fillWidth: true }
}

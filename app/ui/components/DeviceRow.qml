// One device of the account: platform badge, name with the "this device"
// marker on the device in use, a detail line and, where the device may be
// removed, a round remove button. The row only reports the wish to remove.
import QtQuick
import QtQuick.Layouts
import Quellmont

Item {
    id: row
    // A DeviceItem row (an object with its fields, or a delegate's `model`):
    // platform, name, detail, current, removable, id.
    property var device: ({})
    property string current_label: ""
    signal remove(string id)

    readonly property string platform: field("platform")
    readonly property bool isCurrent: !!(device && device.current)
    readonly property bool removable: !!(device && device.removable)

    function field(name) {
        return (device && device[name] !== undefined && device[name] !== null) ? String(device[name]) : ""
    }
    // Exact, case-sensitive names; anything else gets the generic badge.
    function badge(p) {
        const known = p === "windows" || p === "macos" || p === "linux" || p === "ios"
            || p === "android" || p === "manager"
        return "qrc:/qt/qml/Quellmont/assets/devices/" + (known ? p : "unknown") + ".png"
    }

    implicitWidth: 560
    implicitHeight: 68
    height: 68

    Rectangle {
        anchors.fill: parent
        radius: 8
        color: Theme.surface
        antialiasing: true
    }
    RowLayout {
        anchors.fill: parent
        anchors.leftMargin: 16
        anchors.rightMargin: 8
        spacing: 14

        Image {
            objectName: "icon"
            Layout.preferredWidth: 44
            Layout.preferredHeight: 44
            Layout.minimumWidth: 44
            Layout.maximumWidth: 44
            Layout.alignment: Qt.AlignVCenter
            source: row.badge(row.platform)
            sourceSize.width: 88
            sourceSize.height: 88
            fillMode: Image.PreserveAspectFit
            smooth: true
            mipmap: true
            Accessible.role: Accessible.Graphic
        }
        ColumnLayout {
            Layout.alignment: Qt.AlignVCenter
            Layout.minimumWidth: 0
            Layout.preferredWidth: Math.ceil(Math.max(nameLine.implicitWidth, detail.implicitWidth))
            spacing: 3
            RowLayout {
                id: nameLine
                Layout.fillWidth: true
                spacing: 8
                FracText {
                    objectName: "name"
                    Layout.fillWidth: true
                    Layout.minimumWidth: 0
                    // Layouts round widths down; a whole pixel more keeps a
                    // name that fits from being elided.
                    Layout.maximumWidth: Math.ceil(implicitWidth)
                    text: row.field("name")
                    pixels: 14.5
                    font.weight: 600
                    color: Theme.text
                    elide: Text.ElideRight
                    maximumLineCount: 1
                    Accessible.role: Accessible.StaticText
                    Accessible.name: text
                }
                // The linter of Qt 6.4 does not see this file's ids inside inline components.
                // qmllint disable unqualified
                Loader {
                    objectName: "marker"
                    active: row.isCurrent
                    visible: active
                    Layout.minimumWidth: implicitWidth
                    Layout.alignment: Qt.AlignVCenter
                    sourceComponent: FracText {
                        text: row.current_label
                        pixels: 11.5
                        font.weight: 700
                        color: Theme.accent
                        Accessible.role: Accessible.StaticText
                        Accessible.name: text
                    }
                }
                // qmllint enable unqualified
                Item { Layout.fillWidth: true }
            }
            // A detail line longer than the row (a narrow card, a long
            // address, the Czech wording) goes on in a second line, which
            // the row's height holds, rather than losing the date.
            Text {
                id: detail
                objectName: "detail"
                Layout.fillWidth: true
                Layout.minimumWidth: 0
                text: row.field("detail")
                textFormat: Text.PlainText
                font.pixelSize: 12
                color: Theme.textDim
                wrapMode: Text.Wrap
                elide: Text.ElideRight
                maximumLineCount: 2
                Accessible.role: Accessible.StaticText
                Accessible.name: text
            }
        }
        Item {
            Layout.fillWidth: true
            Layout.preferredWidth: 0
        }
        // The linter of Qt 6.4 does not see this file's ids inside inline components.
        // qmllint disable unqualified
        Loader {
            objectName: "remove"
            active: row.removable
            visible: active
            Layout.preferredWidth: 42
            Layout.preferredHeight: 42
            Layout.alignment: Qt.AlignVCenter
            sourceComponent: Rectangle {
                radius: 21
                color: hover.containsMouse ? Theme.hoverButton : Theme.clear
                antialiasing: true
                Behavior on color { ColorAnimation { duration: 100; easing.type: Easing.Linear } }
                Text {
                    anchors.centerIn: parent
                    text: "×"
                    textFormat: Text.PlainText
                    font.pixelSize: 20
                    color: Theme.text
                }
                MouseArea {
                    id: hover
                    anchors.fill: parent
                    hoverEnabled: true
                    onClicked: row.remove(row.field("id"))
                }
            }
        }
        // qmllint enable unqualified
    }
}

// The loading and error overlay: a spinner or a warning sign over the
// status line, and "Try again"/"Back" after a failure. It absorbs the
// pointer; movement over it is still reported so the cursor comes back.
// The buttons take the keyboard focus only by Tab: until then the keys
// stay with the page.
import QtQuick
import Quellmont

Rectangle {
    id: overlay
    signal pointer_moved(Item source, real x, real y)

    color: "#E6000000"
    // Where the sign, the message and the buttons end, for what must show
    // beside them (the page's notices).
    readonly property real content_bottom: content.y + content.height
    MouseArea {
        id: absorb_area
        anchors.fill: parent
        hoverEnabled: true
        acceptedButtons: Qt.AllButtons
        onPositionChanged: mouse => overlay.pointer_moved(absorb_area, mouse.x, mouse.y)
    }
    Column {
        id: content
        anchors.verticalCenter: parent.verticalCenter
        width: parent.width
        spacing: 22
        Loader {
            objectName: "overlay_spinner"
            active: !Root.player_error
            visible: active
            x: (parent.width - 56) / 2
            width: 56
            height: active ? 56 : 0
            sourceComponent: QmSpinner {}
        }
        Loader {
            objectName: "overlay_warning"
            active: Root.player_error
            visible: active
            width: parent.width
            height: active ? implicitHeight : 0
            sourceComponent: Text {
                text: "⚠"
                horizontalAlignment: Text.AlignHCenter
                font.pixelSize: 34
                color: "#FF5C5C"
            }
        }
        // Within the page's side margins, wrapped: the cause of a failure is
        // often longer than a line and is worth reading whole.
        FracText {
            objectName: "overlay_status"
            x: 26
            width: parent.width - 52
            text: Root.player_status
            wrapMode: Text.Wrap
            horizontalAlignment: Text.AlignHCenter
            verticalAlignment: Text.AlignVCenter
            pixels: 14.5
            font.weight: 600
            color: Root.player_error ? "#FF5C5C" : Theme.textDim
            Accessible.role: Accessible.StaticText
            Accessible.name: text
        }
        Loader {
            objectName: "overlay_buttons"
            active: Root.player_error
            visible: active
            anchors.horizontalCenter: parent.horizontalCenter
            height: active ? 44 : 0
            sourceComponent: Row {
                spacing: 12
                height: 44
                Rectangle {
                    id: retry_button
                    objectName: "retry_button"
                    width: retry_text.implicitWidth + 48
                    height: 44
                    radius: 8
                    color: retry_area.containsMouse ? "#FF1E1E" : Theme.accent
                    Behavior on color { ColorAnimation { duration: 120; easing.type: Easing.Linear } }
                    // Tab reaches the two buttons (and only them, in turn);
                    // Enter presses the one focused, every other key goes on
                    // to the page.
                    activeFocusOnTab: true
                    KeyNavigation.tab: back_button
                    KeyNavigation.backtab: back_button
                    Keys.onReturnPressed: Root.retry_playback()
                    Keys.onEnterPressed: Root.retry_playback()
                    Accessible.role: Accessible.Button
                    Accessible.name: I18n.try_again
                    Accessible.onPressAction: Root.retry_playback()
                    Text {
                        id: retry_text
                        anchors.centerIn: parent
                        text: I18n.try_again
                        font.pixelSize: 15
                        font.weight: 600
                        color: Theme.text
                    }
                    MouseArea {
                        id: retry_area
                        anchors.fill: parent
                        hoverEnabled: true
                        cursorShape: Qt.PointingHandCursor
                        onPositionChanged: mouse => overlay.pointer_moved(retry_area, mouse.x, mouse.y)
                        onClicked: Root.retry_playback()
                    }
                    FocusBorder { objectName: "retry_focus"; corner: 8 }
                }
                Rectangle {
                    id: back_button
                    objectName: "overlay_back_button"
                    width: back_text.implicitWidth + 48
                    height: 44
                    radius: 8
                    color: back_area.containsMouse ? "#14FFFFFF" : "transparent"
                    border.width: 1
                    border.color: "#3A3F4C"
                    Behavior on color { ColorAnimation { duration: 120; easing.type: Easing.Linear } }
                    activeFocusOnTab: true
                    KeyNavigation.tab: retry_button
                    KeyNavigation.backtab: retry_button
                    Keys.onReturnPressed: Root.back()
                    Keys.onEnterPressed: Root.back()
                    Accessible.role: Accessible.Button
                    Accessible.name: I18n.back
                    Accessible.onPressAction: Root.back()
                    Text {
                        id: back_text
                        anchors.centerIn: parent
                        text: I18n.back
                        font.pixelSize: 15
                        font.weight: 600
                        color: Theme.text
                    }
                    MouseArea {
                        id: back_area
                        anchors.fill: parent
                        hoverEnabled: true
                        cursorShape: Qt.PointingHandCursor
                        onPositionChanged: mouse => overlay.pointer_moved(back_area, mouse.x, mouse.y)
                        onClicked: Root.back()
                    }
                    FocusBorder { objectName: "back_focus"; corner: 8 }
                }
            }
        }
    }
}

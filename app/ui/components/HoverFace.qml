// The hover design of the poster card and the genre tile: a face at 96 % of
// its slot that grows to the full slot under the pointer, from its centre,
// with a red border and a soft shadow. Children go onto the face, back to
// front; they are positioned on the face and clip their own rounded corners.
import QtQuick
import Quellmont

Item {
    id: slot
    property bool over: false
    readonly property real radius: 10
    readonly property alias face: face
    default property alias content: face.data

    ShadowBox {
        objectName: "shadow"
        x: face.x - inset
        y: face.y - inset
        width: face.width + 2 * inset
        height: face.height + 2 * inset
        inset: 40
        radius: slot.radius
        color: Theme.shadow
        // At rest the face covers the shadow; no texture for idle cards.
        visible: blur > 0
        blur: slot.over ? 26 : 0
        Behavior on blur { NumberAnimation { duration: 120; easing.type: Easing.Linear } }
    }
    Item {
        id: face
        objectName: "face"
        width: slot.over ? slot.width : 0.96 * slot.width
        height: slot.over ? slot.height : 0.96 * slot.height
        x: (slot.width - width) / 2
        y: (slot.height - height) / 2
        Behavior on width { NumberAnimation { duration: 120; easing.type: Easing.BezierSpline; easing.bezierCurve: Theme.emphasized } }
        Behavior on height { NumberAnimation { duration: 120; easing.type: Easing.BezierSpline; easing.bezierCurve: Theme.emphasized } }
    }
    // Drawn over the content: the same pixels as a border inside a clip that
    // follows the border width.
    Rectangle {
        objectName: "border"
        x: face.x
        y: face.y
        width: face.width
        height: face.height
        radius: slot.radius
        color: Theme.clear
        border.color: Theme.accent
        border.width: slot.over ? 2 : 0
        visible: border.width > 0
        antialiasing: true
        Behavior on border.width { NumberAnimation { duration: 120; easing.type: Easing.BezierSpline; easing.bezierCurve: Theme.emphasized } }
    }
}

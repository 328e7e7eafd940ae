// The title's backdrop behind the page: the picture fades in once when this
// element is created, under a shade that is there from the first frame.
import QtQuick
import Quellmont

Item {
    id: backdrop
    clip: true

    Item {
        id: picture_layer
        objectName: "backdrop_picture_layer"
        anchors.fill: parent
        NumberAnimation on opacity {
            from: 0
            to: 1
            duration: 700
            easing.type: Easing.BezierSpline
            easing.bezierCurve: Theme.emphasized
        }
        Picture {
            objectName: "backdrop_picture"
            anchors.fill: parent
            cover: true
            smooth: true
            image: Root.detail_backdrop
            Accessible.role: Accessible.Graphic
        }
    }
    Rectangle {
        objectName: "backdrop_shade"
        anchors.fill: parent
        gradient: Gradient {
            GradientStop { position: 0.0; color: "#A60B0B0F" }
            GradientStop { position: 0.42; color: "#CC0B0B0F" }
            GradientStop { position: 0.78; color: "#EE0B0B0F" }
            GradientStop { position: 1.0; color: "#FF0B0B0F" }
        }
    }
}

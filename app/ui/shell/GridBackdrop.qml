// The large picture behind the movies, shows and My List grids: two slots
// that cross-fade, under a scrim that darkens to the background at the bottom.
import QtQuick
import Quellmont

Item {
    id: backdrop
    clip: true

    component Layer: Picture {
        property bool shown: false
        anchors.fill: parent
        cover: true
        opacity: shown ? 1 : 0
        Behavior on opacity {
            NumberAnimation { duration: 1100; easing.type: Easing.BezierSpline; easing.bezierCurve: [0.2, 0, 0, 1, 1, 1] }
        }
    }

    Layer {
        objectName: "layer_a"
        image: Root.grid_backdrop_a
        shown: Root.grid_backdrop_active === 0 && Root.grid_backdrop_has_a
    }
    Layer {
        objectName: "layer_b"
        image: Root.grid_backdrop_b
        shown: Root.grid_backdrop_active === 1 && Root.grid_backdrop_has_b
    }
    Rectangle {
        anchors.fill: parent
        gradient: Gradient {
            GradientStop { position: 0.0; color: "#B80B0B0F" }
            GradientStop { position: 0.45; color: "#D90B0B0F" }
            GradientStop { position: 0.8; color: "#F20B0B0F" }
            GradientStop { position: 1.0; color: "#FF0B0B0F" }
        }
    }
}

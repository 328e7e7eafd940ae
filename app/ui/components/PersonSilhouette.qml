// The placeholder figure for a person without a portrait: head and
// shoulders in two slate greys on a dark ground, male or female by `female`,
// drawn in a 100-unit design box scaled to `size` and cut to the round frame
// it sits in.
import QtQuick
import Quellmont

Item {
    id: figure
    objectName: "person_silhouette"
    property real size: 92
    property bool female: false
    width: size
    height: size

    Rectangle {
        objectName: "silhouette_ground"
        anchors.fill: parent
        radius: figure.size / 2
        antialiasing: true
        color: "#2A2D35"
    }
    component Layer: PathIcon {
        anchors.fill: parent
        view_size: 100
        round_clip: true
    }
    Loader {
        objectName: "silhouette_male"
        anchors.fill: parent
        active: !figure.female
        sourceComponent: Component {
            Item {
                Layer {
                    objectName: "male_head"
                    color: "#5E6474"
                    path: "M34 40Q34 33.3726 38.6863 28.6863Q43.3726 24 50 24Q56.6274 24 61.3137 28.6863Q66 33.3726 66 40Q66 46.6274 61.3137 51.3137Q56.6274 56 50 56Q43.3726 56 38.6863 51.3137Q34 46.6274 34 40Z"
                }
                Layer {
                    objectName: "male_hair"
                    color: "#4C515E"
                    path: "M33.6 39C33.6 27 40.5 21 50 21C59.5 21 66.4 27 66.4 39C63 33.5 57.5 31 50 31C42.5 31 37 33.5 33.6 39Z"
                }
                Layer {
                    objectName: "male_shoulders"
                    color: "#5E6474"
                    path: "M16 100C16 78 30 62 50 62C70 62 84 78 84 100Z"
                }
            }
        }
    }
    Loader {
        objectName: "silhouette_female"
        anchors.fill: parent
        active: figure.female
        sourceComponent: Component {
            Item {
                Layer {
                    objectName: "female_hair"
                    color: "#4C515E"
                    path: "M30 42C30 24 39 17 50 17C61 17 70 24 70 42C70 55 73 63 77 69C70 72 62 72 56 70L44 70C38 72 30 72 23 69C27 63 30 55 30 42Z"
                }
                Layer {
                    objectName: "female_face"
                    color: "#5E6474"
                    path: "M50 56C41.5 56 35 48.5 35 40C35 34 38 30 43 28C47 31 56 32 64 33C65 35 65 37.5 65 40C65 48.5 58.5 56 50 56Z"
                }
                Layer {
                    objectName: "female_shoulders"
                    color: "#5E6474"
                    path: "M15 100C17 80 30 66 50 66C70 66 83 80 85 100Z"
                }
            }
        }
    }
}

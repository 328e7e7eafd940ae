import QtQuick

// Fixed colours at fixed places, so the grabbed frame can be checked by pixel.
Rectangle {
    width: 320
    height: 200
    color: "#0B0B0F"

    Rectangle {
        objectName: "accent"
        x: 20; y: 20
        width: 120; height: 80
        color: "#E50914"
    }

    Rectangle {
        x: 180; y: 20
        width: 120; height: 80
        color: "#2040C0"
        // Keeps the scene changing so frames keep coming while a test needs them.
        RotationAnimation on rotation { from: 0; to: 0.0001; duration: 500; loops: Animation.Infinite }
    }

    Text {
        x: 20; y: 120
        text: "Quellmont"
        color: "#F5F6F8"
        font.pixelSize: 40
        font.weight: 800
    }
}

// The palette and the motion curves of the markup: every colour a component
// draws comes from here. Colours are Qt's "#AARRGGBB" (alpha first) where
// they are translucent.
pragma Singleton
import QtQuick

QtObject {
    // The screen's logical density in dots per inch (96 when unknown), read
    // once here: an attached Screen per text is a connection each to the
    // screen, and a long list of rows took minutes to tear down with them.
    readonly property real logicalDpi: {
        const screens = Qt.application.screens
        const d = screens.length > 0 ? screens[0].logicalPixelDensity : 0
        return d > 0 ? d * 25.4 : 96
    }
    readonly property color background: "#0B0B0F"
    readonly property color topBar: "#101218"
    readonly property color surface: "#1F222B"
    readonly property color accent: "#E50914"
    readonly property color text: "#F5F6F8"
    readonly property color textDim: "#9AA0AB"
    readonly property color rule: "#2A2E39"
    readonly property color gradientEnd: "#0D0E13"
    readonly property color black: "#000000"
    readonly property color clear: "#00000000"

    // Translucent white: hovered rows and active icon buttons, hovered
    // buttons, the volume track, the busy ring, the genre watermark.
    readonly property color hoverRow: "#14FFFFFF"
    readonly property color hoverButton: "#24FFFFFF"
    readonly property color volumeTrack: "#2EFFFFFF"
    readonly property color ring: "#1FFFFFFF"
    readonly property color watermark: "#12FFFFFF"

    // Shadows and the dark ends of the bottom scrims.
    readonly property color shadow: "#CC000000"
    readonly property color posterScrim: "#F0000000"
    readonly property color genreScrim: "#E0000000"

    // cubic-bezier(0.2, 0, 0, 1) and the ease-out cubic-bezier(0, 0, 0.58, 1).
    readonly property var emphasized: [0.2, 0, 0, 1, 1, 1]
    readonly property var easeOut: [0, 0, 0.58, 1, 1, 1]
}

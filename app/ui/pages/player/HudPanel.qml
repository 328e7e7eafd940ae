// The debug heads-up lines: one monospace row per line, coloured by its
// tone; the panel takes its widest row's width and is capped by the page.
import QtQuick
import Quellmont

Rectangle {
    id: hud
    objectName: "hud_panel"
    property real max_width: 0
    property real max_height: 0
    // Tones 0..7; anything else draws nothing.
    readonly property var palette: ["#FFFFFF", "#9CDCFE", "#B5E8A8", "#F0D98C", "#D7B4F3", "#A0A0A0", "#FF8A7A", "#707070"]
    property real natural_w: 0
    // Consolas where installed, else a monospace stand-in.
    readonly property string mono: {
        const families = Qt.fontFamilies()
        for (let i = 0; i < families.length; ++i)
            if (families[i] === "Consolas") return "Consolas"
        return "DejaVu Sans Mono"
    }

    width: Math.max(0, Math.min(natural_w + 28, max_width))
    height: Math.max(0, Math.min(hud_rows.implicitHeight + 20, max_height))
    radius: 8
    color: "#C8000000"
    border.width: 1
    border.color: "#1AFFFFFF"
    clip: true

    function measure() {
        let w = 0
        for (let i = 0; i < hud_rows.children.length; ++i) {
            const c = hud_rows.children[i]
            if (c.natural !== undefined) w = Math.max(w, c.natural)
        }
        natural_w = w
    }

    Column {
        id: hud_rows
        x: 14
        y: 10
        spacing: 2
        // The linter of Qt 6.4 does not see this file's ids inside delegates and loaded components.
        // qmllint disable unqualified
        Repeater {
            model: Root.debug_lines
            FracText {
                required property var model
                objectName: "hud_line"
                readonly property int tone_value: model.tone
                readonly property real natural: implicitWidth
                onNaturalChanged: hud.measure()
                Component.onDestruction: Qt.callLater(hud.measure)
                width: Math.max(0, hud.width - 28)
                text: model.text
                elide: Text.ElideRight
                pixels: 12.5
                font.family: hud.mono
                font.weight: tone_value === 0 ? 700 : 400
                color: tone_value >= 0 && tone_value <= 7 ? hud.palette[tone_value] : "transparent"
            }
        }
        // qmllint enable unqualified
    }
}

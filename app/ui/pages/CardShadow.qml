// A soft black shadow around a card of the sign-in pages (corner radius 16,
// blur 48, 80 % at the edge): rings one step wide whose opacity falls off
// like a Gaussian blur of the card's edge. The card, drawn over it, hides the
// inside.
import QtQuick

Item {
    id: shadow
    readonly property real step: 2
    readonly property real sigma: 24
    // Opacity of each ring, innermost first, out to 2.5 sigma.
    readonly property var alphas: {
        const out = []
        for (let d = step / 2; d < 2.5 * sigma; d += step) {
            // erfc by Abramowitz and Stegun 7.1.26.
            const x = d / sigma / Math.SQRT2
            const t = 1 / (1 + 0.3275911 * x)
            const erfc = t * (0.254829592 + t * (-0.284496736 + t * (1.421413741
                         + t * (-1.453152027 + t * 1.061405429)))) * Math.exp(-x * x)
            out.push(0.8 * 0.5 * erfc)
        }
        return out
    }

    Repeater {
        model: shadow.alphas
        Rectangle {
            required property int index
            required property real modelData
            anchors.fill: parent
            anchors.margins: -2 * (index + 1)
            radius: 16 + 2 * (index + 1)
            color: "transparent"
            border.width: 2
            border.color: Qt.rgba(0, 0, 0, modelData)
        }
    }
}

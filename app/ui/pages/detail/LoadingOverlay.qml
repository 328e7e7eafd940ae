// The loading overlay of the detail and person pages: a dark layer over the
// whole window with a spinner in its middle. It takes no input, so the page
// under it keeps its clicks and keys.
import QtQuick
import Quellmont

Rectangle {
    id: overlay
    objectName: "loading_overlay"
    color: "#CC0B0B0F"

    QmSpinner {
        objectName: "loading_spinner"
        x: (overlay.width - 56) / 2
        y: (overlay.height - 56) / 2
    }
}

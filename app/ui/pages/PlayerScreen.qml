// Player page (a placeholder until its owner builds the page).
import QtQuick
import Quellmont

Item {
    objectName: "player_screen"

    // The video picture, letterboxed under everything else of the page.
    VideoSurface {
        objectName: "video_surface"
        anchors.fill: parent
        frame: Root.video_frame
    }
}

// A sideways-scrolling row of the detail page (cast, posters, season chips):
// a clipped horizontal strip with an arrow over each end while there is
// more that way. `scroll_x` is 0 at the start and negative towards the end;
// vertical wheel turns go on to the page.
import QtQuick
import Quellmont

// The loaders' components read this file's ids.
// qmllint disable unqualified

Item {
    id: strip_row
    property real content_width: 0
    property real arrow_size: 38
    property real glyph_size: 20
    property real step: 500
    // The page's vertical scroller, for the wheel turns the row passes on.
    property Flickable page: null
    default property alias strip_content: strip.flickableData
    readonly property real scroll_x: -strip.contentX
    readonly property alias strip: strip
    readonly property bool sliding: slide.running

    function scroll_to(target) {
        slide.stop()
        slide.from = strip.contentX
        slide.to = -target
        slide.start()
    }

    Flickable {
        id: strip
        objectName: "row_strip"
        anchors.fill: parent
        clip: true
        contentWidth: Math.max(strip_row.content_width, width)
        contentHeight: height
        flickableDirection: Flickable.HorizontalFlick
        boundsBehavior: Flickable.StopAtBounds
        interactive: strip_row.content_width > width
        WheelHandler {
            target: null
            onWheel: (event) => {
                const dx = event.angleDelta.x
                const dy = event.angleDelta.y
                if (Math.abs(dx) > Math.abs(dy)) {
                    if (strip_row.content_width > strip_row.width)
                        strip.contentX = Math.max(0, Math.min(strip_row.content_width - strip_row.width, strip.contentX - dx))
                } else if (strip_row.page) {
                    const f = strip_row.page
                    f.contentY = Math.max(0, Math.min(f.contentHeight - f.height, f.contentY - dy))
                }
            }
        }
    }
    NumberAnimation {
        id: slide
        target: strip
        property: "contentX"
        duration: 250
        easing.type: Easing.BezierSpline
        easing.bezierCurve: Theme.easeOut
    }
    Loader {
        objectName: "arrow_left"
        active: strip_row.content_width > strip_row.width && strip_row.scroll_x < 0
        x: 0
        y: (strip_row.height - strip_row.arrow_size) / 2
        sourceComponent: Component {
            RowArrow { row: strip_row; d: strip_row.arrow_size; glyph_size: strip_row.glyph_size; step: strip_row.step }
        }
    }
    Loader {
        objectName: "arrow_right"
        active: strip_row.content_width > strip_row.width && strip_row.scroll_x > strip_row.width - strip_row.content_width
        x: strip_row.width - strip_row.arrow_size
        y: (strip_row.height - strip_row.arrow_size) / 2
        sourceComponent: Component {
            RowArrow { row: strip_row; at_end: true; d: strip_row.arrow_size; glyph_size: strip_row.glyph_size; step: strip_row.step }
        }
    }
}

// The poster grid of the movies, shows, My List and search tabs in a scroll
// area, asking for the next page with `key` whenever less than 900 px of
// cards remain below the visible region. Which pages exist is the handler's
// business: every successful check asks, and the handler drops what it
// cannot use.
import QtQuick
import QtQuick.Controls
import Quellmont

ScrollView {
    id: view
    objectName: "paged_grid"
    // Grid key passed to load_more, the window list of CatalogItem rows,
    // the gap above the first row, and whether hovers reach the window.
    property string key: ""
    property var items: null
    property real top_offset: 20
    property bool forward_hovers: true

    readonly property Flickable flick: view.contentItem as Flickable
    readonly property alias grid: posters
    // The page's layout gives the view its width after the view is made:
    // until then the grid has no width (not its own 1320: every card would
    // be built there and again at the real width) and nothing is asked for.
    readonly property bool sized: view.width > 0
    implicitWidth: 0

    contentWidth: Math.max(view.availableWidth, posters.width)
    contentHeight: Math.max(view.availableHeight, Math.max(0, posters.implicitHeight) + view.top_offset)

    // V - Y > H - 900 with Y = -contentY; false on NaN either side.
    function maybe_load_more() {
        const f = view.flick
        // A grid its Loader let go (deleted later) may still see a pending
        // check: the grid shown now is another one.
        if (!f || view.parent === null || !view.sized) return
        const left = f.height + f.contentY
        const right = f.contentHeight - 900
        if (left > right) Root.load_more(view.key)
    }

    // The last value each watcher saw. A check runs once the change has
    // settled (after the bindings it sets off), once per value that ended up
    // different.
    QtObject {
        id: seen
        property real v: NaN
        property real h: NaN
        property real y: NaN
    }
    function differs(a, b) { return a !== b && !(isNaN(a) && isNaN(b)) }
    function watch_v() {
        if (!view.flick || !view.differs(view.flick.height, seen.v)) return
        seen.v = view.flick.height
        view.maybe_load_more()
    }
    function watch_h() {
        if (!view.flick || !view.differs(view.flick.contentHeight, seen.h)) return
        seen.h = view.flick.contentHeight
        view.maybe_load_more()
    }
    function watch_y() {
        if (!view.flick || !view.differs(view.flick.contentY, seen.y)) return
        seen.y = view.flick.contentY
        view.maybe_load_more()
    }

    PosterGrid {
        id: posters
        objectName: "poster_grid"
        x: 0
        y: view.top_offset
        width: view.width
        // The view's height, not its contentHeight: that follows this height
        // back through the scroll area, a binding loop.
        height: Math.max(posters.implicitHeight, view.availableHeight - view.top_offset)
        items: view.items
        // In steps, so the cards' bindings follow a scroll now and then only.
        shown_top: view.flick ? Math.floor((view.flick.contentY - view.top_offset) / 400) * 400 : 0
        shown_height: Math.max(400, view.height)
        shown_step: 400
        onClicked: (id, kind) => Root.card_clicked(id, kind)
        onHovered: (path) => { if (view.forward_hovers) GridHover.hovered(view, path) }
    }
    Connections {
        target: view.flick
        function onHeightChanged() { Qt.callLater(view.watch_v) } // qmllint disable type
        function onContentHeightChanged() { Qt.callLater(view.watch_h) } // qmllint disable type
        function onContentYChanged() { Qt.callLater(view.watch_y) } // qmllint disable type
    }
    Component.onCompleted: {
        if (view.flick) {
            seen.v = view.flick.height
            seen.h = view.flick.contentHeight
            seen.y = view.flick.contentY
        }
        view.maybe_load_more()
    }
}

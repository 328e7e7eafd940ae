// The movies grid: asks for the next page while the visible bottom is within
// 900 px of the end of the content; the handler absorbs repeated asks.
import QtQuick
import QtQuick.Controls
import Quellmont

ScrollView {
    id: view
    objectName: "movie_grid_view"
    contentWidth: Math.max(view.availableWidth, grid.width)
    contentHeight: Math.max(view.availableHeight, grid.implicitHeight + 20)

    readonly property Flickable flick: view.contentItem as Flickable

    function maybe_load_more() {
        const f = view.flick
        if (!f) return
        const bottom = f.height + f.contentY  // content coordinates of the visible bottom
        if (bottom > f.contentHeight - 900) Root.load_more("movies")
    }

    PosterGrid {
        id: grid
        x: 0
        y: 20
        width: Math.max(view.width, 50)
        height: Math.max(grid.implicitHeight, view.contentHeight - 20)
        items: Root.movie_items
        onClicked: (id, kind) => Root.card_clicked(id, kind)
        onHovered: (path) => GridHover.hovered(view, path)
    }
    Connections {
        target: view.flick
        function onContentYChanged() { view.maybe_load_more() }
        function onHeightChanged() { view.maybe_load_more() }
        function onContentHeightChanged() { view.maybe_load_more() }
    }
    Component.onCompleted: maybe_load_more()
}

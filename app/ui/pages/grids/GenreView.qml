// A tab's genres as tiles in a scroll area; a tile reports its row through
// `choose`, and the page records the genre and asks for its grid.
import QtQuick
import QtQuick.Controls
import Quellmont

ScrollView {
    id: view
    objectName: "genre_view"
    // A list model of GenreItem rows.
    property var items: null
    signal choose(var genre)

    contentWidth: Math.max(view.availableWidth, grid.width)
    contentHeight: Math.max(view.availableHeight, grid.implicitHeight + 20)

    GenreGrid {
        id: grid
        objectName: "genre_grid"
        x: 0
        y: 20
        width: view.width
        height: Math.max(grid.implicitHeight, view.contentHeight - 20)
        items: view.items
        onClicked: (genre) => view.choose(genre)
    }
}

// The movie genres as tiles; a tile opens that genre's grid.
import QtQuick
import QtQuick.Controls
import Quellmont

ScrollView {
    id: view
    objectName: "genre_view"
    contentWidth: Math.max(view.availableWidth, grid.width)
    contentHeight: Math.max(view.availableHeight, grid.implicitHeight + 20)

    GenreGrid {
        id: grid
        x: 0
        y: 20
        width: view.width
        height: Math.max(grid.implicitHeight, view.contentHeight - 20)
        items: Root.movie_genres
        onClicked: (genre) => {
            Root.movie_genre_id = genre.id
            Root.movie_genre_name = genre.name
            Root.load_grid("movies", "genre:" + genre.id)
        }
    }
}

// A model of GenreItem rows as a responsive grid of 16:9 genre tiles: as many
// columns as 236-wide tiles fit between the 48 px margins (at least 2).
// Reports the chosen row.
import QtQuick
import Quellmont

Item {
    id: grid
    // A list model of GenreItem rows (or a JS array of such objects).
    property var items: null
    signal clicked(var genre)

    readonly property int columns: GridMath.columns(width, 96, 14, 250)
    readonly property real tile_width: GridMath.cell_width(width, 96, 14, columns)
    readonly property int rows: GridMath.rows(entries.count, columns)
    readonly property alias row_count: grid.rows

    implicitWidth: 1320
    implicitHeight: GridMath.height(rows, 0.5625 * tile_width, 14, 24)

    function itemAt(i) { entries.revision; return entries.at(i) }

    ModelRows {
        id: entries
        model: grid.items
    }
    // The linter of Qt 6.4 does not see this file's ids inside delegates.
    // qmllint disable unqualified
    Column {
        x: 48
        spacing: 14
        bottomPadding: 24
        Repeater {
            objectName: "rows"
            model: Math.max(0, grid.rows)
            Row {
                id: line
                required property int index
                spacing: 14
                width: Math.max(0, grid.width - 96)
                Repeater {
                    model: Math.max(0, grid.columns)
                    Item {
                        id: cell
                        required property int index
                        readonly property int at: line.index * grid.columns + index
                        width: grid.tile_width
                        height: 0.5625 * grid.tile_width
                        Loader {
                            active: cell.at < entries.count
                            anchors.fill: parent
                            sourceComponent: GenreTile {
                                objectName: "tile_" + cell.at
                                item: grid.itemAt(cell.at)
                                onClicked: grid.clicked(entries.at(cell.at))
                            }
                        }
                    }
                }
            }
        }
    }
    // qmllint enable unqualified
}

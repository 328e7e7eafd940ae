// A model of CatalogItem rows as a responsive grid of poster cards: as many
// columns as 156-wide cards fit (at least 2), cards stretched to fill the
// row, 2:3 posters. Reports a card's click with the title's id and kind, a
// pointer entry with its picture path; paging is the page's business.
import QtQuick
import Quellmont

Item {
    id: grid
    // A list model of CatalogItem rows (or a JS array of such objects).
    property var items: null
    property real side_padding: 48
    // The part of the grid on screen, in its own coordinates, where its user
    // knows it: cards more than a row away from it draw nothing, and the
    // list keeps pictures for a screen either side. A user that moves
    // shown_top in steps sets shown_step: what is on screen may reach that
    // much further down. By default all cards draw.
    property real shown_top: 0
    property real shown_height: 1e9
    property real shown_step: 0
    signal clicked(int id, string kind)
    signal hovered(string path)

    // No width yet (its user sizes it later): no columns, so no card is
    // built at a width the grid never shows.
    readonly property int columns: width > 0 ? GridMath.columns(width, 2 * side_padding, 14, 170) : 0
    readonly property real card_width: GridMath.cell_width(width, 2 * side_padding, 14, columns)
    readonly property int rows: GridMath.rows(entries.count, columns)
    readonly property alias row_count: grid.rows

    implicitWidth: 1320
    implicitHeight: GridMath.height(rows, 1.5 * card_width, 14, 24)

    function itemAt(i) { entries.revision; return entries.at(i) }

    // The rows near what is shown (a screen either side), told to the list
    // so that cards far from them can let their pictures go (only where the
    // page says what is on screen).
    readonly property real row_pitch: 1.5 * card_width + 14
    readonly property bool tells_shown: shown_height < 1e8 && row_pitch > 0 && columns > 0
    readonly property int first_near_row: tells_shown ? Math.max(0, Math.floor((shown_top - shown_height) / row_pitch)) : 0
    readonly property int last_near_row: tells_shown ? Math.max(0, Math.floor((shown_top + 2 * shown_height) / row_pitch)) : 0

    ModelRows {
        id: entries
        model: grid.items
        shown_first: grid.first_near_row * grid.columns
        shown_count: grid.tells_shown ? (grid.last_near_row - grid.first_near_row + 1) * grid.columns : -1
    }
    // The linter of Qt 6.4 does not see this file's ids inside delegates.
    // qmllint disable unqualified
    Column {
        x: grid.side_padding
        spacing: 14
        bottomPadding: 24
        Repeater {
            objectName: "rows"
            // Rows added by a page leave the cards already built alone.
            model: RowCount { count: grid.rows }
            Row {
                id: line
                required property int index
                readonly property real row_top: index * (1.5 * grid.card_width + 14)
                // Textures only for what is on screen and a row either side.
                readonly property bool near: row_top + 1.5 * grid.card_width >= grid.shown_top - grid.row_pitch
                                             && row_top <= grid.shown_top + grid.shown_height + grid.shown_step + grid.row_pitch
                spacing: 14
                Repeater {
                    model: Math.max(0, grid.columns)
                    Item {
                        id: cell
                        required property int index
                        readonly property int at: line.index * grid.columns + index
                        width: grid.card_width
                        height: 1.5 * grid.card_width
                        Loader {
                            active: cell.at < entries.count
                            anchors.fill: parent
                            sourceComponent: PosterCard {
                                objectName: "card_" + cell.at
                                item: grid.itemAt(cell.at)
                                inView: line.near
                                onClicked: {
                                    const it = entries.at(cell.at)
                                    grid.clicked(it.id !== undefined ? it.id : 0, it.kind !== undefined ? it.kind : "")
                                }
                                onHovered: {
                                    const it = entries.at(cell.at)
                                    grid.hovered(it.path !== undefined ? it.path : "")
                                }
                            }
                        }
                    }
                }
            }
        }
    }
    // qmllint enable unqualified
}

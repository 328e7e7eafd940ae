// The grid that took the last hover. When that grid goes (its tab, its
// category, a failed load or the page takes it away) the window is told, so
// that the backdrop it chose goes with it.
pragma Singleton
import QtQuick
import Quellmont

QtObject {
    // Set back to null by the engine when that grid is destroyed.
    property Item grid: null

    function hovered(from: Item, path: string) {
        grid = from
        Root.card_hovered(path)
    }
    onGridChanged: if (grid === null) Root.grid_hover_gone()
}

// The selected season's episodes, one 104 px row every 108 px. Reports which
// row slots the visible part of the page reaches (`episodes_in_view`): once
// on creation, then whenever the first or the last one changes.
import QtQuick
import Quellmont

// The loaders' components read this file's ids.
// qmllint disable unqualified

Item {
    id: list
    objectName: "episode_list"
    // The page's scroll offset (0 at the top, negative down), its visible
    // height, and this list's top edge in the scrolled content.
    property real scroll_y: 0
    property real visible_height: 0
    property real top_edge: 0
    readonly property int count: rows.count
    readonly property int first: slot(-scroll_y - top_edge)
    readonly property int last: slot(visible_height - scroll_y - top_edge)
    property int seen_first: -1
    property int seen_last: -1
    height: count > 0 ? 108 * count - 4 : 0

    // Floor in double precision, then at least 0, saturated to i32.
    function slot(offset) {
        const k = Math.floor(offset / 108)
        if (isNaN(k) || k <= 0) return 0
        return k >= 2147483647 ? 2147483647 : k
    }
    function report() {
        if (list.first !== list.seen_first) {
            list.seen_first = list.first
            Root.episodes_in_view(list.first, list.last)
        }
        if (list.last !== list.seen_last) {
            list.seen_last = list.last
            Root.episodes_in_view(list.first, list.last)
        }
    }
    // Compared after the changes of this turn have settled, so a value that
    // moves and comes back asks for nothing.
    onFirstChanged: Qt.callLater(list.report) // qmllint disable type
    onLastChanged: Qt.callLater(list.report) // qmllint disable type
    // Once on creation, with the values the list was created with.
    function report_created() { Root.episodes_in_view(list.first, list.last) }
    Component.onCompleted: {
        seen_first = first
        seen_last = last
        Qt.callLater(list.report_created) // qmllint disable type
    }

    Repeater {
        id: rows
        model: Root.episodes
        delegate: EpisodeRow {
            required property int index
            x: 0
            y: 108 * index
            width: list.width
        }
    }
}

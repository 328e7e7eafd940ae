// The selected season's episodes, one 104 px row every 108 px. Reports which
// row slots the visible part of the page reaches (`episodes_in_view`): once
// on creation, then whenever the first or the last one changes.
// The list keeps the height of all its rows, but a season may hold thousands:
// only the rows in the page's visible part, and a few around it, exist. A
// non-interactive view covers that part and follows it; the page scrolls.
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

    // The visible part of the list, in its own coordinates.
    readonly property real view_top: clamp_to_list(-scroll_y - top_edge)
    readonly property real view_bottom: Math.max(view_top, clamp_to_list(visible_height - scroll_y - top_edge))
    function clamp_to_list(y) {
        if (isNaN(y) || y <= 0) return 0
        return Math.min(y, list.height)
    }
    // Row k sits at 108 k in the list: the view's content starts where the
    // view does. Kept imperatively, as the view moves its content itself when
    // the model is reset.
    function follow() {
        const y = rows.originY + list.view_top
        if (rows.contentY !== y) rows.contentY = y
    }
    onView_topChanged: list.follow()

    ListView {
        id: rows
        objectName: "episode_rows"
        x: 0
        y: list.view_top
        width: list.width
        height: list.view_bottom - list.view_top
        interactive: false
        spacing: 4
        cacheBuffer: 3 * 108
        currentIndex: -1
        highlightFollowsCurrentItem: false
        model: Root.episodes
        onContentYChanged: list.follow()
        onOriginYChanged: list.follow()
        onCountChanged: list.follow()
        Component.onCompleted: list.follow()
        delegate: EpisodeRow {
            required property int index
            width: list.width
        }
    }
}

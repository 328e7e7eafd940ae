import QtQuick
import QtQuick.Window
import QtTest
import Quellmont

// The poster and genre grids: their arithmetic, the cards they create and
// the rows their callbacks report.
TestCase {
    id: tc
    name: "Grids"
    when: windowShown
    width: 1400
    height: 900

    // Input reaches items of a window of their own, not the test's view.
    Component { id: hostWindow; Window { width: 1500; height: 900; visible: true } }
    property var host: null
    function init() {
        host = createTemporaryObject(hostWindow, tc)
        waitForRendering(host.contentItem)
    }
    function make(component, props) { return createTemporaryObject(component, host.contentItem, props || {}) }

    Component { id: posterGrid; PosterGrid {} }
    Component { id: genreGrid; GenreGrid {} }
    Component { id: listModel; ListModel {} }
    SignalSpy { id: spy }

    function findNamed(item, name) {
        if (!item) return null
        if (item.objectName === name) return item
        const kids = item.children || []
        for (let i = 0; i < kids.length; ++i) {
            const hit = findNamed(kids[i], name)
            if (hit) return hit
        }
        return null
    }
    function titles(n) {
        const m = createTemporaryObject(listModel, tc)
        for (let i = 0; i < n; ++i)
            m.append({ id: 100 + i, kind: i % 2 ? "tv" : "movie", path: "/p" + i + ".jpg",
                       title: "Title " + i, has_poster: false })
        return m
    }
    function fuzzy(actual, expected, what) {
        verify(Math.abs(actual - expected) < 0.001, what + ": " + actual + " != " + expected)
    }

    function test_poster_arithmetic_data() {
        return [
            { tag: "1920", width: 1920, padding: 48, columns: 10, card: 169.8 },
            { tag: "1320", width: 1320, padding: 48, columns: 7, card: 162.857142857 },
            { tag: "1280", width: 1280, padding: 48, columns: 7, card: 157.142857143 },
            { tag: "1450", width: 1450, padding: 48, columns: 8, card: 157 },
            { tag: "800", width: 800, padding: 48, columns: 4, card: 165.5 },
            { tag: "300", width: 300, padding: 48, columns: 2, card: 95 },
            { tag: "no padding", width: 1320, padding: 0, columns: 7, card: 176.571428571 },
            // Nothing to divide: still 2 columns, cards never negative.
            { tag: "zero", width: 0, padding: 48, columns: 2, card: 0 },
            { tag: "negative", width: -400, padding: 48, columns: 2, card: 0 },
            { tag: "not a number", width: NaN, padding: 48, columns: 0, card: 0 },
        ]
    }
    function test_poster_arithmetic(d) {
        const cols = GridMath.columns(d.width, 2 * d.padding, 14, 170)
        compare(cols, d.columns)
        fuzzy(GridMath.cell_width(d.width, 2 * d.padding, 14, cols), d.card, "card width")
        compare(GridMath.rows(15, cols), cols > 0 ? Math.ceil(15 / cols) : 0)
    }

    function test_genre_arithmetic_data() {
        return [
            { tag: "1920", width: 1920, columns: 7, tile: 248.571428571 },
            { tag: "1320", width: 1320, columns: 4, tile: 295.5 },
            { tag: "1280", width: 1280, columns: 4, tile: 285.5 },
            { tag: "800", width: 800, columns: 2, tile: 345 },
            { tag: "581", width: 581, columns: 2, tile: 235.5 },
        ]
    }
    function test_genre_arithmetic(d) {
        const g = make(genreGrid, { width: d.width })
        compare(g.columns, d.columns)
        fuzzy(g.tile_width, d.tile, "tile width")
    }

    function test_rows_and_height() {
        compare(GridMath.rows(0, 7), 0)
        compare(GridMath.rows(1, 7), 1)
        compare(GridMath.rows(15, 7), 3)
        compare(GridMath.rows(5, 0), 0)
        compare(GridMath.height(0, 244, 14, 24), 24)
        compare(GridMath.height(2, 100, 14, 24), 238)
    }

    function test_grid_places_cards_by_row_and_column() {
        const g = make(posterGrid, { width: 1320, items: titles(8) })
        compare(g.columns, 7)
        compare(g.rows, 2)
        compare(g.row_count, 2)
        fuzzy(g.implicitHeight, 2 * 1.5 * g.card_width + 14 + 24, "height")
        const first = findNamed(g, "card_0"), eighth = findNamed(g, "card_7")
        verify(first && eighth)
        compare(findNamed(g, "card_8"), null)
        // The 8th card opens the second row at the left, under the first.
        const p0 = first.mapToItem(g, 0, 0), p7 = eighth.mapToItem(g, 0, 0)
        fuzzy(p0.x, 48, "first x")
        fuzzy(p7.x, 48, "second row x")
        fuzzy(p7.y, 1.5 * g.card_width + 14, "second row y")
        fuzzy(findNamed(g, "card_6").mapToItem(g, 0, 0).x + g.card_width, 1320 - 48, "right edge")
        compare(eighth.item.title, "Title 7")
    }

    function test_empty_grid_asks_for_its_bottom_padding() {
        const g = make(posterGrid, { width: 1320, items: titles(0) })
        compare(g.rows, 0)
        compare(g.implicitHeight, 24)
        const none = make(posterGrid)
        compare(none.width, 1320)
        compare(none.rows, 0)
    }

    function test_click_and_hover_report_the_row_under_the_card() {
        const g = make(posterGrid, { width: 1320, items: titles(12) })
        spy.target = g
        spy.signalName = "clicked"
        spy.clear()
        const card = findNamed(g, "card_9")
        verify(card)
        mouseClick(card)
        compare(spy.count, 1)
        compare(spy.signalArguments[0][0], 109)
        compare(spy.signalArguments[0][1], "tv")
        spy.signalName = "hovered"
        spy.clear()
        mouseMove(findNamed(g, "card_2"), 20, 20)
        compare(spy.count, 1)
        compare(spy.signalArguments[0][0], "/p2.jpg")
    }

    function test_resizing_reflows_in_model_order() {
        const g = make(posterGrid, { width: 1280, items: titles(9) })
        compare(g.columns, 7)
        g.width = 1450
        compare(g.columns, 8)
        compare(g.rows, 2)
        const c8 = findNamed(g, "card_8")
        compare(c8.item.title, "Title 8")
        fuzzy(c8.mapToItem(g, 0, 0).x, 48, "wrapped card x")
    }

    function test_model_changes_follow() {
        const m = titles(7)
        const g = make(posterGrid, { width: 1320, items: m })
        compare(g.rows, 1)
        m.append({ id: 7, kind: "movie", path: "", title: "Added", has_poster: false })
        compare(g.rows, 2)
        verify(findNamed(g, "card_7"))
        m.setProperty(0, "title", "Renamed")
        compare(findNamed(g, "card_0").item.title, "Renamed")
        m.clear()
        compare(g.rows, 0)
        compare(findNamed(g, "card_0"), null)
    }

    Component {
        id: cardRow
        Row {
            property alias cards: repeater
            Repeater {
                id: repeater
                model: Root.movie_items
                PosterCard { width: 50; height: 75; item: model }
            }
        }
    }

    function test_card_reads_a_delegate_model() {
        Probe.set_movie_titles(["First", "Second"])
        const row = make(cardRow)
        compare(row.cards.count, 2)
        compare(row.cards.itemAt(1).title, "Second")
        compare(row.cards.itemAt(1).hasPoster, false)
        Probe.set_movie_titles([])
    }

    function test_window_row_model() {
        Probe.set_movie_titles(["A", "B", "C"])
        const g = make(posterGrid, { width: 800, items: Root.movie_items })
        compare(g.columns, 4)
        compare(g.rows, 1)
        compare(findNamed(g, "card_2").item.title, "C")
        Probe.set_movie_titles([])
        compare(g.rows, 0)
    }

    function test_genre_grid_reports_the_whole_row() {
        const genres = [
            { id: 28, name: "Action", color: "#C0392B" },
            { id: 35, name: "Comedy", color: "#F1C40F" },
            { id: 18, name: "Drama", color: "#8E44AD" },
            { id: 99, name: "Documentary", color: "#16A085" },
            { id: 10, name: "Family", color: "#2980B9" },
        ]
        const g = make(genreGrid, { width: 1320, items: genres })
        compare(g.rows, 2)
        fuzzy(g.implicitHeight, 2 * 0.5625 * 295.5 + 14 + 24, "height")
        spy.signalName = "clicked"
        spy.target = g
        spy.clear()
        mouseClick(findNamed(g, "tile_4"))
        compare(spy.count, 1)
        const row = spy.signalArguments[0][0]
        compare(row.id, 10)
        compare(row.name, "Family")
        compare(row.color, "#2980B9")
        const empty = make(genreGrid, { width: 1320, items: [] })
        compare(empty.rows, 0)
        compare(empty.implicitHeight, 24)
    }
}

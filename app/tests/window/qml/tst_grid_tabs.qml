import QtQuick
import QtQuick.Window
import QtTest
import Quellmont

// The shows, My List and search tabs and their paged grid: when the grid asks
// for the next page, what each page shows for its window properties, the
// chips, the genre tiles and breadcrumb, and the search field's edits.
TestCase {
    id: tc
    name: "GridTabs"
    when: windowShown
    width: 1400
    height: 900

    // Input reaches items of a window of their own, not the test's view.
    Component { id: hostWindow; Window { width: 1500; height: 900; visible: true } }
    property var host: null
    property real minimum: 0

    Component { id: sizedGrid; PagedPosterGrid { grid.implicitHeight: tc.minimum } }
    Component { id: showsGrid; PagedPosterGrid { key: "shows"; items: Root.show_items } }
    Component { id: showsPage; ShowsPage { width: 1280; height: 700 } }
    Component { id: moviesPage; MoviesPage { width: 1280; height: 700 } }
    Component { id: mylistPage; MyListPage { width: 1280; height: 700 } }
    Component { id: searchPage; SearchPage { width: 1280; height: 700 } }
    Component { id: clipSource; TextInput { x: 1400; y: 800; width: 80; height: 20 } }

    function init() {
        Root.movie_category = "trendings"
        Root.movie_genre_id = 0
        Root.movie_loading = false
        Root.movie_message = ""
        Root.show_category = "trendings"
        Root.show_genre_id = 0
        Root.show_genre_name = ""
        Root.show_loading = false
        Root.show_message = ""
        Root.anime_enabled = false
        Root.mylist_loading = false
        Root.mylist_message = ""
        Root.search_loading = false
        Root.search_message = ""
        Root.search_query = ""
        Root.search_title = "Top Searches"
        I18n.lang = "en"
        Probe.set_numbered_cards("movies", 0)
        Probe.set_numbered_cards("shows", 0)
        Probe.set_numbered_cards("mylist", 0)
        Probe.set_numbered_cards("search", 0)
        Probe.set_show_genres([])
        Probe.handle_grids()
        host = createTemporaryObject(hostWindow, tc)
        waitForRendering(host.contentItem)
        Probe.clear()
    }
    function make(component, props) { return createTemporaryObject(component, host.contentItem, props || {}) }
    // Lets the deferred paging checks and the layouts run.
    function settle() { wait(30) }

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
    function calls(prefix) { return Probe.calls.filter((c) => c.startsWith(prefix)) }
    // Every call but the paging asks of a grid too short to fill its view.
    function others() { return Probe.calls.filter((c) => !c.startsWith("load_more(")) }
    function colour(item, want) { return Qt.colorEqual(item.color, want) }
    function xIn(item, page) { return item.mapToItem(page, 0, 0).x }
    function yIn(item, page) { return item.mapToItem(page, 0, 0).y }
    function shownSlots(page, names) {
        return names.filter((n) => { const l = findNamed(page, n); return l !== null && l.visible && l.item !== null })
    }

    // --- the paged grid ----------------------------------------------------

    // A 1280 x 700 grid: the check succeeds once less than 900 px of content
    // remain below the visible region, never at exactly 900.
    function test_paging_threshold_data() {
        return [
            { tag: "shows, long", key: "shows", offset: 20, minimum: 2000, content: 2020, at_creation: 0, edge: 420 },
            { tag: "search, long", key: "search", offset: 14, minimum: 2000, content: 2014, at_creation: 0, edge: 414 },
            { tag: "mylist, shorter than the view", key: "mylist", offset: 20, minimum: 400, content: 700, at_creation: 1, edge: -1 },
            { tag: "no rows at all", key: "shows", offset: 20, minimum: -24, content: 700, at_creation: 1, edge: -1 },
        ]
    }
    function test_paging_threshold(d) {
        tc.minimum = d.minimum
        const g = make(sizedGrid, { key: d.key, top_offset: d.offset, width: 1280, height: 700 })
        settle()
        const asked = "load_more(" + d.key + ")"
        compare(g.flick.contentHeight, d.content)
        compare(g.grid.y, d.offset)
        compare(calls(asked).length, d.at_creation)
        if (d.edge < 0)
            return
        g.flick.contentY = d.edge
        settle()
        compare(calls(asked).length, 0, "exactly 900 px left")
        g.flick.contentY = d.edge + 1
        settle()
        compare(calls(asked).length, 1)
        g.flick.contentY = d.edge - 200  // back up: the test fails there
        settle()
        compare(calls(asked).length, 1)
        g.flick.contentY = d.edge + 60  // every scroll step past the edge asks again
        settle()
        compare(calls(asked).length, 2)
    }

    function test_a_short_list_asks_after_every_append() {
        // Two rows of seven leave the view unfilled; a third row grows the content.
        Probe.set_numbered_cards("shows", 14)
        const g = make(showsGrid, { width: 1280, height: 700 })
        settle()
        compare(g.flick.contentHeight, 700)
        compare(calls("load_more").length, 1)
        const more = []
        for (let i = 0; i < 7; ++i)
            more.push({ id: 90 + i, title: "More" })
        Probe.set_cards("shows", more, true)
        settle()
        compare(g.grid.rows, 3)
        verify(g.flick.contentHeight > 700)
        compare(calls("load_more"), ["load_more(shows)", "load_more(shows)"])
    }

    function test_a_resize_at_the_end_asks_at_most_three_times() {
        Probe.set_numbered_cards("shows", 120)
        const g = make(showsGrid, { width: 1280, height: 700 })
        settle()
        compare(calls("load_more").length, 0)
        g.flick.contentY = g.flick.contentHeight - 700
        settle()
        compare(calls("load_more").length, 1)
        Probe.clear()
        // Wider and taller: more columns, less content, more view.
        g.width = 1600
        g.height = 800
        settle()
        const n = calls("load_more").length
        verify(n >= 1 && n <= 3, n + " calls")
    }

    function test_clicks_pass_through_and_hovers_only_where_forwarded_data() {
        return [
            { tag: "shows", forward: true, hovers: ["card_hovered(/p3.jpg)"] },
            { tag: "search", forward: false, hovers: [] },
        ]
    }
    function test_clicks_pass_through_and_hovers_only_where_forwarded(d) {
        Probe.set_numbered_cards("shows", 30)
        const g = make(showsGrid, { width: 1280, height: 700, forward_hovers: d.forward })
        settle()
        mouseMove(findNamed(g, "card_2"), 30, 30)
        mouseClick(findNamed(g, "card_2"))
        compare(calls("card_"), d.hovers.concat(["card_clicked(3,show)"]))
    }

    // --- the shows tab -----------------------------------------------------

    function test_chips_pack_from_48_with_and_without_anime_data() {
        return [
            { tag: "without anime", anime: false,
              keys: ["trendings", "news", "newepisodes", "release", "czech", "genres"] },
            { tag: "with anime", anime: true,
              keys: ["trendings", "news", "anime", "newepisodes", "release", "czech", "genres"] },
        ]
    }
    function test_chips_pack_from_48_with_and_without_anime(d) {
        Root.anime_enabled = d.anime
        const p = make(showsPage)
        settle()
        let x = 48
        for (const key of d.keys) {
            const chip = findNamed(p, "chip_" + key)
            verify(chip && chip.visible, key)
            compare(xIn(chip, p), x, key)
            compare(yIn(chip, p), 0, key)
            compare(chip.height, 40)
            compare(chip.width, chip.implicitWidth)
            x += chip.width + 6
        }
        compare(findNamed(p, "chip_anime") !== null, d.anime)
        const divider = findNamed(p, "category_divider")
        compare(yIn(divider, p), 51)
        compare(divider.width, 1280)
        verify(colour(divider, "#2a2e39"))
    }

    // What sits under the category bar, and which chip is selected, for each
    // combination of the window's properties.
    function test_shows_state_table_data() {
        return [
            { tag: "a category's grid", category: "news", genre: 0, loading: false, message: "",
              selected: "news", shown: ["show_grid"] },
            { tag: "loading beats a message", category: "news", genre: 0, loading: true, message: "Failed",
              selected: "news", shown: ["show_spinner"] },
            { tag: "a message", category: "czech", genre: 0, loading: false, message: "Nothing here yet",
              selected: "czech", shown: ["show_message"] },
            { tag: "the picker hides spinner and message", category: "genres", genre: 0, loading: true,
              message: "x", selected: "genres", shown: ["show_genres"] },
            { tag: "a genre's grid", category: "genres", genre: 12, loading: false, message: "",
              selected: "genres", shown: ["show_breadcrumb", "show_grid"] },
            { tag: "a negative genre counts as picked", category: "genres", genre: -3, loading: true, message: "",
              selected: "genres", shown: ["show_breadcrumb", "show_spinner"] },
            { tag: "anime without its chip", category: "anime", genre: 0, loading: false, message: "",
              selected: "", shown: ["show_grid"] },
            { tag: "no such category, a genre set", category: "bogus", genre: 5, loading: false, message: "Oops",
              selected: "", shown: ["show_message"] },
        ]
    }
    function test_shows_state_table(d) {
        Root.show_category = d.category
        Root.show_genre_id = d.genre
        Root.show_loading = d.loading
        Root.show_message = d.message
        const p = make(showsPage)
        settle()
        compare(shownSlots(p, ["show_breadcrumb", "show_genres", "show_spinner", "show_message", "show_grid"]), d.shown)
        for (const key of ["trendings", "news", "newepisodes", "release", "czech", "genres"])
            compare(findNamed(p, "chip_" + key).selected, key === d.selected, key)
        // The one stretching element takes the rest of the page.
        const last = findNamed(p, d.shown[d.shown.length - 1])
        compare(last.y, d.shown.length > 1 ? 52 + 44 : 52)
        compare(last.y + last.height, 700)
        compare(others(), [])
    }

    function test_chip_clicks_write_the_category_before_asking() {
        Root.anime_enabled = true
        Probe.set_show_genres([{ id: 16, name: "Animation" }])
        const p = make(showsPage)
        settle()
        mouseClick(findNamed(p, "chip_news"))
        mouseClick(findNamed(p, "chip_news"))  // the selected chip asks again
        mouseClick(findNamed(p, "chip_anime"))
        Root.show_genre_id = 16
        mouseClick(findNamed(p, "chip_genres"))
        compare(others(), ["load_grid(shows,news) shows=news/0/", "load_grid(shows,news) shows=news/0/",
                           "load_grid(shows,anime) shows=anime/0/"])
        compare(Root.show_category, "genres")
        compare(Root.show_genre_id, 0)
        verify(findNamed(p, "show_genres").item)
    }

    function test_genre_tile_records_the_genre_then_asks_once_data() {
        return [
            { tag: "negative id", id: -3, name: "Drama", category: "genre:-3" },
            { tag: "i32 max", id: 2147483647, name: "Max", category: "genre:2147483647" },
            { tag: "markup in the name", id: 7, name: "<b>Crime</b> &amp;", category: "genre:7" },
        ]
    }
    function test_genre_tile_records_the_genre_then_asks_once(d) {
        Root.show_category = "genres"
        Probe.set_show_genres([{ id: d.id, name: d.name }, { id: 99, name: "Other" }])
        const p = make(showsPage)
        settle()
        const view = findNamed(p, "genre_view")
        verify(view)
        compare(yIn(view, p), 52)
        compare(view.height, 700 - 52)
        // Two tiles fit: the content is exactly the view's height.
        compare(view.contentHeight, 700 - 52)
        mouseClick(findNamed(view, "tile_0"))
        settle()
        // The handler saw the id and name already written.
        compare(others(), ["load_grid(shows," + d.category + ") shows=genres/" + d.id + "/" + d.name])
        compare(findNamed(p, "genre_view"), null)
        const title = findNamed(p, "genre_title")
        compare(title.text, d.name)
        compare(title.textFormat, Text.PlainText)
    }

    function test_genre_view_scrolls_when_the_tiles_do_not_fit() {
        const many = []
        for (let i = 0; i < 40; ++i)
            many.push({ id: i + 1, name: "Genre " + i })
        Probe.set_show_genres(many)
        Root.show_category = "genres"
        const p = make(showsPage)
        settle()
        const view = findNamed(p, "genre_view")
        const grid = findNamed(view, "genre_grid")
        compare(view.contentHeight, grid.implicitHeight + 20)
        compare(grid.y, 20)
        compare(grid.width, 1280)
        Probe.set_show_genres([])
        settle()
        compare(view.contentHeight, 700 - 52)
    }

    function test_breadcrumb_geometry_hover_and_back_link() {
        Root.show_category = "genres"
        Root.show_genre_id = 35
        Root.show_genre_name = "Comedy"
        const p = make(showsPage)
        settle()
        const link = findNamed(p, "back_link"), label = findNamed(p, "back_label")
        const dot = findNamed(p, "separator"), name = findNamed(p, "genre_title")
        compare(label.text, "\u2039  All genres")
        compare(yIn(link, p), 52)
        compare(link.height, 44)
        compare(xIn(link, p), 48)
        verify(Math.abs(link.width - (label.implicitWidth + 8)) < 1, link.width)
        compare(label.x, (link.width - label.width) / 2)
        compare(label.y, (44 - label.height) / 2)
        compare(label.font.pixelSize, 14)
        compare(label.font.weight, 600)
        // The layout puts them on whole pixels.
        verify(Math.abs(xIn(dot, p) - (48 + link.width + 10)) < 1, xIn(dot, p))
        verify(Math.abs(xIn(name, p) - (xIn(dot, p) + dot.width + 10)) < 1, xIn(name, p))
        compare(name.font.weight, 700)
        verify(colour(dot, "#3a3f4c"))
        verify(colour(label, "#9aa0ab"))
        mouseMove(link, 5, 5)
        tryVerify(() => colour(label, "#f5f6f8"))
        mouseMove(p, 600, 400)
        tryVerify(() => colour(label, "#9aa0ab"))

        // Czech relabels the chips and the link; "Anime" and the dot stay.
        Root.anime_enabled = true
        I18n.lang = "cs"
        compare(label.text, "\u2039  Všechny žánry")
        compare(findNamed(p, "chip_trendings").text, "Trendy")
        compare(findNamed(p, "chip_genres").text, "Žánry")
        compare(findNamed(p, "chip_anime").text, "Anime")
        compare(dot.text, "\u00B7")

        mouseClick(link)
        compare(Root.show_genre_id, 0)
        compare(Root.show_category, "genres")
        compare(Root.show_genre_name, "Comedy")
        compare(others(), [])
        verify(findNamed(p, "genre_view"))
        compare(findNamed(p, "back_link"), null)
    }

    function test_breadcrumb_names_stay_plain_and_inside() {
        Root.show_category = "genres"
        Root.show_genre_id = 1
        Root.show_genre_name = "\u05D3\u05E8\u05DE\u05D4 " + "W".repeat(300)
        const p = make(showsPage)
        settle()
        const name = findNamed(p, "genre_title")
        verify(name.truncated)
        verify(xIn(name, p) + name.width <= 1280)
        Root.show_genre_name = ""
        settle()
        // Only the link and the dot are left.
        compare(name.width, 0)
    }

    // A category, a genre or a search fills and empties the grids of every
    // tab, in a window that changes size: no binding loop on the way.
    function test_grids_fill_and_empty_without_a_binding_loop_data() {
        return [
            { tag: "movies", list: "movies", page: moviesPage, grid: "movie_grid_view", loading: "movie_loading" },
            { tag: "shows", list: "shows", page: showsPage, grid: "paged_grid", loading: "show_loading" },
            { tag: "search", list: "search", page: searchPage, grid: "paged_grid", loading: "search_loading" },
        ]
    }
    function test_grids_fill_and_empty_without_a_binding_loop(d) {
        failOnWarning(/Binding loop detected/)
        Probe.set_numbered_cards(d.list, 200)
        const p = make(d.page)
        settle()
        verify(findNamed(p, d.grid) !== null)
        for (const n of [3, 0, 120, 14, 200]) {
            // As a chip does: the spinner, then the grid made again.
            Root[d.loading] = true
            settle()
            Probe.set_numbered_cards(d.list, n)
            Root[d.loading] = false
            settle()
        }
        for (const size of [[900, 400], [1500, 880], [1280, 700]]) {
            p.width = size[0]
            p.height = size[1]
            settle()
        }
        const g = findNamed(p, d.grid)
        verify(g.flick.contentHeight >= g.flick.height)
        compare(g.grid.row_count, Math.ceil(200 / g.grid.columns))
    }

    function test_a_recreated_grid_starts_at_the_top() {
        Probe.set_numbered_cards("shows", 200)
        const p = make(showsPage)
        settle()
        let g = findNamed(p, "paged_grid")
        g.flick.contentY = 1500
        settle()
        Probe.clear()
        Root.show_loading = true
        settle()
        Root.show_loading = false
        settle()
        g = findNamed(p, "paged_grid")
        compare(g.flick.contentY, 0)
        compare(g.grid.row_count, Math.ceil(200 / g.grid.columns))
        compare(calls("load_more"), [])
    }

    // Rows appended (the grid's check is pending) and, in the same turn, a
    // chip: the handler shows the spinner at once. The grid going away asks
    // for nothing, and the new one asks once it is there.
    function test_a_grid_replaced_with_a_check_pending_asks_nothing() {
        Probe.set_numbered_cards("shows", 14)
        const p = make(showsPage)
        settle()
        Probe.clear()
        const more = []
        for (let i = 0; i < 7; ++i)
            more.push({ id: 90 + i, title: "More" })
        Probe.set_cards("shows", more, true)
        Root.show_category = "release"
        Root.show_loading = true
        settle()
        compare(calls("load_more"), [])
        Probe.set_numbered_cards("shows", 14)
        Root.show_loading = false
        settle()
        verify(calls("load_more").length >= 1)
    }

    // --- My List and search: spinner, message or grid ----------------------

    function test_lower_part_data() {
        return [
            { tag: "mylist spinner beats message", page: "mylist", loading: true, message: "Oops", shown: "spinner" },
            { tag: "mylist message", page: "mylist", loading: false, message: " ", shown: "message" },
            { tag: "mylist empty grid", page: "mylist", loading: false, message: "", shown: "grid" },
            { tag: "search spinner beats message", page: "search", loading: true, message: "No results", shown: "spinner" },
            { tag: "search message", page: "search", loading: false, message: "No results", shown: "message" },
            { tag: "search grid", page: "search", loading: false, message: "", shown: "grid" },
        ]
    }
    function test_lower_part(d) {
        Root[d.page + "_loading"] = d.loading
        Root[d.page + "_message"] = d.message
        const p = make(d.page === "mylist" ? mylistPage : searchPage)
        settle()
        const names = ["spinner", "message", "grid"].map((s) => d.page + "_" + s)
        compare(shownSlots(p, names), [d.page + "_" + d.shown])
        const slot = findNamed(p, d.page + "_" + d.shown)
        compare(slot.y + slot.height, 700)
        compare(slot.y, d.page === "mylist" ? 0 : 72 + findNamed(p, "search_heading").implicitHeight + 14)
        if (d.shown === "spinner") {
            const s = findNamed(slot, "spinner")
            compare(s.width, 56)
            compare(s.x, (1280 - 56) / 2)
            compare(s.y, (slot.height - 56) / 2)
        }
        if (d.shown === "grid") {
            // Nothing fills the view: every check asks (the layout's first
            // sizes included), and only for this grid.
            verify(calls("load_more").length >= 1)
            compare(Probe.calls.filter((c) => c !== "load_more(" + d.page + ")"), [])
        } else {
            compare(Probe.calls, [])
        }
    }

    function test_a_long_message_wraps_on_my_list_only() {
        const text = "Empty so far \u2014 add titles with \u201C\uFF0B My List\u201D in the detail"
        Root.mylist_message = text
        // A page too low for it: the slot is the wrapped text's height.
        const p = make(mylistPage, { width: 300, height: 10 })
        settle()
        const line = findNamed(p, "grid_message")
        const slot = findNamed(p, "mylist_message")
        verify(line.lineCount > 1, line.lineCount + " lines")
        compare(slot.height, line.implicitHeight)
        const lines = line.lineCount, tall = slot.height
        p.width = 150
        settle()
        // The relayout may take more than a settle on a loaded machine.
        tryVerify(() => line.lineCount > lines, 60000)
        tryVerify(() => slot.height > tall && slot.height === line.implicitHeight, 60000,
                  slot.height + " vs " + line.implicitHeight)
        compare(line.textFormat, Text.PlainText)

        Root.search_message = text + " <b>and</b> &amp; more"
        const s = make(searchPage, { width: 300 })
        settle()
        const one = findNamed(s, "grid_message")
        compare(one.lineCount, 1)
        compare(one.text, Root.search_message)
        compare(one.elide, Text.ElideNone)
        verify(one.contentWidth > 300)
    }

    function test_my_list_grid_forwards_hovers() {
        Probe.set_cards("mylist", [{ id: 5, kind: "movie", path: "/m5.jpg", title: "<b>Five</b>" },
                                   { id: 5, kind: "show", path: "/s5.jpg", title: "Five" }])
        const p = make(mylistPage)
        settle()
        Probe.clear()
        const card = findNamed(p, "card_1")
        mouseMove(card, 20, 20)
        mouseClick(card)
        // The pointer enters a card before it clicks it.
        mouseMove(findNamed(p, "card_0"), 20, 20)
        mouseClick(findNamed(p, "card_0"))
        compare(calls("card_"), ["card_hovered(/s5.jpg)", "card_clicked(5,show)", "card_hovered(/m5.jpg)",
                                 "card_clicked(5,movie)"])
        compare(findNamed(findNamed(p, "card_0"), "title").text, "<b>Five</b>")
    }

    function test_ten_thousand_rows_draw_only_near_the_view() {
        Probe.set_numbered_cards("search", 10000)
        const p = make(searchPage)
        settle()
        const g = findNamed(p, "paged_grid")
        const drawn = (i) => {
            const face = findNamed(findNamed(g, "card_" + i), "placeholder").item
            return face !== null && face.visible
        }
        verify(drawn(0))
        verify(!drawn(9999))
        g.flick.contentY = g.flick.contentHeight - g.flick.height
        settle()
        verify(drawn(9999))
        verify(!drawn(0))
        verify(calls("load_more").length >= 1)
        compare(others(), [])
    }

    // --- the search field ----------------------------------------------------

    function openSearch() {
        host.requestActivate()
        tryVerify(() => host.active)
        const p = make(searchPage)
        settle()
        return p
    }

    function test_search_field_geometry_and_focus() {
        const p = openSearch()
        const holder = findNamed(p, "field_holder"), box = findNamed(p, "field_box")
        const input = findNamed(p, "search_input"), heading = findNamed(p, "search_heading")
        compare([holder.x, holder.y, holder.width, holder.height], [48, 20, 520, 44])
        compare([input.x, input.y, input.width, input.height], [14, 0, 492, 44])
        compare(box.radius, 8)
        verify(colour(box, "#1f222b"))
        compare(yIn(heading, p), 72 + 10)
        compare(xIn(heading, p), 48)
        compare(heading.font.pixelSize, 20)
        compare(heading.font.weight, 700)
        compare(heading.text, "Top Searches")
        // Focused on creation; the border follows the focus.
        verify(input.activeFocus)
        tryVerify(() => Qt.colorEqual(box.border.color, "#e50914"))
        const other = make(clipSource)
        other.forceActiveFocus()
        tryVerify(() => Qt.colorEqual(box.border.color, "#2a2e39"))
        input.forceActiveFocus()
        tryVerify(() => Qt.colorEqual(box.border.color, "#e50914"))
        compare(others(), [])
    }

    function test_typing_enter_and_program_changes() {
        const p = openSearch()
        const input = findNamed(p, "search_input"), placeholder = findNamed(p, "search_placeholder")
        verify(placeholder.visible)
        compare(placeholder.text, "Search movies or shows\u2026")
        keyClick("a")
        keyClick("b")
        keyClick("c")
        compare(Root.search_query, "abc")
        keyClick(Qt.Key_Return)
        keyClick(Qt.Key_Return)
        for (let i = 0; i < 3; ++i)
            keyClick(Qt.Key_Backspace)
        verify(placeholder.visible)
        keyClick(Qt.Key_Enter)
        keyClick(" ")
        verify(!placeholder.visible)
        compare(others(), ["do_search(a)", "do_search(ab)", "do_search(abc)", "do_search(abc)", "do_search(abc)",
                              "do_search(ab)", "do_search(a)", "do_search()", "do_search()", "do_search( )"])
        Probe.clear()
        // Changes that are not the user's ask nothing.
        Root.search_query = "from the program"
        compare(input.text, "from the program")
        verify(!placeholder.visible)
        I18n.lang = "cs"
        Root.search_query = ""
        compare(placeholder.text, "Hledat filmy nebo seriály\u2026")
        compare(others(), [])
    }

    function test_a_paste_is_one_edit_with_the_text_unchanged_data() {
        return [
            { tag: "word", text: "abc" },
            { tag: "url characters", text: "%/?#&=+" },
            { tag: "spaces kept", text: "  two  words " },
            { tag: "emoji and right-to-left", text: "\uD83C\uDFAC \u05E9\u05DC\u05D5\u05DD" },
            { tag: "500 characters", text: "q".repeat(500) },
        ]
    }
    function test_a_paste_is_one_edit_with_the_text_unchanged(d) {
        const p = openSearch()
        const source = make(clipSource)
        source.text = d.text
        source.selectAll()
        source.copy()
        findNamed(p, "search_input").forceActiveFocus()
        Probe.clear()
        keyClick(Qt.Key_V, Qt.ControlModifier)
        compare(others(), ["do_search(" + d.text + ")"])
        compare(Root.search_query, d.text)
    }

    function test_leaving_and_coming_back_keeps_the_text_and_focus() {
        let p = openSearch()
        keyClick("x")
        keyClick("y")
        Root.search_title = "Search Results"
        p.destroy()
        settle()
        Probe.clear()
        p = make(searchPage)
        settle()
        const input = findNamed(p, "search_input")
        compare(input.text, "xy")
        verify(input.activeFocus)
        compare(findNamed(p, "search_heading").text, "Search Results")
        compare(others(), [])
    }
}

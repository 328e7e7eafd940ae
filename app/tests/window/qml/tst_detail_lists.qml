import QtQuick
import QtQuick.Window
import QtTest
import Quellmont

// The detail page's lower sections (rows with arrows, cast, posters, season
// chips, episodes) and the person page.
TestCase {
    id: tc
    name: "DetailLists"
    when: windowShown

    Component { id: appComponent; AppWindow {} }
    Component { id: hostWindow; Window { width: 1200; height: 400; visible: true } }
    Component { id: rowComponent; DetailRow { height: 172; Item { width: 10; height: 10 } } }
    Component { id: chipsRowComponent; DetailRow { height: 42; arrow_size: 34; glyph_size: 18; step: 400 } }
    Component { id: listComponent; EpisodeList {} }
    Component { id: figureComponent; PersonSilhouette {} }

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
    function findAll(item, name, out) {
        if (!item) return out
        if (item.objectName === name) out.push(item)
        const kids = item.children || []
        for (let i = 0; i < kids.length; ++i) findAll(kids[i], name, out)
        return out
    }
    function named(w, name) { return findNamed(w.contentItem, name) }
    function present(w, name) { const l = named(w, name); return l !== null && l.item !== null }
    function at(w, item) { return item.mapToItem(w.contentItem, 0, 0) }
    function fuzzy(actual, expected, what) {
        verify(Math.abs(actual - expected) < 0.01, what + ": " + actual + " != " + expected)
    }
    function calls(prefix) { return Probe.calls.filter(c => c.startsWith(prefix)) }
    // The episode rows that exist, in index order.
    function episodeRows(list) {
        return findAll(list, "episode_row", []).filter(r => r.parent !== null).sort((a, b) => a.index - b.index)
    }

    function openWindow(screen, width, height) {
        const w = createTemporaryObject(appComponent, tc)
        w.width = width || 1280
        w.height = height || 720
        w.visible = true
        waitForRendering(w.contentItem)
        Root.screen = screen
        tryVerify(() => named(w, screen + "_screen") !== null)
        waitForRendering(w.contentItem)
        return w
    }
    function rowOn(component, width, content) {
        const host = createTemporaryObject(hostWindow, tc)
        waitForRendering(host.contentItem)
        return createTemporaryObject(component, host.contentItem, { width: width, content_width: content })
    }
    function clickArrow(row, right) {
        const l = findNamed(row, right ? "arrow_right" : "arrow_left")
        verify(l && l.item, (right ? "right" : "left") + " arrow present")
        mouseClick(l.item)
    }
    function settleRow(row) {
        tryVerify(() => !row.sliding, 3000)
    }
    // A drag in small steps, as a hand makes it.
    function drag(item, x, y, dx) {
        mousePress(item, x, y)
        for (let i = 1; i <= 12; ++i) mouseMove(item, x + dx * i / 12, y, 16)
        mouseRelease(item, x + dx, y)
        tryVerify(() => true)
    }
    function cast(n) {
        const rows = []
        for (let i = 0; i < n; ++i) rows.push({ id: 10 + i, name: "Person " + i, role: "Role " + i })
        return rows
    }

    function init() {
        Root.screen = "catalog"
        I18n.lang = "en"
        Root.detail_loading = false
        Root.detail_is_show = false
        Root.selected_season = -1
        Root.person_loading = false
        Root.person_name = ""
        Root.person_meta = ""
        Root.person_bio = ""
        Root.person_has_photo = false
        Root.person_female = false
        Root.person_status = ""
        for (const l of ["cast", "episodes", "seasons", "collection", "similar", "person_movies", "person_shows"])
            Probe.set_rows(l, [])
        Probe.handle_detail()
        Probe.clear()
    }

    // Arrows: steps, clamps and when each shows.
    function test_arrow_steps_data() {
        return [
            { tag: "short content", chips: false, width: 800, content: 1000, clicks: ["r", "l"], expect: [-200, 0] },
            { tag: "long content", chips: false, width: 800, content: 2000,
              clicks: ["r", "r", "r", "l", "l", "l"], expect: [-500, -1000, -1200, -700, -200, 0] },
            { tag: "season chips", chips: true, width: 800, content: 1300,
              clicks: ["r", "r", "l", "l"], expect: [-400, -500, -100, 0] },
        ]
    }
    function test_arrow_steps(d) {
        const row = rowOn(d.chips ? chipsRowComponent : rowComponent, d.width, d.content)
        compare(findNamed(row, "arrow_left").item, null)
        verify(findNamed(row, "arrow_right").item !== null)
        for (let i = 0; i < d.clicks.length; ++i) {
            clickArrow(row, d.clicks[i] === "r")
            settleRow(row)
            fuzzy(row.scroll_x, d.expect[i], "after click " + i)
            compare(findNamed(row, "arrow_left").item !== null, row.scroll_x < 0, "left arrow at " + row.scroll_x)
            compare(findNamed(row, "arrow_right").item !== null, row.scroll_x > d.width - d.content, "right arrow")
        }
        const arrow = findNamed(row, "arrow_right").item || findNamed(row, "arrow_left").item
        compare(arrow.width, d.chips ? 34 : 38)
        compare(findNamed(arrow, "arrow_glyph").font.pixelSize, d.chips ? 18 : 20)
        compare(findNamed(row, "arrow_right").y, (row.height - arrow.width) / 2)
    }

    function test_arrow_click_mid_animation_moves_on_from_there() {
        const row = rowOn(rowComponent, 800, 2000)
        clickArrow(row, true)
        tryVerify(() => row.scroll_x < -300, 2000)
        clickArrow(row, true)
        const started = row.scroll_x
        settleRow(row)
        // The second step counts from where the first one was, not from -500.
        fuzzy(row.scroll_x, started - 500, "target")
        verify(row.scroll_x > -1000)
    }

    function test_no_arrow_when_content_fits() {
        for (const content of [800, 500]) {
            const row = rowOn(rowComponent, 800, content)
            compare(findNamed(row, "arrow_left").item, null)
            compare(findNamed(row, "arrow_right").item, null)
        }
    }

    function test_silhouette_pixels_data() {
        return [
            { tag: "92", size: 92 }, { tag: "148", size: 148 },
        ]
    }
    function test_silhouette_pixels(d) {
        const host = createTemporaryObject(hostWindow, tc)
        const fig = createTemporaryObject(figureComponent, host.contentItem, { size: d.size, female: false })
        waitForRendering(host.contentItem)
        const s = d.size / 100
        const probe = (img, x, y) => img.pixel(Math.floor(x * s), Math.floor(y * s))
        let img = grabImage(fig)
        compare(probe(img, 50, 40), Qt.color("#5E6474"), "head centre")
        compare(probe(img, 50, 26), Qt.color("#4C515E"), "hair over the head")
        compare(probe(img, 50, 59), Qt.color("#2A2D35"), "gap under the head")
        compare(probe(img, 50, 80), Qt.color("#5E6474"), "shoulders")
        compare(probe(img, 66 + 2, 40), Qt.color("#2A2D35"), "beside the head")
        const corner = img.pixel(1, d.size - 2)
        verify(!Qt.colorEqual(corner, "#2A2D35") && !Qt.colorEqual(corner, "#5E6474"), "corner cut by the circle: " + corner)
        // The flag swaps the figure in one update.
        fig.female = true
        waitForRendering(host.contentItem)
        img = grabImage(fig)
        compare(probe(img, 50, 61), Qt.color("#4C515E"), "hair between chin and shoulders")
        compare(probe(img, 50, 45), Qt.color("#5E6474"), "face")
        compare(probe(img, 50, 90), Qt.color("#5E6474"), "shoulders")
        compare(findNamed(fig, "silhouette_male").item, null)
    }

    function test_cast_row() {
        Probe.set_rows("cast", cast(10))
        const w = openWindow("detail", 1108, 720)
        const row = named(w, "cast_row")
        verify(row)
        compare(row.width, 1000)
        compare(row.content_width, 1206)
        const cards = findAll(row, "cast_card", [])
        compare(cards.length, 10)
        compare(cards[3].x, 366)
        verify(findNamed(row, "arrow_right").item !== null)
        // Dragging to the end stops at rw - content.
        drag(row, 900, 60, -900)
        tryVerify(() => !row.strip.moving)
        fuzzy(row.scroll_x, -206, "dragged to the end")
        compare(findNamed(row, "arrow_right").item, null)
        verify(findNamed(row, "arrow_left").item !== null)
        compare(calls("open_person").length, 0, "a drag opens nothing")
        // A plain click opens that card's person.
        mouseClick(cards[9], 54, 40)
        compare(calls("open_person"), ["open_person(19)"])
    }

    // An arrow over a row takes the hover: the poster beneath does not grow.
    function test_row_arrow_takes_the_hover() {
        const items = []
        for (let i = 0; i < 12; ++i) items.push({ id: 40 + i, kind: "movie", title: "T" + i })
        Probe.set_rows("similar", items)
        const w = openWindow("detail", 1108, 720)
        const row = named(w, "similar_row")
        const flick = named(w, "detail_flick")
        flick.contentY = row.mapToItem(flick.contentItem, 0, 0).y - 100
        waitForRendering(w.contentItem)
        const arrow = findNamed(row, "arrow_right").item
        verify(arrow)
        const cards = findAll(row, "row_poster", [])
        const centre = arrow.mapToItem(w.contentItem, arrow.width / 2, arrow.height / 2)
        const under = cards.filter(c => {
            const q = c.mapFromItem(w.contentItem, centre.x, centre.y)
            return q.x >= 0 && q.x < c.width && q.y >= 0 && q.y < c.height
        })
        compare(under.length, 1, "a poster lies under the arrow")
        // From a spot on that poster beside the arrow onto the arrow.
        mouseMove(w.contentItem, centre.x - 40, centre.y)
        tryVerify(() => under[0].over, 3000, "the poster beside the arrow")
        mouseMove(w.contentItem, centre.x, centre.y)
        waitForRendering(w.contentItem)
        tryVerify(() => !under[0].over, 3000, "the poster under the arrow")
        wait(100)
        compare(cards.filter(c => c.over).length, 0)
        // A click there still scrolls the row.
        mouseClick(w.contentItem, centre.x, centre.y)
        tryVerify(() => row.scroll_x < 0)
        compare(calls("open_detail"), [])
    }

    function test_cast_names_take_at_most_two_lines_data() {
        return [
            { tag: "one line", name: "Ann Lee", lines: 1 },
            { tag: "two lines", name: "Maximilian Alexander", lines: 2 },
            { tag: "three needed", name: "Maximilian Alexander Bartholomew von Habsburg", lines: 2 },
        ]
    }
    function test_cast_names_take_at_most_two_lines(d) {
        Probe.set_rows("cast", [{ id: 1, name: d.name, role: "A role much wider than ninety-two pixels" }])
        const w = openWindow("detail")
        const card = findAll(named(w, "cast_row"), "cast_card", [])[0]
        const name = findNamed(card, "cast_name"), role = findNamed(card, "cast_role")
        compare(name.lineCount, d.lines)
        verify(name.height <= 32)
        fuzzy(role.y, name.y + name.height + 8, "role 8 below the name")
        verify(role.truncated, "role elided")
        compare(d.tag === "three needed", name.truncated)
    }

    function test_vertical_wheel_over_a_row_scrolls_the_page() {
        Probe.set_rows("cast", cast(12))
        Probe.set_rows("similar", [{ id: 1, kind: "movie", title: "A" }])
        const w = openWindow("detail", 1280, 500)
        const flick = named(w, "detail_flick")
        const row = named(w, "cast_row")
        flick.contentY = 300
        waitForRendering(w.contentItem)
        const before = flick.contentY
        mouseWheel(row, 200, 80, 0, -120)
        tryVerify(() => flick.contentY > before)
        compare(row.scroll_x, 0)
    }

    function test_poster_rows_data() {
        return [
            { tag: "six at 800", n: 6, rw: 800, content: 862, right: true },
            { tag: "seven at 1000", n: 7, rw: 1000, content: 1008, right: true },
            { tag: "seven at 1008", n: 7, rw: 1008, content: 1008, right: false },
        ]
    }
    function test_poster_rows(d) {
        const items = []
        for (let i = 0; i < d.n; ++i) items.push({ id: 40 + i, kind: i % 2 ? "show" : "movie", title: "T" + i })
        Probe.set_rows("similar", items)
        const w = openWindow("detail", d.rw + 108, 720)
        const row = named(w, "similar_row")
        compare(row.width, d.rw)
        compare(row.content_width, d.content)
        compare(findNamed(row, "arrow_right").item !== null, d.right)
        const cards = findAll(row, "row_poster", [])
        compare(cards[1].x, 146)
        compare(cards[1].width, 132)
        compare(cards[1].height, 198)
        mouseClick(cards[1])
        compare(calls("open_detail"), ["open_detail(41,show)"])
        if (d.right) {
            drag(row, d.rw - 60, 30, -(d.rw - 100))
            tryVerify(() => !row.strip.moving)
            fuzzy(row.scroll_x, d.rw - d.content, "end")
        }
    }

    function test_season_chips() {
        Root.detail_is_show = true
        Probe.set_rows("seasons", [{ id: 11, label: "Season 1" }, { id: 12, label: "Season 2" }, { id: 13, label: "Specials" }])
        Root.selected_season = 12
        const w = openWindow("detail")
        const row = named(w, "season_chips")
        const chips = findAll(row, "season_chip", [])
        compare(chips.length, 3)
        compare(chips.map(c => c.selected), [false, true, false])
        compare(chips[0].width, Math.ceil(chips[0].labelWidth + 28) === chips[0].width ? chips[0].width : chips[0].labelWidth + 28)
        fuzzy(chips[1].x, chips[0].width + 6, "second chip")
        mouseClick(chips[2])
        mouseClick(chips[1])
        compare(calls("select_season"), ["select_season(13)", "select_season(12)"])
        // Another series keeps the row and its offset.
        Probe.set_rows("seasons", [{ id: 21, label: "Season 1" }])
        Root.selected_season = -1
        compare(named(w, "season_chips"), row)
        compare(findAll(row, "season_chip", [])[0].selected, false)
    }

    function test_episode_range_data() {
        // y0 the list's top in the content, s the page offset, h its height.
        return [
            { tag: "list below the view", y0: 900, s: 0, h: 656, first: 0, last: 0 },
            { tag: "top edge in view", y0: 300, s: 0, h: 656, first: 0, last: 3 },
            { tag: "in the gap under row 2", y0: 100, s: -(100 + 108 * 2 + 105), h: 656, first: 2, last: 9 },
            { tag: "past the rows", y0: 0, s: -108 * 50, h: 500, first: 50, last: 54 },
            { tag: "saturated", y0: 0, s: -1e15, h: 10, first: 2147483647, last: 2147483647 },
            { tag: "not a number", y0: NaN, s: 0, h: 10, first: 0, last: 0 },
        ]
    }
    function test_episode_range(d) {
        const host = createTemporaryObject(hostWindow, tc)
        const list = createTemporaryObject(listComponent, host.contentItem,
                                           { top_edge: d.y0, scroll_y: d.s, visible_height: d.h, width: 800 })
        compare(list.first, d.first)
        compare(list.last, d.last)
    }

    function test_episode_reports() {
        const host = createTemporaryObject(hostWindow, tc)
        const list = createTemporaryObject(listComponent, host.contentItem,
                                           { top_edge: 200, scroll_y: 0, visible_height: 500, width: 800 })
        tryVerify(() => calls("episodes_in_view").length === 1)
        wait(20)
        compare(calls("episodes_in_view"), ["episodes_in_view(0,2)"])
        // Within one slot: nothing. Across the bottom boundary only: one call.
        list.scroll_y = -10
        wait(20)
        compare(calls("episodes_in_view").length, 1)
        list.scroll_y = -30
        tryVerify(() => calls("episodes_in_view").length === 2)
        compare(calls("episodes_in_view")[1], "episodes_in_view(0,3)")
        // Both change: one call each, the same pair.
        list.scroll_y = -400
        tryVerify(() => calls("episodes_in_view").length === 4)
        compare(calls("episodes_in_view").slice(2), ["episodes_in_view(1,6)", "episodes_in_view(1,6)"])
        // There and back within the turn: nothing.
        list.scroll_y = -1000
        list.scroll_y = -400
        wait(20)
        compare(calls("episodes_in_view").length, 4)
    }

    function test_episode_rows() {
        Root.detail_is_show = true
        Probe.set_rows("episodes", [
            { id: 501, number: "1", title: "Pilot", runtime: "52 min", progress: 0.5, overview: "x ".repeat(400) },
            { id: 502, number: "999999", title: "Done", runtime: "1 h 2 min", progress: 2.5, watched: true },
            { id: 503, number: "", title: "New", progress: -1 },
            { id: 504, number: "4", title: "Known", progress: 1, watched: true, watched_text: "Watched Mon 3 Mar" },
        ])
        const w = openWindow("detail", 1280, 1400)
        const list = named(w, "episode_list")
        const rows = episodeRows(list)
        compare(rows.map(r => r.title), ["Pilot", "Done", "New", "Known"])
        compare(named(w, "detail_episode_list").height, 108 * 4 - 4)
        compare(rows[1].mapToItem(list, 0, 0).y, 108)
        compare(rows[0].height, 104)
        compare(findNamed(rows[0], "episode_progress_fill").width, 71)
        compare(findNamed(rows[1], "episode_progress_fill").width, 142)
        compare(findNamed(rows[2], "episode_progress").item, null)
        verify(findNamed(rows[0], "episode_placeholder").item !== null)
        compare(findNamed(rows[0], "episode_pill").item, null)
        const text = findNamed(rows[0], "episode_text")
        compare(text.x, 168)
        compare(text.width, rows[0].width - 180)
        verify(findNamed(rows[0], "episode_overview").truncated)
        // Entering a finished row without a line asks once; moving inside asks nothing more.
        Probe.clear()
        mouseMove(rows[1], 300, 50)
        mouseMove(rows[1], 320, 60)
        compare(Probe.calls, ["episode_watched_info(502)"])
        const pill = findNamed(rows[1], "episode_pill").item
        const label = findNamed(rows[1], "episode_pill_label")
        compare(label.text, "Watched")
        compare(pill.width, 8 + 12 + 5 + Math.ceil(label.implicitWidth) + 8)
        // A known line expands at once, with no request.
        mouseMove(rows[3], 300, 50)
        compare(findNamed(rows[3], "episode_pill_label").text, "Watched Mon 3 Mar")
        compare(Probe.calls, ["episode_watched_info(502)"])
        mouseMove(rows[0], 300, 50)
        compare(findNamed(rows[3], "episode_pill_label").text, "Watched")
        mouseClick(rows[2])
        compare(Probe.calls[Probe.calls.length - 1], "open(503,episode)")
        I18n.lang = "cs"
        compare(findNamed(rows[3], "episode_pill_label").text, "Zhlédnuto")
    }

    // A long season builds the rows around the visible part only, wherever
    // the page is scrolled, each at its own slot with its own episode.
    function test_episode_rows_of_a_long_season() {
        Root.detail_is_show = true
        const n = 5000
        const episodes = []
        for (let i = 0; i < n; ++i)
            episodes.push({ id: 10000 + i, number: String(i + 1), title: "Episode " + i, runtime: "40 min",
                            watched: i % 2 === 1 })
        Probe.set_rows("episodes", episodes)
        const w = openWindow("detail", 1280, 800)
        const list = named(w, "episode_list")
        const flick = named(w, "detail_flick")
        compare(list.count, n)
        compare(named(w, "detail_episode_list").height, 108 * n - 4)
        const top = list.mapToItem(flick.contentItem, 0, 0).y
        const check = (where) => {
            // Rows past the visible ones are made asynchronously and placed
            // once made.
            const placed = () => episodeRows(list).every(r => r.mapToItem(list, 0, 0).y === 108 * r.index)
            tryVerify(placed, 5000, where + ": rows placed")
            const rows = episodeRows(list)
            verify(rows.length <= 40, where + ": " + rows.length + " rows built")
            const first = list.first
            const last = Math.min(list.last, n - 1)
            verify(rows.length > 0 && rows[0].index <= first && rows[rows.length - 1].index >= last,
                   where + ": rows " + rows[0].index + ".." + rows[rows.length - 1].index
                   + " miss " + first + ".." + last)
            for (const r of rows) {
                compare(r.title, "Episode " + r.index, where)
                compare(r.id, 10000 + r.index, where)
                compare(r.mapToItem(list, 0, 0).y, 108 * r.index, where)
                compare(r.width, list.width, where)
            }
            return rows
        }
        check("top")
        // The middle: rows 2500 and on fill the view.
        flick.contentY = top + 108 * 2500 + 30
        waitForRendering(w.contentItem)
        compare(list.first, 2500)
        const middle = check("middle")
        // Hover and click reach the row under the pointer.
        const row = middle.find(r => r.index === 2501)
        verify(row)
        Probe.clear()
        mouseMove(row, 300, 50)
        mouseClick(row)
        compare(Probe.calls, ["episode_watched_info(12501)", "open(12501,episode)"])
        // A wheel turn over the rows scrolls the page, not the rows.
        const before = flick.contentY
        mouseWheel(row, 300, 50, 0, -120)
        tryVerify(() => flick.contentY > before)
        check("after the wheel")
        // The end: the last row is built, at its slot.
        flick.contentY = flick.contentHeight - flick.height
        waitForRendering(w.contentItem)
        const end = check("end")
        verify(end.some(r => r.index === n - 1 && r.title === "Episode 4999"))
        // Back to the top after a new season: its rows replace the others.
        flick.contentY = 0
        Probe.set_rows("episodes", episodes.slice(0, 3).map(e => Object.assign({}, e, { title: "New " + e.title })))
        waitForRendering(w.contentItem)
        compare(episodeRows(list).map(r => r.title), ["New Episode 0", "New Episode 1", "New Episode 2"])
        compare(named(w, "detail_episode_list").height, 108 * 3 - 4)
    }

    function test_person_page_geometry() {
        Root.person_name = "Ada Lovelace"
        Root.person_meta = "1815 – 1852"
        Root.person_bio = "word ".repeat(400)
        const movies = []
        for (let i = 0; i < 7; ++i) movies.push({ id: 40 + i, kind: "movie", title: "M" + i })
        Probe.set_rows("person_movies", movies)
        Probe.set_rows("person_shows", [{ id: 42, kind: "show", title: "S" }])
        const w = openWindow("person", 1000, 1800)
        fuzzy(at(w, named(w, "detail_bar_title")).x, 76, "bar title")
        fuzzy(at(w, named(w, "detail_home_button")).x, 932, "home")
        const top = named(w, "person_top_row")
        fuzzy(at(w, top).x, 54, "top row")
        compare(top.width, 892)
        fuzzy(at(w, named(w, "person_info")).x, 230, "info column")
        compare(named(w, "person_info").width, 716)
        const bio = named(w, "person_bio").item
        compare(bio.height, 96)
        verify(bio.truncated)
        // Name, meta and a full biography are taller than the portrait: top-aligned.
        compare(named(w, "person_info").y, 0)
        const grid = named(w, "person_movies_grid").item
        compare(grid.width, 892)
        compare(grid.columns, Math.max(2, Math.floor((892 + 14) / 170)))
        compare(named(w, "person_movies_heading").item.text, "Movies")
        I18n.lang = "cs"
        compare(named(w, "person_shows_heading").item.text, "Seriály")
        const show = findNamed(named(w, "person_shows_grid").item, "card_0")
        verify(show)
        mouseClick(show)
        compare(calls("open_detail"), ["open_detail(42,show)"])
    }

    function test_person_short_info_is_centred_beside_the_portrait() {
        Root.person_name = "Bo"
        const w = openWindow("person", 1000, 720)
        const info = named(w, "person_info")
        fuzzy(info.y, (148 - info.height) / 2, "centred")
        verify(named(w, "person_silhouette") !== null)
        compare(present(w, "person_meta"), false)
        compare(present(w, "person_movies_heading"), false)
    }

    function test_person_grid_columns_at_900() {
        const host = createTemporaryObject(hostWindow, tc)
        const g = createTemporaryObject(Qt.createComponent("qrc:/qt/qml/Quellmont/components/PosterGrid.qml"),
                                        host.contentItem, { width: 900, side_padding: 0 })
        verify(g)
        compare(g.columns, 5)
        fuzzy(g.card_width, 168.8, "card")
    }

    function test_person_keys_and_overlay() {
        Root.person_loading = true
        const w = openWindow("person", 1280, 720)
        const spinner = findNamed(named(w, "person_loading_overlay").item, "loading_spinner")
        compare(spinner.x, 612)
        compare(spinner.y, 332)
        Probe.clear()
        keyClick(Qt.Key_Escape)
        keyClick(Qt.Key_A)
        mouseClick(named(w, "detail_home_button"), 21, 32)
        compare(Probe.calls, ["detail_back()", "nav_home()"])
        // The detail page's flag does nothing here.
        Root.person_loading = false
        Root.detail_loading = true
        compare(named(w, "person_loading_overlay").item, null)
    }

    function test_person_failed_load_says_so() {
        Root.person_loading = true
        Root.person_status = ""
        const w = openWindow("person", 1000, 720)
        compare(present(w, "person_status"), false)
        Root.person_status = "person: HTTP 503"
        Root.person_loading = false
        tryVerify(() => present(w, "person_status"))
        const line = named(w, "person_status").item
        compare(line.text, "person: HTTP 503")
        compare(line.color, Qt.color("#FF5C5C"))
        compare(line.font.pixelSize, 13)
        waitForRendering(w.contentItem)
        const below = named(w, "person_status").mapToItem(w.contentItem, 0, 0).y
        verify(below > named(w, "person_name").mapToItem(w.contentItem, 0, 0).y, "under the name: " + below)
        Root.person_status = ""
        compare(present(w, "person_status"), false)
    }

    // A long meta line (the birthplace) wraps inside the info column; the
    // page keeps the window's width.
    function test_person_long_meta_stays_in_the_page() {
        Root.person_name = "Ada"
        Root.person_meta = "m ".repeat(400)
        const w = openWindow("person", 1000, 720)
        const flick = named(w, "person_flick")
        const meta = named(w, "person_meta").item
        compare(flick.contentWidth, 1000)
        compare(meta.width, 1000 - 284)
        verify(meta.lineCount > 1)
        verify(meta.mapToItem(w.contentItem, meta.width, 0).x <= 1000 - 54 + 0.5)
    }
}

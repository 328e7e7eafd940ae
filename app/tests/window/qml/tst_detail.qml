import QtQuick
import QtTest
import Quellmont

// The title detail page's frame and upper part, in the real AppWindow: its
// conditions, geometry, keys, clicks and the more menu.
TestCase {
    id: tc
    name: "DetailScreen"
    when: windowShown

    Component { id: appComponent; AppWindow {} }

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
    function findAll(item, pred, out) {
        if (!item) return out
        if (pred(item)) out.push(item)
        const kids = item.children || []
        for (let i = 0; i < kids.length; ++i) findAll(kids[i], pred, out)
        return out
    }
    function settle() { wait(30) }
    function named(w, name) { return findNamed(w.contentItem, name) }
    function present(w, name) { const l = named(w, name); return l !== null && l.item !== null }
    function at(w, item) { return item.mapToItem(w.contentItem, 0, 0) }
    function fuzzy(actual, expected, what) {
        verify(Math.abs(actual - expected) < 0.01, what + ": " + actual + " != " + expected)
    }
    function count(prefix) { return Probe.calls.filter(c => c.startsWith(prefix)).length }

    // A loaded movie: every upper element present but the history panel.
    function fill() {
        Root.detail_kind = "movie"
        Root.detail_title = "The Long Night"
        Root.detail_meta = "2019  ·  2h 4m  ·  Drama"
        Root.detail_description = "A description."
        Root.detail_play_id = 1001
        Root.detail_play_kind = "movie"
        Root.detail_play_label = "Play"
        Root.detail_mark_label = "Mark as watched"
        Root.detail_has_progress = true
        Root.detail_quality = "4K"
        Root.detail_audio_langs = "EN, CS"
    }
    function reset() {
        Root.detail_loading = false
        Root.detail_status = ""
        Root.detail_title = ""
        Root.detail_meta = ""
        Root.detail_description = ""
        Root.detail_has_backdrop = false
        Root.detail_has_poster = false
        Root.detail_quality = ""
        Root.detail_hdr = false
        Root.detail_dolby_vision = false
        Root.detail_audio_format = ""
        Root.detail_audio_langs = ""
        Root.detail_subtitle_langs = ""
        Root.detail_play_id = 0
        Root.detail_play_kind = ""
        Root.detail_play_label = ""
        Root.detail_has_progress = false
        Root.detail_in_list = false
        Root.detail_mark_label = ""
        Root.detail_watched_info = ""
        Root.detail_history_open = false
        Root.detail_history_loading = false
        Root.detail_history_error = false
        Root.detail_is_show = false
        Root.detail_collection_name = ""
        Probe.set_history([])
        for (const l of ["cast", "collection", "similar", "episodes"]) Probe.set_detail_rows(l, 0)
    }
    function openDetail(width, height) {
        const w = createTemporaryObject(appComponent, tc)
        verify(w)
        w.width = width || 1280
        w.height = height || 720
        w.visible = true
        waitForRendering(w.contentItem)
        Root.screen = "detail"
        tryVerify(() => named(w, "detail_screen") !== null)
        settle()
        Probe.clear()
        return w
    }

    function init() {
        Root.screen = "catalog"
        I18n.lang = "en"
        reset()
        Probe.handle_detail()
        Probe.clear()
    }

    function test_frame_geometry() {
        fill()
        const w = openDetail(1280, 720)
        fuzzy(at(w, named(w, "detail_bar_title")).x, 76, "bar title x")
        fuzzy(at(w, named(w, "detail_home_button")).x, 1280 - 68, "home x")
        fuzzy(at(w, named(w, "detail_back_button")).x, 20, "back x")
        const frame = named(w, "detail_poster_frame")
        compare(frame.width, 260)
        compare(frame.height, 390)
        fuzzy(at(w, frame).x, 54, "poster x")
        fuzzy(at(w, frame).y, 64 + 28, "poster y")
        fuzzy(at(w, named(w, "detail_text_column")).x, 54 + 292, "column x")
        const scroll = named(w, "detail_scroll")
        compare(scroll.y, 64)
        compare(scroll.height, 720 - 64)
        // Tags: quality at 0, the audio languages 6 after it.
        const q = named(w, "tag_quality"), langs = named(w, "tag_audio_langs")
        compare(q.x, 0)
        compare(langs.x, q.width + 6)
        compare(langs.item.width, langs.item.implicitWidth)
        // Actions: My List 12 after Play, more 12 after My List.
        const play = named(w, "detail_play"), list = named(w, "detail_list"), more = named(w, "detail_more")
        compare(play.x, 0)
        compare(list.x, play.width + 12)
        compare(more.x, list.x + list.width + 12)
        compare(more.width, 44)
        compare(list.width, Math.ceil(findNamed(list.item, "list_label").implicitWidth) + 48)
    }

    function test_play_button_with_an_empty_label() {
        fill()
        Root.detail_play_label = ""
        const w = openDetail()
        const play = named(w, "detail_play").item
        compare(play.width, 70)
        compare(play.height, 44)
        compare(findNamed(play, "play_icon").x, 23)
        compare(findNamed(play, "play_label").x, 47)
        mouseClick(play)
        compare(Probe.calls, ["open(1001,movie)"])
        // The id and kind are read at the click.
        Root.detail_play_id = 77
        Root.detail_play_kind = "episode"
        mouseClick(play)
        compare(Probe.calls[1], "open(77,episode)")
    }

    function test_conditions_data() {
        return [
            { tag: "loaded movie", set: {}, play: true, list: true, more: true, tags: true, toggle: false, panel: false, status: false },
            { tag: "loading: only Play", set: { detail_loading: true }, play: true, list: false, more: false, tags: true, toggle: false, panel: false, status: false },
            { tag: "status withholds list and more", set: { detail_status: "Failed" }, play: true, list: false, more: false, tags: true, toggle: false, panel: false, status: true },
            { tag: "one-space status", set: { detail_status: " " }, play: true, list: false, more: false, tags: true, toggle: false, panel: false, status: true },
            { tag: "no play id", set: { detail_play_id: 0 }, play: false, list: true, more: true, tags: true, toggle: false, panel: false, status: false },
            { tag: "more needs mark or progress", set: { detail_mark_label: "", detail_has_progress: false }, play: true, list: true, more: false, tags: true, toggle: false, panel: false, status: false },
            { tag: "progress alone brings more", set: { detail_mark_label: "" }, play: true, list: true, more: true, tags: true, toggle: false, panel: false, status: false },
            { tag: "DV and HDR alone: no row", set: { detail_quality: "", detail_audio_langs: "", detail_dolby_vision: true, detail_hdr: true }, play: true, list: true, more: true, tags: false, toggle: false, panel: false, status: false },
            { tag: "space text brings the row", set: { detail_quality: "", detail_audio_langs: "", detail_subtitle_langs: " " }, play: true, list: true, more: true, tags: true, toggle: false, panel: false, status: false },
            { tag: "open panel without watched line", set: { detail_history_open: true }, play: true, list: true, more: true, tags: true, toggle: false, panel: false, status: false },
            { tag: "watched, closed", set: { detail_watched_info: "Watched 2 days ago" }, play: true, list: true, more: true, tags: true, toggle: true, panel: false, status: false },
            { tag: "watched, open", set: { detail_watched_info: "Watched", detail_history_open: true }, play: true, list: true, more: true, tags: true, toggle: true, panel: true, status: false },
        ]
    }
    function test_conditions(d) {
        fill()
        for (const k in d.set) Root[k] = d.set[k]
        const w = openDetail()
        compare(present(w, "detail_play"), d.play, "play")
        compare(present(w, "detail_list"), d.list, "list")
        compare(present(w, "detail_more"), d.more, "more")
        compare(present(w, "detail_info_tags"), d.tags, "tags")
        compare(present(w, "detail_history_toggle"), d.toggle, "toggle")
        compare(present(w, "detail_history_panel"), d.panel, "panel")
        compare(present(w, "detail_status_line"), d.status, "status")
        compare(present(w, "detail_loading_overlay"), !!d.set.detail_loading, "overlay")
        // A live condition: undoing the change restores the loaded page.
        reset()
        fill()
        compare(present(w, "detail_play"), true)
        compare(present(w, "detail_list"), true)
        compare(present(w, "detail_status_line"), false)
    }

    function test_lower_sections_follow_their_models() {
        fill()
        const w = openDetail()
        const names = ["detail_cast_heading", "detail_cast_row", "detail_collection_heading", "detail_collection_row",
                       "detail_season_chips", "detail_episode_list", "detail_similar_heading", "detail_similar_row"]
        for (const n of names) compare(present(w, n), false, n)
        Probe.set_detail_rows("cast", 3)
        Probe.set_detail_rows("similar", 2)
        compare(present(w, "detail_cast_heading"), true)
        compare(named(w, "detail_cast_heading").item.text, "Cast")
        compare(named(w, "detail_cast_row").height, 172)
        compare(named(w, "detail_similar_row").height, 210)
        compare(named(w, "detail_similar_heading").item.text, "More Like This")
        // Cast heading 18 below the hero, the row 18 below the heading.
        const hero = named(w, "detail_hero"), heading = named(w, "detail_cast_heading"), row = named(w, "detail_cast_row")
        waitForRendering(w.contentItem)
        fuzzy(heading.y, hero.y + hero.height + 18, "heading y")
        fuzzy(row.y, heading.y + heading.height + 18, "row y")
        fuzzy(at(w, row).x, 54, "row x")
        compare(row.width, 1280 - 108)
        // A series has chips and episodes even with no episodes yet.
        Root.detail_is_show = true
        compare(present(w, "detail_season_chips"), true)
        compare(named(w, "detail_season_chips").height, 42)
        Probe.set_detail_rows("episodes", 5)
        compare(named(w, "detail_episode_list").height, 108 * 5 - 4)
        // Emptied: heading and row go together, the gap closes.
        Probe.set_detail_rows("cast", 0)
        compare(present(w, "detail_cast_heading"), false)
        compare(present(w, "detail_cast_row"), false)
        waitForRendering(w.contentItem)
        fuzzy(named(w, "detail_season_chips").y, hero.y + hero.height + 18, "chips move up")
        I18n.lang = "cs"
        compare(named(w, "detail_similar_heading").item.text, "Podobné tituly")
        Root.detail_collection_name = ""
        Probe.set_detail_rows("collection", 1)
        compare(named(w, "detail_collection_heading").item.text, "Kolekce")
        Root.detail_collection_name = "Saga"
        compare(named(w, "detail_collection_heading").item.text, "Saga")
    }

    function test_history_pill_and_panel() {
        fill()
        Root.detail_watched_info = "Watched yesterday"
        const w = openDetail()
        const toggle = named(w, "detail_history_toggle").item
        const w1 = Math.ceil(findNamed(toggle, "history_watched").implicitWidth)
        const w2 = Math.ceil(findNamed(toggle, "history_dot").implicitWidth)
        const w3 = Math.ceil(findNamed(toggle, "history_label").implicitWidth)
        compare(findNamed(toggle, "history_pill").width, 80 + w1 + w2 + w3)
        compare(findNamed(toggle, "history_check").x, 10)
        compare(findNamed(toggle, "history_watched").x, 32)
        compare(findNamed(toggle, "history_dot").x, 40 + w1)
        compare(findNamed(toggle, "history_label").x, 48 + w1 + w2)
        compare(findNamed(toggle, "history_chevron").x, 56 + w1 + w2 + w3)
        const pill = findNamed(toggle, "history_pill")
        compare(pill.border.color, Qt.color("#2A2E39"))
        mouseClick(pill)
        compare(Probe.calls, ["toggle_watch_history()"])
        // The application opens it; rows come with their heading count.
        Root.detail_history_open = true
        compare(pill.border.color, Qt.color("#3A3F4C"))
        const panel = named(w, "detail_history_panel").item
        const heading = findNamed(panel, "history_heading")
        compare(heading.text, "WATCH HISTORY")
        compare(panel.width, 320)
        fuzzy(panel.height, 28 + heading.height, "empty panel")
        Probe.set_history([{ text: "Mon, 3 Mar 2025", time: "21:04" }])
        compare(heading.text, "WATCH HISTORY")
        Probe.set_history([{ text: "Mon, 3 Mar 2025", time: "21:04" }, { text: "Sun, 2 Mar 2025", time: "" },
                           { text: "Sat, 1 Mar 2025", time: "08:15" }])
        compare(heading.text, "WATCH HISTORY  \u00B7  3\u00D7")
        Root.detail_history_loading = true
        Root.detail_history_error = true
        const rows = findAll(panel, i => i.objectName === "history_row", [])
        compare(rows.length, 3)
        const loading = findNamed(panel, "history_loading"), error = findNamed(panel, "history_error")
        verify(loading.item && error.item)
        waitForRendering(w.contentItem)
        verify(loading.y < error.y && error.y < rows[0].y, "loading, error, then rows")
        let sum = heading.height + loading.height + error.height
        for (const r of rows) sum += r.height
        fuzzy(panel.height, 28 + sum + 8 * (3 + 3 - 1), "panel height")
        // The time ends at the row's right edge; an empty time leaves the day 280.
        const t0 = findNamed(rows[0], "history_time")
        fuzzy(t0.x + t0.width, 292, "time right edge")
        compare(findNamed(rows[1], "history_day").width, 280)
        compare(findNamed(rows[0], "history_day").x, 0)
        fuzzy(at(w, rows[0]).x - at(w, panel).x, 14, "row x")
        I18n.lang = "cs"
        compare(error.item.text, "Historii se nepodařilo načíst")
        compare(heading.text, "HISTORIE ZHLÉDNUTÍ  \u00B7  3\u00D7")
    }

    function test_menu_size_and_items() {
        fill()
        const w = openDetail()
        const more = named(w, "detail_more").item
        mouseClick(more)
        let menu = more.menu
        verify(menu && menu.opened)
        compare(menu.height, 12 + 38 * 2)
        const labels = findAll(menu.contentItem, i => i.objectName === "menu_item_label", [])
        compare(labels.length, 2)
        const widest = Math.max(Math.ceil(labels[0].implicitWidth), Math.ceil(labels[1].implicitWidth))
        compare(menu.width, widest + 66)
        compare(menu.y, 50)
        // One item left: 50 high, that item at the top.
        Root.detail_mark_label = ""
        compare(menu.height, 50)
        const only = findAll(menu.contentItem, i => i.objectName === "menu_item_label", [])
        compare(only.length, 1)
        compare(only[0].text, "Remove progress")
        compare(menu.width, Math.ceil(only[0].implicitWidth) + 66)
        // A release on the item fires it once, then the menu is gone.
        mouseClick(only[0])
        tryVerify(() => more.menu === null)
        compare(Probe.calls, ["remove_progress()"])
    }

    function test_menu_closing_rules() {
        fill()
        const w = openDetail()
        const more = named(w, "detail_more").item
        // A press outside closes without firing anything.
        mouseClick(more)
        verify(more.menu.opened)
        mouseClick(w.contentItem, 900, 600)
        tryVerify(() => more.menu === null)
        compare(Probe.calls, [])
        // A second open replaces the first: never two menus.
        mouseClick(more)
        const first = more.menu
        more.open_menu()
        verify(more.menu !== first)
        tryVerify(() => findAll(w.contentItem.parent || w.contentItem, i => i.objectName === "more_panel" && i.visible, []).length <= 1)
        // Escape with the menu open closes only the menu ...
        keyClick(Qt.Key_Escape)
        tryVerify(() => more.menu === null)
        compare(Probe.calls, [])
        // ... and afterwards Escape still reaches the page.
        mouseClick(more)
        const mark = findAll(more.menu.contentItem, i => i.objectName === "menu_item_label", [])[0]
        compare(mark.text, "Mark as watched")
        mouseClick(mark)
        tryVerify(() => more.menu === null)
        compare(Probe.calls, ["mark_watched()"])
        keyClick(Qt.Key_Escape)
        compare(Probe.calls, ["mark_watched()", "detail_back()"])
    }

    function test_remove_progress_that_leaves_the_page_data() {
        return [ { tag: "to the catalogue", leaves: "catalog" }, { tag: "to the previous title", leaves: "title" } ]
    }
    function test_remove_progress_that_leaves_the_page(d) {
        Probe.handle_detail(d.leaves)
        fill()
        Root.detail_mark_label = ""
        const w = openDetail()
        const more = named(w, "detail_more").item
        mouseClick(more)
        const item = findAll(more.menu.contentItem, i => i.objectName === "menu_item_label", [])[0]
        mouseClick(item)
        compare(Probe.calls, ["remove_progress()"])
        if (d.leaves === "catalog") {
            tryVerify(() => named(w, "detail_screen") === null)
        } else {
            // The more button is gone with its menu; the page stays and keys work.
            tryVerify(() => !present(w, "detail_more"))
            keyClick(Qt.Key_Escape)
            compare(Probe.calls, ["remove_progress()", "detail_back()"])
        }
    }

    function test_escape_data() {
        return [
            { tag: "plain", mods: Qt.NoModifier, loading: false },
            { tag: "shift", mods: Qt.ShiftModifier, loading: false },
            { tag: "ctrl+alt", mods: Qt.ControlModifier | Qt.AltModifier, loading: false },
            { tag: "under the overlay", mods: Qt.NoModifier, loading: true },
        ]
    }
    function test_escape(d) {
        fill()
        Root.detail_loading = d.loading
        const w = openDetail()
        keyClick(Qt.Key_Escape, d.mods)
        compare(Probe.calls, ["detail_back()"])
        keyClick(Qt.Key_A)
        keyClick(Qt.Key_Return)
        compare(Probe.calls, ["detail_back()"])
    }

    function test_overlay_takes_no_input() {
        fill()
        Root.detail_loading = true
        const w = openDetail(1280, 720)
        const overlay = named(w, "detail_loading_overlay").item
        compare(overlay.width, 1280)
        compare(overlay.height, 720)
        compare(overlay.color, Qt.color("#CC0B0B0F"))
        const spinner = findNamed(overlay, "loading_spinner")
        compare(spinner.x, 612)
        compare(spinner.y, 332)
        w.width = 1281
        w.height = 721
        tryCompare(spinner, "x", 612.5)
        compare(spinner.y, 332.5)
        mouseClick(named(w, "detail_back_button"), 21, 32)
        mouseClick(named(w, "detail_home_button"), 21, 32)
        compare(Probe.calls, ["detail_back()", "nav_home()"])
        // Scrolled down, the overlay still covers the window, not the content.
        Root.detail_loading = false
        Root.detail_description = "word ".repeat(3000)
        const flick = named(w, "detail_flick")
        flick.contentY = 400
        Root.detail_loading = true
        const again = named(w, "detail_loading_overlay").item
        verify(again !== overlay)
        compare(at(w, again).y, 0)
    }

    function test_backdrop_fades_in_on_creation_only() {
        fill()
        const w = openDetail()
        Root.detail_has_backdrop = true
        const layer = findNamed(named(w, "detail_backdrop").item, "backdrop_picture_layer")
        verify(layer.opacity < 0.5, "starts dark: " + layer.opacity)
        tryVerify(() => layer.opacity === 1, 3000)
        const shade = findNamed(named(w, "detail_backdrop").item, "backdrop_shade")
        compare(shade.gradient.stops[0].color, Qt.color("#A60B0B0F"))
        compare(shade.gradient.stops[3].color, Qt.color("#FF0B0B0F"))
        // Another picture while it exists: no fade.
        Root.detail_title = "Other"
        compare(layer.opacity, 1)
        // Re-created: from 0 again.
        Root.detail_has_backdrop = false
        compare(named(w, "detail_backdrop").item, null)
        Root.detail_has_backdrop = true
        const again = findNamed(named(w, "detail_backdrop").item, "backdrop_picture_layer")
        verify(again.opacity < 0.5)
    }

    function test_texts_are_plain_and_long_texts_lay_out() {
        fill()
        Root.detail_title = "<b>x</b> " + "Very long title ".repeat(20)
        Root.detail_watched_info = "<i>w</i>"
        Root.detail_history_open = true
        Root.detail_status = ""
        const w = openDetail(1280, 720)
        const texts = findAll(w.contentItem, i => i.hasOwnProperty("textFormat") && i.hasOwnProperty("elide"), [])
        verify(texts.length > 10)
        for (const t of texts) compare(t.textFormat, Text.PlainText, t.objectName + " '" + t.text + "'")
        // The bar elides, the hero wraps and grows; the poster stays on top.
        const bar = named(w, "detail_bar_title")
        verify(bar.truncated)
        const title = named(w, "detail_hero_title")
        verify(title.lineCount > 1)
        compare(named(w, "detail_poster_frame").y, 0)
        // A one-line meta wider than the window ends in an ellipsis inside
        // the text column: the page keeps the window's width.
        const flick = named(w, "detail_flick")
        compare(flick.contentWidth, 1280)
        Root.detail_meta = "x".repeat(600)
        settle()
        compare(flick.contentWidth, 1280)
        const meta = named(w, "detail_meta")
        verify(meta.truncated)
        compare(meta.width, named(w, "detail_hero_title").width)
        verify(meta.mapToItem(w.contentItem, meta.width, 0).x <= 1280 - 54 + 0.5)
    }

    function test_page_and_scroll_stay_on_another_title() {
        fill()
        Root.detail_description = "word ".repeat(3000)
        const w = openDetail()
        const page = named(w, "detail_screen")
        const flick = named(w, "detail_flick")
        flick.contentY = 300
        compare(page.page_scroll_y, -300)
        compare(page.page_visible_height, 720 - 64)
        compare(page.page_width, 1280)
        Root.detail_title = "Similar title"
        Root.detail_loading = true
        Root.detail_loading = false
        settle()
        compare(named(w, "detail_screen"), page)
        compare(flick.contentY, 300)
    }

    function test_short_window_keeps_bar_and_scroll_area() {
        fill()
        const w = openDetail(800, 100)
        compare(named(w, "detail_top_bar").height, 64)
        compare(named(w, "detail_scroll").height, 50)
    }
}

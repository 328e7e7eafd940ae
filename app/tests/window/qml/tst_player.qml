import QtQuick
import QtQuick.Controls
import QtTest
import Quellmont

TestCase {
    id: tc
    name: "PlayerScreen"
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
    function findAll(item, name, out) {
        if (!item) return out
        if (item.objectName === name) out.push(item)
        const kids = item.children || []
        for (let i = 0; i < kids.length; ++i) findAll(kids[i], name, out)
        return out
    }
    function settle() { wait(50) }
    function openPlayer(width, height, keep_calls) {
        const w = createTemporaryObject(appComponent, tc)
        verify(w)
        w.width = width || 1280
        w.height = height || 720
        w.visible = true
        waitForRendering(w.contentItem)
        Probe.clear()
        Root.screen = "player"
        tryVerify(() => findNamed(w.contentItem, "player_screen") !== null)
        settle()
        if (!keep_calls) Probe.clear()
        return w
    }
    function page(w) { return findNamed(w.contentItem, "player_screen") }
    function named(w, name) { return findNamed(w.contentItem, name) }
    // A conditional layer is present when its loader holds an item.
    function present(w, name) { const l = named(w, name); return l !== null && l.item !== null }
    function count(prefix) { return Probe.calls.filter(c => c.startsWith(prefix)).length }

    function init() {
        Root.screen = "catalog"
        PartyUi.in_room = false
        PartyUi.pending = false
        Root.playing = false
        Root.muted = false
        Root.volume = 1
        Root.position = 0
        Root.duration = 0
        Root.position_text = "0:00"
        Root.duration_text = "0:00"
        Root.player_loading = false
        Root.player_error = false
        Root.player_buffering = false
        Root.player_net_wait = false
        Root.player_toast = ""
        Root.player_status = ""
        Root.skip_label = ""
        Root.skip_is_next = false
        Root.skip_start = 0
        Root.skip_end = 0
        Root.debug_hud = false
        Root.subtitle_label = ""
        Root.active_quality = ""
        I18n.lang = "en"
        Probe.handle_player()
        Probe.set_tracks("audio", [])
        Probe.set_tracks("subs", [])
        Probe.set_tracks("quality", [])
        Probe.set_hud_lines([])
        Probe.clear()
    }

    function test_creation_takes_focus_and_reports_size_once() {
        const w = openPlayer(1000, 600, true)
        const fs = page(w)
        verify(fs.activeFocus)
        compare(Probe.calls, ["video_size_changed(1000,600)"])
        compare([fs.panel, fs.controls_visible, fs.dragging, fs.hover_pos, fs.last_skip_label], ["", true, false, 0, ""])
        // Width and height change: two reports, each with the size at that moment.
        Probe.clear()
        w.width = 900
        w.height = 500
        settle()
        compare(Probe.calls, ["video_size_changed(900,600)", "video_size_changed(900,500)"])
    }

    function test_layers_follow_their_conditions() {
        const w = openPlayer()
        const fs = page(w)
        // [panel, buffering, net_wait, loading, toast, playing, hud, in picker, in party, spinner, net line, toast, hud, overlay]
        const cases = [
            ["", false, false, false, "", false, false,   false, false, false, false, false, false, false],
            ["subs", true, false, false, "x", true, true,  true, false, true, false, true, true, false],
            ["party", true, true, false, "", false, false, false, true, true, true, false, false, false],
            ["quality", true, true, true, "", false, false, true, false, false, false, false, false, true],
            ["audio", false, true, false, "", false, false, true, false, false, false, false, false, false],
        ]
        for (const c of cases) {
            fs.panel = c[0]
            Root.player_buffering = c[1]
            Root.player_net_wait = c[2]
            Root.player_loading = c[3]
            Root.player_toast = c[4]
            Root.playing = c[5]
            Root.debug_hud = c[6]
            settle()
            compare([present(w, "track_picker"), present(w, "party_panel"), present(w, "buffering_spinner"),
                     present(w, "network_wait"), present(w, "toast"),
                     present(w, "debug_hud"), present(w, "error_overlay")], c.slice(7), JSON.stringify(c))
        }
    }

    function test_page_comes_back_fresh() {
        const w = openPlayer()
        let fs = page(w)
        fs.panel = "subs"
        Root.screen = "catalog"
        settle()
        Root.screen = "player"
        tryVerify(() => page(w) !== null)
        fs = page(w)
        compare([fs.panel, fs.controls_visible, present(w, "track_picker")], ["", true, false])
    }

    function test_video_click_closes_a_panel_before_toggling_play() {
        const w = openPlayer()
        const fs = page(w)
        fs.panel = "audio"
        Probe.clear()
        mouseClick(w.contentItem, 300, 360)
        compare([fs.panel, Probe.calls.length], ["", 0])
        mouseClick(w.contentItem, 300, 360)
        compare(Probe.calls, ["toggle_play()"])
    }

    function test_panel_toggles() {
        const w = openPlayer()
        const fs = page(w)
        const cc = named(w, "toggle_subs"), hd = named(w, "toggle_quality")
        const seen = []
        const watch = () => seen.push(fs.panel)
        fs.panelChanged.connect(watch)
        mouseClick(cc)
        mouseClick(cc)
        mouseClick(cc)
        mouseClick(hd)
        mouseClick(named(w, "toggle_party"))
        mouseClick(named(w, "toggle_audio"))
        fs.panelChanged.disconnect(watch)
        compare(seen, ["subs", "", "subs", "quality", "party", "audio"])
        compare(Probe.calls.length, 0)
    }

    function test_toggle_faces() {
        const w = openPlayer()
        page(w).panel = "subs"
        mouseMove(named(w, "toggle_quality"), 21, 21)
        const face = name => findNamed(named(w, name), "face")
        tryVerify(() => Qt.colorEqual(face("toggle_quality").color, "#24FFFFFF"))
        tryVerify(() => Qt.colorEqual(face("toggle_subs").color, "#14FFFFFF"))
        verify(Qt.colorEqual(face("toggle_audio").color, "transparent"))
        compare(Probe.calls.length, 0)
    }

    function test_long_title_never_pushes_the_toggles_out() {
        Root.now_playing = "<b>" + "A very long title & more ".repeat(40)
        const w = openPlayer()
        const t = named(w, "title")
        const party = named(w, "toggle_party")
        verify(t.truncated)
        verify(party.mapToItem(w.contentItem, 0, 0).x + 42 <= 1280 - 20 + 0.5)
        Root.now_playing = ""
    }

    function test_transport_buttons_fire_their_callbacks() {
        const w = openPlayer()
        mouseClick(named(w, "play_button"))
        mouseClick(named(w, "mute_button"))
        mouseClick(named(w, "fullscreen_button"))
        mouseClick(named(w, "back_button"))
        compare(Probe.calls, ["toggle_play()", "toggle_mute()", "toggle_fullscreen()", "back()"])
        // The page keeps the keys after a click: Space plays, not the clicked button.
        Probe.clear()
        mouseClick(named(w, "mute_button"))
        keyClick(Qt.Key_Space)
        compare(Probe.calls, ["toggle_mute()", "toggle_play()"])
    }

    function test_play_sign_and_mute_mark_follow_the_state() {
        const w = openPlayer()
        verify(named(w, "play_sign") !== null)
        Root.playing = true
        settle()
        verify(named(w, "pause_sign") !== null && named(w, "play_sign") === null)
        compare(named(w, "mute_mark").text, ")")
        Root.muted = true
        compare(named(w, "mute_mark").text, "×")
    }

    function test_volume_bar_shows_zero_while_muted_and_sends_its_value() {
        Root.volume = 0.7
        const w = openPlayer()
        const bar = named(w, "volume_bar")
        compare(bar.value, Root.volume)
        Root.muted = true
        compare(bar.value, 0)
        mouseClick(bar, 55, 12)
        compare(Probe.calls, ["set_volume(0.5)"])
    }

    function test_seek_bar_press_and_release() {
        Root.duration = 100
        const w = openPlayer()
        const area = named(w, "seek_area")
        const W = area.width
        // [press x, release x, want]
        const cases = [[0, 0, "seek_to(0)"], [W / 2, W / 2, "seek_to(50)"],
                       [W / 2, -200, "seek_to(0)"], [W / 2, W + 300, "seek_to(100)"]]
        const fs = page(w)
        for (const [px, rx, want] of cases) {
            Probe.clear()
            mousePress(area, px, 18)
            verify(fs.dragging)
            mouseMove(area, rx, 18)
            compare(Probe.calls.length, 0, "no seek while held")
            mouseRelease(area, rx, 18)
            verify(!fs.dragging)
            compare(Probe.calls, [want], px + "→" + rx)
            mouseMove(w.contentItem, 600, 300)
        }
    }

    function test_seek_bar_ignores_other_buttons() {
        Root.duration = 100
        Root.playing = true
        const w = openPlayer()
        const fs = page(w)
        const area = named(w, "seek_area")
        fs.controls_visible = false
        Probe.clear()
        mousePress(area, 20, 18, Qt.RightButton)
        mouseRelease(area, 20, 18, Qt.RightButton)
        mousePress(area, 20, 18, Qt.MiddleButton)
        mouseRelease(area, 20, 18, Qt.MiddleButton)
        verify(!fs.dragging)
        compare(Probe.calls.filter(c => c.startsWith("seek_to")), [])
    }

    function test_seek_bar_duration_zero_and_labels() {
        const w = openPlayer()
        const area = named(w, "seek_area")
        const fs = page(w)
        const label = named(w, "position_label")
        Root.position_text = "0:07"
        mousePress(area, area.width / 2, 18)
        compare(label.text, "0:00")
        compare(label.color, Qt.color("#E50914"))
        compare(named(w, "bubble_text").text, "0:00")
        mouseRelease(area, area.width / 2, 18)
        compare(label.text, "0:07")
        compare(Probe.calls.filter(c => c.startsWith("seek_to")), ["seek_to(0)"])
        // Position outside 0..duration, and non-finite values, stay within the track.
        Root.duration = 100
        const fill = named(w, "played_fill"), bar = named(w, "seek_bar")
        const cases = [[150, bar.width], [-5, 0], [NaN, 0], [Infinity, bar.width], [50, bar.width / 2]]
        for (const [p, want] of cases) {
            Root.position = p
            fuzzyCompare(fill.width, want, 0.01, "position " + p)
        }
        Root.duration = NaN
        compare(fill.width, 0)
    }

    function test_bubble_stays_inside_the_bar() {
        Root.duration = 7200
        const w = openPlayer()
        const area = named(w, "seek_area")
        const fs = page(w)
        const cases = [[0, "left"], [area.width - 1, "right"], [area.width / 2, "middle"]]
        for (const [x, where] of cases) {
            mouseMove(area, x, 18)
            const b = named(w, "bubble")
            verify(b !== null, where)
            const want = Math.max(Math.min(area.width * fs.hover_pos - b.width / 2, area.width - b.width), 0)
            fuzzyCompare(b.x, want, 0.01, where)
            verify(b.x >= 0 && b.x + b.width <= area.width + 0.01, where)
        }
        compare(named(w, "bubble_text").text, "1:00:00")
        mouseMove(w.contentItem, 600, 300)
        tryVerify(() => named(w, "bubble") === null)
    }

    function test_hide_timer_rules() {
        const w = openPlayer()
        const fs = page(w)
        // An interval well above the waits below, so a loaded machine that
        // runs them late still moves in time.
        fs.hide_interval = 1000
        Root.playing = true
        tryCompare(fs, "controls_visible", false, 5000)
        wait(300)
        compare(Probe.calls.filter(c => c.startsWith("controls_visible")), ["controls_visible_changed(false)"])
        // Activity brings them back; moves every 120 ms keep them.
        mouseMove(w.contentItem, 100, 300)
        verify(fs.controls_visible)
        for (let i = 0; i < 6; ++i) {
            wait(120)
            mouseMove(w.contentItem, 100 + i * 3, 300 + i)
        }
        verify(fs.controls_visible)
        // An open panel or a pause stops the countdown; closing starts a fresh one.
        fs.panel = "subs"
        wait(400)
        verify(fs.controls_visible)
        fs.panel = ""
        Root.playing = false
        wait(400)
        verify(fs.controls_visible)
        Root.playing = true
        wait(100)
        verify(fs.controls_visible)
        tryCompare(fs, "controls_visible", false, 5000)
        // A key press that does nothing still shows them.
        keyClick(Qt.Key_Shift)
        verify(fs.controls_visible)
    }

    function test_bars_slide_out_of_view() {
        Root.playing = true
        const w = openPlayer(1280, 720)
        const fs = page(w)
        const top = named(w, "top_bar"), bottom = named(w, "bottom_panel"), skip = named(w, "skip_button")
        compare([top.y, bottom.y, skip.y], [0, 600, 546])
        fs.controls_visible = false
        tryVerify(() => top.y === -96 && bottom.y === 720 && skip.y === 634, 1000)
    }

    function test_toast_timer_is_not_restarted_by_a_new_text() {
        const w = openPlayer()
        const fs = page(w)
        fs.toast_interval = 400
        Root.player_toast = "first"
        wait(250)
        Root.player_toast = "second"
        verify(present(w, "toast"))
        tryCompare(Root, "player_toast", "", 300)
        verify(!present(w, "toast"))
    }

    function test_toast_box_caps_at_page_width() {
        const w = openPlayer(400, 600)
        Root.player_toast = "A notice far too long to fit into a window this narrow, <b>plain</b> &amp; text"
        settle()
        const box = named(w, "toast_box")
        compare([box.width, box.x, named(w, "toast").y], [320, 40, 410])
        Root.player_toast = "ok"
        settle()
        verify(box.width < 320)
        compare(box.x, (400 - box.width) / 2)
    }

    function test_network_line_under_the_spinner() {
        const w = openPlayer(1280, 720)
        Root.player_buffering = true
        Root.player_net_wait = true
        settle()
        const line = named(w, "network_wait")
        compare((1280 - line.item.implicitWidth) / 2, line.item.x)
        compare([line.y, named(w, "buffering_spinner").x, named(w, "buffering_spinner").y], [404, 612, 332])
        compare(line.item.text, "Waiting for the network…")
        I18n.lang = "cs"
        compare(line.item.text, "Čekám na připojení k síti…")
    }

    function test_skip_button() {
        Root.duration = 600
        Root.skip_start = 10
        Root.skip_end = 10
        const w = openPlayer()
        const fs = page(w)
        const skip = named(w, "skip_button")
        const fill = named(w, "skip_fill")
        compare(skip.opacity, 0)
        Root.skip_label = "Skip intro"
        tryCompare(skip, "opacity", 1, 1000)
        compare(fs.last_skip_label, "Skip intro")
        // Zero-length marker: empty up to its time, full a millisecond after.
        for (const [p, want] of [[9, 0], [10, 0], [10.002, 1], [NaN, 0]]) {
            Root.position = p
            compare(skip.progress, want, "position " + p)
        }
        Root.skip_start = 100
        Root.skip_end = 200
        Root.position = 150
        compare(skip.progress, 0.5)
        compare(named(w, "skip_icon").path, "M8 5v14l11-7z")
        Root.skip_is_next = true
        compare(named(w, "skip_icon").path, "M6 18l8.5-6L6 6v12zM16 6v12h2V6h-2z")
        mouseClick(skip)
        verify(fs.activeFocus)
        keyClick(Qt.Key_Space)
        compare(Probe.calls, ["skip_marker()", "toggle_play()"])
        // Fading out keeps the old text and takes no clicks.
        Root.skip_label = ""
        compare(named(w, "skip_text").text, "Skip intro")
        Probe.clear()
        mouseClick(skip)
        verify(!Probe.calls.includes("skip_marker()"))
        tryCompare(skip, "opacity", 0, 1000)
    }

    function test_keys() {
        const w = openPlayer()
        const fs = page(w)
        const C = Qt.ControlModifier, S = Qt.ShiftModifier
        // [key, text, modifiers, volume, skip label, debug hud, panel, accepted, calls]
        const cases = [
            [Qt.Key_S, "\u0013", C | S, 1, "", false, "", true, ["pick_subtitle_file()"]],
            [Qt.Key_S, "S", C | S, 1, "", false, "", true, ["pick_subtitle_file()"]],
            [Qt.Key_S, "s", 0, 1, "", false, "", false, []],
            [Qt.Key_S, "S", S, 1, "", false, "", false, []],
            [Qt.Key_S, "\u0013", C, 1, "", false, "", false, []],
            [Qt.Key_Return, "\r", 0, 1, "", false, "", false, []],
            [Qt.Key_Return, "\r", 0, 1, "Skip intro", false, "", true, ["skip_marker()"]],
            [Qt.Key_Enter, "\r", 0, 1, "Skip intro", false, "", true, ["skip_marker()"]],
            [Qt.Key_Space, " ", 0, 1, "", false, "", true, ["toggle_play()"]],
            [Qt.Key_Left, "", 0, 1, "", false, "", true, ["seek_rel(-10)"]],
            [Qt.Key_Right, "", 0, 1, "", false, "", true, ["seek_rel(10)"]],
            [Qt.Key_Up, "", 0, 0.98, "", false, "", true, ["set_volume(1)"]],
            [Qt.Key_Up, "", 0, 1, "", false, "", true, ["set_volume(1)"]],
            [Qt.Key_Up, "", 0, 0.5, "", false, "", true, ["set_volume(0.550000012)"]],
            [Qt.Key_Down, "", 0, 0.03, "", false, "", true, ["set_volume(0)"]],
            [Qt.Key_Down, "", 0, 0, "", false, "", true, ["set_volume(0)"]],
            [Qt.Key_F, "f", 0, 1, "", false, "", true, ["toggle_fullscreen()"]],
            [Qt.Key_F, "\u0006", C, 1, "", false, "", true, ["toggle_fullscreen()"]],
            [Qt.Key_F, "F", S, 1, "", false, "", false, []],
            [Qt.Key_M, "m", 0, 1, "", false, "", true, ["toggle_mute()"]],
            [Qt.Key_M, "M", 0, 1, "", false, "", false, []],
            [Qt.Key_D, "d", 0, 1, "", false, "", true, ["debug_hud_changed(true)"]],
            [Qt.Key_D, "d", 0, 1, "", true, "", true, ["debug_hud_changed(false)"]],
            [Qt.Key_J, "j", 0, 1, "", false, "", false, []],
            [Qt.Key_J, "j", 0, 1, "", true, "", true, ["debug_save_json()"]],
            [Qt.Key_J, "J", 0, 1, "", true, "", false, []],
            [Qt.Key_Escape, "\u001b", 0, 1, "", false, "subs", true, []],
            [Qt.Key_Escape, "\u001b", 0, 1, "", false, "", true, ["back()"]],
            [Qt.Key_Shift, "", S, 1, "", false, "", false, []],
        ]
        for (const c of cases) {
            Root.volume = c[3]
            Root.skip_label = c[4]
            Root.debug_hud = c[5]
            fs.panel = c[6]
            fs.controls_visible = false
            Probe.clear()
            const accepted = fs.handle_key(c[0], c[1], c[2])
            compare([accepted, fs.controls_visible], [c[7], true], JSON.stringify(c))
            compare(Probe.calls.filter(x => !x.startsWith("controls_visible")), c[8], JSON.stringify(c))
            if (c[0] === Qt.Key_Escape) compare(fs.panel, "")
        }
        // Real key events, auto-repeat included.
        Probe.clear()
        keyPress(Qt.Key_Right)
        keyPress(Qt.Key_Right)
        keyRelease(Qt.Key_Right)
        keyClick("f")
        keyClick(Qt.Key_F, Qt.ControlModifier)
        keyClick(Qt.Key_S, Qt.ControlModifier | Qt.ShiftModifier)
        compare(Probe.calls.filter(x => !x.startsWith("controls_visible")),
                ["seek_rel(10)", "seek_rel(10)", "toggle_fullscreen()", "toggle_fullscreen()", "pick_subtitle_file()"])
    }

    Component { id: fieldComponent; TextInput { width: 200; height: 30; text: "AB12" } }

    // A focused field (the party room code) keeps the page's keys from acting
    // on what it leaves unused; when it goes, the keys come back to the page.
    function test_keys_while_a_text_field_is_focused() {
        const w = openPlayer()
        const fs = page(w)
        const field = fieldComponent.createObject(fs)
        field.forceActiveFocus()
        field.cursorPosition = 0
        for (const k of [Qt.Key_Left, Qt.Key_Up, Qt.Key_Down, Qt.Key_Space, Qt.Key_Return]) keyClick(k)
        keyClick("f")
        keyClick(Qt.Key_S, Qt.ControlModifier | Qt.ShiftModifier)
        compare(Probe.calls.filter(x => !x.startsWith("controls_visible")), ["pick_subtitle_file()"])
        Probe.clear()
        fs.panel = "party"
        keyClick(Qt.Key_Escape)
        compare(fs.panel, "")
        field.destroy()
        wait(20)
        verify(fs.activeFocus)
        keyClick("f")
        compare(Probe.calls.filter(x => !x.startsWith("controls_visible")), ["toggle_fullscreen()"])
    }

    // A popup that took the keys and closed (Escape, as a dialog's Cancel
    // does) hands them to the window's root: the page takes them back.
    Component {
        id: popupComponent
        Popup { width: 200; height: 100; focus: true; closePolicy: Popup.CloseOnEscape }
    }
    function test_keys_come_back_after_a_popup() {
        const w = openPlayer()
        const fs = page(w)
        verify(fs.activeFocus)
        const popup = popupComponent.createObject(w.contentItem)
        popup.open()
        tryVerify(() => popup.opened)
        verify(!fs.activeFocus)
        keyClick(Qt.Key_Escape)
        tryVerify(() => !popup.visible)
        tryVerify(() => fs.activeFocus)
        compare(w.activeFocusItem, fs)
        Probe.clear()
        keyClick(Qt.Key_Space)
        keyClick(Qt.Key_Escape)
        compare(Probe.calls.filter(x => !x.startsWith("controls_visible")), ["toggle_play()", "back()"])
        popup.destroy()
    }

    function test_track_picker() {
        Probe.set_tracks("subs", [{id: -1, label: "Off"}, {id: 3, label: "English"}, {id: 999998, label: "<b>file.srt</b>"}])
        Root.subtitle_label = "EN"
        Root.selected_subtitle = 3
        const w = openPlayer(1280, 500)
        const fs = page(w)
        fs.panel = "subs"
        settle()
        const loader = named(w, "track_picker")
        const body = loader.item
        compare([loader.x, loader.y, body.width], [924, 84, 340])
        const rows = findAll(body, "track_row", []).sort((a, b) => a.y - b.y)
        compare(rows.map(r => r.label), ["Off   ·   EN forced", "English", "<b>file.srt</b>"])
        compare(rows.map(r => r.selected), [false, true, false])
        compare(findNamed(body, "picker_heading").text, "Subtitles")
        const heading = findNamed(body, "picker_heading").implicitHeight
        compare(body.height, 18 + heading + 4 + 6 + 4 + (3 * 46 + 2 * 2) + 18 + 36)
        I18n.lang = "cs"
        compare(rows[0].label, "Off   ·   EN vynucené")
        mouseClick(rows[2])
        compare(Probe.calls, ["select_subtitle(999998)"])
        compare(fs.panel, "")
    }

    function test_track_picker_caps_and_scrolls() {
        const many = []
        for (let i = 0; i < 1000; ++i) many.push({id: i, label: "Row " + i})
        many[0] = {id: -1, label: "Automatic (ABR)"}
        Probe.set_tracks("quality", many)
        Root.active_quality = "1080p"
        const w = openPlayer(1280, 500)
        page(w).panel = "quality"
        settle()
        const body = named(w, "track_picker").item
        compare(body.height, 360)
        const rows = findAll(body, "track_row", [])
        compare(rows.length, 1000)
        verify(rows.some(r => r.label === "Automatic (ABR)   ·   1080p"))
    }

    function test_hud_tones_and_caps() {
        const lines = []
        for (let t = -1; t <= 8; ++t) lines.push({text: "tone " + t + " <b>&amp;</b>", tone: t})
        lines.push({text: "x".repeat(600), tone: 1})
        Probe.set_hud_lines(lines)
        Root.debug_hud = true
        const w = openPlayer(800, 200)
        const panel = named(w, "hud_panel")
        const rows = findAll(panel, "hud_line", []).sort((a, b) => a.y - b.y)
        compare(rows.length, 11)
        compare(rows.map(r => r.color.toString()),
                ["#00000000", "#ffffff", "#9cdcfe", "#b5e8a8", "#f0d98c", "#d7b4f3", "#a0a0a0", "#ff8a7a", "#707070",
                 "#00000000", "#9cdcfe"].map(c => Qt.color(c).toString()))
        compare(rows.map(r => r.font.weight), [400, 700, 400, 400, 400, 400, 400, 400, 400, 400, 400])
        compare(rows[2].text, "tone 1 <b>&amp;</b>")
        compare([panel.width, panel.height], [800 - 36, 200 - 36])
        verify(rows[10].truncated)
        Probe.set_hud_lines([])
        tryCompare(panel, "width", 28)
        tryCompare(panel, "height", 20)
    }

    function test_error_overlay() {
        Root.player_loading = true
        Root.player_status = "Starting…"
        const w = openPlayer()
        verify(present(w, "overlay_spinner") && !present(w, "overlay_buttons"))
        compare(named(w, "overlay_status").color, Qt.color("#9AA0AB"))
        // A click on the dark background reaches nothing beneath.
        mouseClick(w.contentItem, 200, 200)
        compare(Probe.calls, [])
        keyClick(Qt.Key_Space)
        compare(Probe.calls.filter(x => !x.startsWith("controls_visible")), ["toggle_play()"])
        Root.player_error = true
        Root.player_status = "Playback failed: " + "the service is unreachable ".repeat(20)
        I18n.lang = "cs"
        settle()
        verify(!present(w, "overlay_spinner") && present(w, "overlay_warning"))
        // The long cause wraps, whole, within the page's side margins.
        const status = named(w, "overlay_status")
        verify(!status.truncated)
        verify(status.lineCount > 1)
        compare(status.mapToItem(w.contentItem, 0, 0).x, 26)
        compare(status.width, w.width - 52)
        compare(named(w, "overlay_status").color, Qt.color("#FF5C5C"))
        const retry = named(w, "retry_button"), back = named(w, "overlay_back_button")
        compare([retry.children[0].text, back.children[0].text], ["Zkusit znovu", "Zpět"])
        // The row lays out the Czech labels on a later polish: waited for, not assumed.
        tryVerify(() => retry.x + retry.width + 12 <= back.x + 0.5, 60000)
        const buttons = named(w, "overlay_buttons")
        tryVerify(() => Math.abs(buttons.mapToItem(w.contentItem, buttons.width / 2, 0).x - 640) <= 1, 60000)
        Probe.clear()
        mouseClick(retry)
        mouseClick(back)
        keyClick(Qt.Key_Escape)
        compare(Probe.calls.filter(x => !x.startsWith("controls_visible")), ["retry_playback()", "back()", "back()"])
    }

    function test_overlay_movement_brings_the_cursor_back() {
        Root.player_loading = true
        Root.player_error = true
        Root.playing = true
        const w = openPlayer()
        const fs = page(w)
        fs.controls_visible = false
        mouseMove(w.contentItem, 300, 300)
        mouseMove(w.contentItem, 320, 310)
        verify(fs.controls_visible)
    }

    function test_leaving_with_hidden_controls_shows_the_cursor() {
        const w = openPlayer()
        page(w).controls_visible = false
        Probe.clear()
        Root.screen = "login"
        settle()
        compare(Probe.calls, ["controls_visible_changed(true)"])
    }

    function test_reactions_picker() {
        const w = openPlayer(1280, 720)
        const fs = page(w)
        verify(!present(w, "reaction_picker"))
        PartyUi.in_room = true
        PartyUi.pending = true
        verify(!present(w, "reaction_picker"))
        PartyUi.pending = false
        verify(present(w, "reaction_picker"))
        const l = named(w, "reaction_picker")
        compare([l.x, l.y], [490, 720 - 120 - 34])
        const names = ["laugh", "love", "wow", "sad", "scared", "angry", "fire", "clap"]
        for (const n of names) mouseClick(named(w, "reaction_" + n))
        compare(Probe.calls, names.map(n => "react(" + n + ")"))
        // Hidden with the controls: no clicks.
        fs.controls_visible = false
        tryCompare(l.item, "opacity", 0, 1000)
        Probe.clear()
        mouseClick(named(w, "reaction_fire"))
        verify(!Probe.calls.includes("react(fire)"))
        PartyUi.in_room = false
        verify(!present(w, "reaction_picker"))
    }
}

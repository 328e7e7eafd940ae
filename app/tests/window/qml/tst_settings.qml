import QtQuick
import QtTest
import Quellmont

TestCase {
    id: tc
    name: "SettingsPage"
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
    function openPage(width, height) {
        const w = createTemporaryObject(appComponent, tc)
        verify(w)
        if (width) w.width = width
        if (height) w.height = height
        w.visible = true
        Root.screen = "catalog"
        Root.tab = "settings"
        tryVerify(() => findNamed(w.contentItem, "settings_page") !== null)
        settle()
        return w
    }
    function named(w, name) { return findNamed(w.contentItem, name) }
    // The names of a card's shown children, top to bottom (a Loader stands
    // for what it holds).
    function shownOrder(card) {
        const inner = card.children[0]
        const out = []
        for (let i = 0; i < inner.children.length; ++i) {
            const c = inner.children[i]
            if (!c.visible) continue
            let n = c.objectName
            if (c.item !== undefined && c.item !== null && c.item.objectName) n = c.item.objectName
            out.push([c.y, n === "" ? (c.height === 1 ? "-" : "?") : n])
        }
        return out.sort((a, b) => a[0] - b[0]).map(p => p[1])
    }
    function device(id, name, extra) {
        const d = {id: id, name: name, detail: "Linux · PC", platform: "linux", current: false, removable: true}
        return Object.assign(d, extra || {})
    }
    function valueOf(w, row) { return findNamed(named(w, row), "value") }

    function init() {
        Root.screen = "login"
        Root.tab = "home"
        I18n.lang = "en"
        Root.platform_macos = false
        Root.platform_windows = false
        Root.preferred_hdr = false
        Root.preferred_switching = false
        Root.preferred_native_hdr_off = true
        Root.preferred_spatial_audio_off = true
        Root.preferred_hdr_decode_8bit = false
        Root.preferred_subtitle_color = "default"
        Root.preferred_font_cache_mb = 500
        Root.font_cache_size = ""
        Root.preferred_graphics = "dx12"
        Root.graphics_running = "dx12"
        Root.settings_devices_loading = false
        Root.update_status = ""
        Root.update_ready = false
        Root.update_busy = false
        Root.update_progress = 0
        Root.profile_username = ""
        Root.profile_email = ""
        Root.profile_name = ""
        Probe.set_settings_devices([])
        Probe.handle_settings()
        Probe.clear()
    }

    function test_conditional_rows_for_each_platform() {
        const fixed = ["hdr_row", "-", "switching_row", "-", "language_row", "-", "sub_color_row", "-",
                       "font_cache_row", "-", "font_clear_row"]
        const cases = [
            [false, false, fixed, ["version_row", "update_buttons"], 477],
            [true, false, ["hdr_row", "-", "native_hdr_row", "-", "hdr_8bit_row"].concat(fixed.slice(1)),
             ["version_row", "update_buttons"], 477 + 2 * 79],
            [false, true, ["hdr_row", "-", "spatial_row"].concat(fixed.slice(1)),
             ["graphics_row", "-", "version_row", "update_buttons"], 477 + 79],
            [true, true, ["hdr_row", "-", "native_hdr_row", "-", "hdr_8bit_row", "-", "spatial_row"]
                 .concat(fixed.slice(1)),
             ["graphics_row", "-", "version_row", "update_buttons"], 477 + 3 * 79],
        ]
        const w = openPage(1280, 820)
        const player = named(w, "player_card")
        const app = named(w, "application_card")
        const plain = app.height
        for (const [mac, win, rows, appRows, height] of cases) {
            Root.platform_macos = mac
            Root.platform_windows = win
            settle()
            const what = "mac " + mac + " windows " + win
            compare(shownOrder(player), rows, what)
            compare(shownOrder(app), appRows, what)
            compare(player.height, height, what)
            if (win) compare(app.height, plain + named(w, "graphics_row").height + 25, what)
            else compare(app.height, plain, what)
        }
        // The switch rows are 66 each and 13 apart through their divider.
        Root.platform_macos = false
        Root.platform_windows = false
        settle()
        const hdr = named(w, "hdr_row")
        const sw = named(w, "switching_row")
        compare([hdr.height, sw.height, sw.y - hdr.y - hdr.height], [66, 66, 13])
        compare(named(w, "font_cache_row").height, 72)
    }

    function test_widths_follow_the_window() {
        Root.settings_devices_loading = true
        const cases = [[1280, 640, 272], [736, 640, 272], [600, 504, 204], [400, 304, 104]]
        for (const [width, card, spinnerX] of cases) {
            const w = openPage(width, 820)
            const page = named(w, "settings_page")
            for (const name of ["profile_card", "player_card", "settings_devices_card", "application_card"]) {
                const c = named(w, name)
                compare([c.width, c.mapToItem(page, 0, 0).x], [card, 48], name + " at " + width)
            }
            compare(named(w, "hdr_row").width, card - 40)
            compare(named(w, "profile_header").width, page.width - 96)
            compare(named(w, "settings_devices_spinner").x, spinnerX, "spinner at " + width)
            w.destroy()
            Root.screen = "login"
            wait(0)
        }
    }

    function test_devices_card_height_and_rows() {
        const w = openPage(1280, 1800)
        const card = named(w, "settings_devices_card")
        const hint = named(w, "settings_devices_hint")
        tryCompare(card, "height", 40 + hint.height)
        Root.settings_devices_loading = true
        tryCompare(card, "height", 40 + hint.height + 66)
        Probe.set_settings_devices([device("me", "This laptop", {current: true, removable: false}),
                                    device("tv", "Living room"), device("ph", "Phone")])
        tryCompare(card, "height", 40 + hint.height + 66 + 3 * 78)
        Root.settings_devices_loading = false
        tryCompare(card, "height", 40 + hint.height + 3 * 78)
        const rows = findAll(w.contentItem, "settings_device_row", []).sort((a, b) => a.y - b.y)
        compare(rows.length, 3)
        tryCompare(rows[0], "y", hint.y + hint.height + 10)
        compare(findNamed(rows[0], "marker").item.text, "this device")
        mouseClick(findNamed(rows[2], "remove"))
        mouseClick(findNamed(rows[2], "remove"))
        compare(Probe.calls, ["remove_settings_device(ph)", "remove_settings_device(ph)"])
    }

    function test_switches_are_linked_both_ways() {
        Root.preferred_switching = true  // the root's value wins at creation
        Root.platform_macos = true
        const w = openPage(1280, 1800)
        const hdr = named(w, "hdr_row")
        const sw = named(w, "switching_row")
        compare([hdr.checked, sw.checked], [false, true])
        mouseClick(findNamed(hdr, "switch"))
        compare(Root.preferred_hdr, true)
        // The root is written before the callback runs.
        compare(Probe.calls, ["prefs_changed() hdr=1 native=1 8bit=0 spatial=1 switching=1"])
        // Application writes move the switches and fire nothing.
        Root.preferred_switching = false
        Root.preferred_hdr = false
        compare([hdr.checked, sw.checked], [false, false])
        compare(Probe.calls.length, 1)
        // A flipped switch still follows the root afterwards.
        mouseClick(findNamed(hdr, "switch"))
        Root.preferred_hdr = false
        compare(hdr.checked, false)
        const nativeRow = named(w, "native_hdr_row")
        mouseClick(findNamed(nativeRow, "switch"))
        compare(Root.preferred_native_hdr_off, false)
        compare(Probe.calls[2], "prefs_changed() hdr=0 native=0 8bit=0 spatial=1 switching=0")
        // Recreated, the conditional row shows the root again.
        Root.platform_macos = false
        settle()
        Root.preferred_native_hdr_off = true
        Root.platform_macos = true
        settle()
        compare(named(w, "native_hdr_row").checked, true)
    }

    // Tab reaches a switch; Space, Return and keypad Enter each flip it once
    // and report it; the focus ring shows while it has the focus.
    function test_keys_flip_a_focused_switch() {
        const w = openPage(1280, 1800)
        const hdr = named(w, "hdr_row")
        const toggle = findNamed(hdr, "switch")
        const ring = findNamed(hdr, "focus_border")
        verify(ring)
        verify(!ring.visible)
        for (let i = 0; i < 20 && !toggle.activeFocus; ++i) keyClick(Qt.Key_Tab)
        verify(toggle.activeFocus, "Tab reaches the first switch")
        verify(ring.visible)
        // The ring stands clear of the switch's track, on every side.
        const track = toggle.indicator
        const r = ring.mapToItem(toggle, 0, 0)
        const t = track.mapToItem(toggle, 0, 0)
        verify(r.x < t.x && r.y < t.y && r.x + ring.width > t.x + track.width && r.y + ring.height > t.y + track.height)
        const keys = [[Qt.Key_Return, Qt.NoModifier, true], [Qt.Key_Enter, Qt.KeypadModifier, false],
                      [Qt.Key_Space, Qt.NoModifier, true]]
        const want = []
        for (const [key, mods, on] of keys) {
            keyClick(key, mods)
            compare([hdr.checked, Root.preferred_hdr], [on, on], "key " + key)
            want.push("prefs_changed() hdr=" + (on ? 1 : 0) + " native=1 8bit=0 spatial=1 switching=0")
        }
        compare(Probe.calls, want)
        // Other keys travel on: Tab moves the focus and the ring with it.
        keyClick(Qt.Key_Tab)
        verify(!toggle.activeFocus)
        verify(!ring.visible)
        const next = findNamed(named(w, "switching_row"), "switch")
        verify(next.activeFocus)
        verify(findNamed(named(w, "switching_row"), "focus_border").visible)
    }

    function test_cycles_write_the_root_then_call() {
        const w = openPage(1280, 1800)
        const colour = named(w, "sub_color_row")
        const colourSteps = [["Yellow", "#ffcc00"], ["Green", "#40ff40"], ["Default", "#e50914"]]
        compare(valueOf(w, "sub_color_row").text, "Default")
        for (const [label, tone] of colourSteps) {
            mouseClick(colour)
            compare([valueOf(w, "sub_color_row").text, valueOf(w, "sub_color_row").color.toString()], [label, tone])
        }
        compare(Probe.calls, ["sub_color_changed(yellow) root=yellow", "sub_color_changed(green) root=green",
                              "sub_color_changed(default) root=default"])
        Root.preferred_subtitle_color = "Yellow"
        compare(valueOf(w, "sub_color_row").text, "Default")
        mouseClick(colour)
        compare(Root.preferred_subtitle_color, "default")

        Probe.clear()
        const cache = named(w, "font_cache_row")
        const cacheSteps = [["Off", "#9aa0ab"], ["100 MB", "#e50914"], ["200 MB", "#e50914"], ["500 MB", "#e50914"]]
        for (const [label, tone] of cacheSteps) {
            mouseClick(cache)
            compare([valueOf(w, "font_cache_row").text, valueOf(w, "font_cache_row").color.toString()], [label, tone])
        }
        compare(Probe.calls, ["font_cache_limit_changed(0) root=0", "font_cache_limit_changed(100) root=100",
                              "font_cache_limit_changed(200) root=200", "font_cache_limit_changed(500) root=500"])
        for (const [pushed, label] of [[300, "300 MB"], [-5, "Off"]]) {
            Root.preferred_font_cache_mb = pushed
            compare(valueOf(w, "font_cache_row").text, label)
            mouseClick(cache)
            compare(Root.preferred_font_cache_mb, 0)
        }

        Probe.clear()
        compare(valueOf(w, "font_clear_row").text, "\u2026")
        mouseClick(named(w, "font_clear_row"))
        compare(Probe.calls, ["font_cache_clear()"])
        compare(valueOf(w, "font_clear_row").text, "\u2026")
        Root.font_cache_size = "1.5 MB"
        compare(valueOf(w, "font_clear_row").text, "1.5 MB")

        Probe.clear()
        const lang = named(w, "language_row")
        mouseClick(lang)
        compare([I18n.lang, valueOf(w, "language_row").text, named(w, "player_header").text],
                ["cs", "Čeština", "PŘEHRÁVAČ"])
        mouseClick(lang)
        compare(I18n.lang, "en")
        I18n.lang = "de"
        compare(valueOf(w, "language_row").text, "English")
        mouseClick(lang)
        compare(Probe.calls, ["lang_changed(cs) lang=cs", "lang_changed(en) lang=en", "lang_changed(cs) lang=cs"])
    }

    function test_graphics_chooser_notes() {
        Root.platform_windows = true
        const w = openPage(1280, 1800)
        const row = named(w, "graphics_row")
        const notes = () => [findNamed(row, "graphics_restart_note").visible,
                             findNamed(row, "graphics_running_note").visible]
        compare([findNamed(row, "value").text, notes()], ["DirectX 12", [true, false]])
        // At least 72, else its text column: title, hint and note, 4 apart.
        const column = [findNamed(row, "title"), findNamed(row, "description"), findNamed(row, "graphics_restart_note")]
        compare(row.height, Math.max(72, column[0].height + column[1].height + column[2].height + 8))
        mouseClick(row)
        compare([Root.preferred_graphics, findNamed(row, "value").text, notes()], ["vulkan", "Vulkan", [false, true]])
        compare(findNamed(row, "graphics_running_note").text, "The app is still running on DirectX 12 – please restart it.")
        I18n.lang = "cs"
        compare(findNamed(row, "graphics_running_note").text,
                "Aplikace stále běží na rozhraní DirectX 12 – restartujte ji prosím.")
        mouseClick(row)
        compare(notes(), [true, false])
        compare(Probe.calls, ["graphics_changed(vulkan) root=vulkan", "graphics_changed(dx12) root=dx12"])
        Root.preferred_graphics = "Vulkan"
        compare([findNamed(row, "value").text, notes()], ["DirectX 12", [false, true]])
    }

    function test_update_rows() {
        const w = openPage(1280, 1800)
        const card = named(w, "application_card")
        const plain = card.height
        const label = () => findNamed(named(w, "check_button"), "label").text
        compare([label(), named(w, "check_button").opacity, named(w, "update_status_slot").visible], ["Check for updates", 1, false])
        Root.update_busy = true
        const cases = [[-1, "Checking…"], [0, "Downloading… 0 %"], [0.07, "Downloading… 7 %"],
                       [0.125, "Downloading… 13 %"], [0.005, "Downloading… 0 %"], [1, "Downloading… 100 %"],
                       [1.5, "Downloading… 150 %"]]
        for (const [p, text] of cases) {
            Root.update_progress = p
            compare(label(), text, "progress " + p)
        }
        settle()
        compare(card.height, plain + 18)
        const check = named(w, "check_button")
        compare(check.opacity, 0.5)
        mouseClick(check)
        findNamed(check, "face").Accessible.pressAction()
        compare(Probe.calls, [])
        Root.update_busy = false
        Root.update_progress = 0
        mouseClick(named(w, "check_button"))
        compare(Probe.calls, ["check_updates()"])
        // Width follows the label: its natural width + 48.
        const b = named(w, "check_button")
        compare(b.width, findNamed(b, "label").implicitWidth + 48)

        Root.update_status = " "
        settle()
        const status = named(w, "update_status")
        compare(status.width, 600)
        compare(card.height, plain + 12 + status.height)
        compare(status.color.toString(), "#9aa0ab")
        Root.update_ready = true
        settle()
        compare(status.color.toString(), "#e50914")
        verify(named(w, "check_button") === null)
        mouseClick(named(w, "restart_button"))
        compare(Probe.calls, ["check_updates()", "apply_update()"])
    }

    // Assistive technology hears what the eye sees: a busy check button is
    // not enabled and its default action does nothing; the restart button
    // is always enabled.
    function test_update_buttons_report_their_state_to_assistive_technology() {
        const w = openPage(1280, 1800)
        const face = () => findNamed(named(w, "check_button"), "face")
        const cases = [[false, 0, "Check for updates", true], [true, -1, "Checking…", false],
                       [true, 0.5, "Downloading… 50 %", false], [false, 0, "Check for updates", true]]
        for (const [busy, progress, label, enabled] of cases) {
            Root.update_busy = busy
            Root.update_progress = progress
            const a = Probe.accessible(face())
            compare([a.role, a.name, a.enabled], [Accessible.Button, label, enabled], "busy " + busy)
            verify(a.actions.indexOf("Press") >= 0, a.actions)
        }
        Root.update_busy = true
        face().Accessible.pressAction()
        Root.update_busy = false
        face().Accessible.pressAction()
        compare(Probe.calls, ["check_updates()"])
        Root.update_ready = true
        settle()
        const restart = Probe.accessible(findNamed(named(w, "restart_button"), "face"))
        compare([restart.name, restart.enabled], ["Restart and update", true])
    }

    function test_profile_texts_are_plain() {
        Root.profile_username = "<b>demo</b>"
        Root.profile_email = "\u202Eevil@example.com"
        Root.profile_name = "Ann\tLee"
        const w = openPage(1280, 1800)
        compare(named(w, "username_value").text, "<b>demo</b>")
        compare(named(w, "username_value").textFormat, Text.PlainText)
        compare(named(w, "mail_value").text, "\u202Eevil@example.com")
        const card = named(w, "profile_card")
        const rows = ["username_row", "mail_row", "name_row"].map(n => named(w, n).height)
        compare(card.height, rows[0] + rows[1] + rows[2] + 134)
        mouseClick(named(w, "logout_button"))
        compare(Probe.calls, ["logout()"])
    }

    function test_each_visit_starts_at_the_top() {
        const w = openPage(1280, 500)
        const page = named(w, "settings_page")
        const flick = page.contentItem
        verify(flick.contentHeight > page.height)
        flick.contentY = 300
        compare(flick.contentY, 300)
        Root.tab = "home"
        tryVerify(() => named(w, "settings_page") === null)
        Root.tab = "settings"
        tryVerify(() => named(w, "settings_page") !== null)
        settle()
        compare(named(w, "settings_page").contentItem.contentY, 0)
        compare(named(w, "profile_header").mapToItem(named(w, "settings_page"), 0, 0).y, 28)
    }
}

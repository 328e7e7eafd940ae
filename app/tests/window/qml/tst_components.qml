import QtQuick
import QtQuick.Window
import QtTest
import Quellmont

// The shared components one by one: geometry from their numbers, states,
// signals, plain-text handling and a few colour probes of grabbed images.
TestCase {
    id: tc
    name: "Components"
    when: windowShown

    // Input reaches items of a window of their own, not the test's view.
    Component { id: hostWindow; Window { width: 900; height: 600; visible: true; color: "#0B0B0F" } }
    property var host: null
    function init() {
        host = createTemporaryObject(hostWindow, tc)
        waitForRendering(host.contentItem)
    }
    function make(component, props) {
        const o = createTemporaryObject(component, host.contentItem, props || {})
        verify(o)
        return o
    }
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
    function fuzzy(actual, expected, what, tolerance) {
        verify(Math.abs(actual - expected) < (tolerance || 0.001), what + ": " + actual + " != " + expected)
    }
    function sameColour(actual, expected, tolerance, what) {
        const a = Qt.color(actual), e = Qt.color(expected)
        const d = Math.max(Math.abs(a.r - e.r), Math.abs(a.g - e.g), Math.abs(a.b - e.b)) * 255
        verify(d <= tolerance, (what || "colour") + ": " + a + " != " + e)
    }

    Component { id: posterCard; PosterCard { x: 20; y: 20; width: 152; height: 228 } }
    Component { id: genreTile; GenreTile { x: 20; y: 20; width: 295.5; height: 166.21875 } }
    Component { id: spinner; QmSpinner {} }
    Component { id: chip; Chip {} }
    Component { id: navTab; NavTab { height: 64 } }
    Component { id: deviceRow; DeviceRow { x: 10; y: 10; width: 620; current_label: "this device" } }
    Component { id: settingRow; SettingRow { x: 10; y: 10; width: 600 } }
    Component { id: infoTag; InfoTag { x: 10; y: 10 } }
    Component { id: volumeBar; VolumeBar { x: 50; y: 50 } }
    Component { id: trackRow; TrackRow { x: 10; y: 10; width: 300 } }
    Component { id: progressBar; UpdateProgressBar { x: 10; y: 10; width: 400 } }
    Component { id: pathIcon; PathIcon { width: 13; height: 13 } }
    SignalSpy { id: spy }
    function listen(target, signalName) {
        spy.signalName = signalName
        spy.target = target
        spy.clear()
    }

    // Wordmark

    Component { id: wordmark; Wordmark {} }

    function test_wordmark_geometry_data() {
        return [
            { tag: "top bar", size: 21, height: 64, logoY: 11 },
            { tag: "sign-in", size: 30, height: 60, logoY: 0 },
            // Too little height: the logo overflows downwards only.
            { tag: "short", size: 21, height: 30, logoY: 0 },
        ]
    }
    function test_wordmark_geometry(d) {
        const m = make(wordmark, { size: d.size, height: d.height, width: 600 })
        const logo = findNamed(m, "logo"), first = findNamed(m, "first"), second = findNamed(m, "second")
        compare(logo.width, 2 * d.size)
        compare(logo.y, d.logoY)
        compare(first.font.pixelSize, d.size)
        fuzzy(m.implicitWidth, 2 * d.size + 10 + first.width + 10 + second.width, "natural width")
        // Packed at the start: the extra width stays at the right.
        fuzzy(first.mapToItem(m, 0, 0).x, 2 * d.size + 10, "first word x")
        compare(first.height, d.height)
        compare(first.verticalAlignment, Text.AlignVCenter)
        sameColour(first.color, "#F5F6F8", 0)
        sameColour(second.color, "#E50914", 0)
    }

    // Poster card

    function test_card_grows_on_hover_and_reports_each_entry() {
        const card = make(posterCard, { item: { title: "A", has_poster: false } })
        const face = findNamed(card, "face")
        fuzzy(face.width, 0.96 * 152, "rest width")
        fuzzy(face.x, (152 - 0.96 * 152) / 2, "rest x")
        listen(card, "hovered")
        mouseMove(card, 76, 114)
        tryCompare(face, "width", 152)
        compare(face.height, 228)
        compare(face.x, 0)
        compare(findNamed(card, "border").border.width, 2)
        compare(findNamed(card, "shadow").blur, 26)
        mouseMove(host.contentItem, 600, 500)
        tryCompare(face, "width", 0.96 * 152)
        compare(findNamed(card, "shadow").blur, 0)
        mouseMove(card, 76, 114)
        compare(spy.count, 2)
        listen(card, "clicked")
        mouseClick(card)
        compare(spy.count, 1)
    }

    function test_card_placeholder_follows_the_flag_alone() {
        const card = make(posterCard, { item: { title: "No Poster", has_poster: false } })
        verify(findNamed(card, "placeholder").item)
        compare(findNamed(card, "poster").item, null)
        card.item = { title: "Flagged", has_poster: true, poster: undefined }
        compare(findNamed(card, "placeholder").item, null)
        verify(findNamed(card, "poster").item)
        compare(findNamed(card, "title").text, "Flagged")
        // No picture under the flag: the card face shows through.
        waitForRendering(card)
        const shot = grabImage(card)
        sameColour(shot.pixel(76, 40), "#1F222B", 2, "face")
    }

    function test_card_texts_are_plain_and_stay_inside() {
        const longTitle = "<b>Bold?</b> &amp; an unbroken Supercalifragilisticexpialidociousnessitude and more words after it"
        const card = make(posterCard, { item: { title: longTitle, has_poster: false } })
        const title = findNamed(card, "title")
        verify(title.truncated)
        compare(title.lineCount, 1)
        verify(title.text.indexOf("<b>") === 0)
        const text = findNamed(card, "placeholder_text")
        verify(text.lineCount > 2, "wraps: " + text.lineCount)
        fuzzy(text.width, 0.84 * 0.96 * 152, "placeholder width")
        // Every line fits the box, the long word included.
        verify(text.contentWidth <= text.width + 0.5, text.contentWidth + " > " + text.width)
        verify(text.height <= 0.96 * 228)
        // Far more text than the face holds: elided, never taller than the face.
        card.item = { title: new Array(80).join("word "), has_poster: false }
        const more = findNamed(card, "placeholder_text")
        verify(more.truncated)
        verify(more.height <= 0.96 * 228, more.height)
    }

    // Genre tile

    function test_watermark_size_data() {
        return [
            // Hovered 1320 tile: 1.15 * 295.5 / 5, under the 80 % cap.
            { tag: "Drama", name: "Drama", over: true, size: 1.15 * 295.5 / 5 },
            // Two letters count as three; capped at 80 % of the height.
            { tag: "short", name: "Io", over: true, size: Math.min(0.8 * 166.21875, 1.15 * 295.5 / 3) },
            { tag: "empty", name: "", over: true, size: Math.min(0.8 * 166.21875, 1.15 * 295.5 / 3) },
            // Long names shrink to the 20 % floor (at rest: 96 %).
            { tag: "long", name: "Documentary!", over: false, size: 0.2 * 0.96 * 166.21875 },
            // Grapheme clusters: an accent over a letter is one character.
            { tag: "combining", name: "e\u0301e\u0301e\u0301e\u0301", over: true, size: 1.15 * 295.5 / 4 },
        ]
    }
    function test_watermark_size(d) {
        const tile = make(genreTile, { item: { name: d.name, color: "#8E44AD" } })
        if (d.over) {
            mouseMove(tile, 100, 80)
            tryCompare(tile.face, "width", 295.5)
        }
        fuzzy(tile.watermarkSize, d.size, "watermark", 0.01)
        compare(findNamed(tile, "watermark").text, d.name.toUpperCase())
    }

    function test_graphemes() {
        compare(GridMath.graphemes("Drama"), 5)
        compare(GridMath.graphemes("e\u0301"), 1)
        compare(GridMath.graphemes("\u{1F468}\u200D\u{1F469}\u200D\u{1F467}"), 1)
        compare(GridMath.graphemes(""), 0)
    }

    function test_genre_tile_name_elides_and_clicks() {
        const tile = make(genreTile, { item: { name: "A genre with a name far too long for the caption line", color: "#000000" } })
        verify(findNamed(tile, "name").truncated)
        compare(findNamed(tile, "watermark").text, "A GENRE WITH A NAME FAR TOO LONG FOR THE CAPTION LINE")
        listen(tile, "clicked")
        mouseClick(tile)
        compare(spy.count, 1)
        // Black darkens to black: the top-left of the face stays black.
        waitForRendering(tile)
        sameColour(grabImage(tile).pixel(20, 16), "#000000", 3, "top-left")
    }

    Component {
        id: clippedText
        ClippedText {
            x: 20; y: 20; width: 120; height: 80
            box: Qt.rect(0, -20, 120, 120)
            text: "\u2588\u2588\u2588\u2588"
            font.pixelSize: 120
            color: "#FFFFFF"
        }
    }

    function test_watermark_is_cut_at_the_rounded_outline() {
        // Full blocks cover the whole box; square corners show them.
        const square = make(clippedText, { radius: 0 })
        waitForRendering(square)
        sameColour(grabImage(square).pixel(0, 0), "#FFFFFF", 8, "square corner")
        const round = make(clippedText, { x: 200, radius: 10 })
        waitForRendering(round)
        const shot = grabImage(round)
        sameColour(shot.pixel(0, 0), "#0B0B0F", 2, "rounded corner")
        sameColour(shot.pixel(119, 79), "#0B0B0F", 2, "rounded corner")
        sameColour(shot.pixel(60, 40), "#FFFFFF", 8, "middle")
        // Right-aligned: a line wider than the box overflows at the left.
        round.text = "\u2588"
        round.font.pixelSize = 40
        waitForRendering(round)
        sameColour(grabImage(round).pixel(110, 40), "#FFFFFF", 8, "right end")
        sameColour(grabImage(round).pixel(10, 40), "#0B0B0F", 2, "left free")
    }

    // Busy indicator

    function test_spinner_dot_data() {
        return [
            { tag: "0", t: 0, x: 42.5, y: 22.5 },
            { tag: "one turn", t: 1100, x: 42.5, y: 22.5 },
            { tag: "quarter", t: 275, x: 22.5, y: 42.5 },
            { tag: "half", t: 550 + 3 * 1100, x: 2.5, y: 22.5 },
            { tag: "three quarters", t: 825, x: 22.5, y: 2.5 },
        ]
    }
    function test_spinner_dot(d) {
        const s = make(spinner, { clock_ms: d.t })
        const dot = findNamed(s, "dot")
        fuzzy(dot.x, d.x, "x", 1e-6)
        fuzzy(dot.y, d.y, "y", 1e-6)
        compare(s.width, 56)
    }

    function test_spinners_turn_in_step_on_one_clock() {
        const before = AnimationClock.holders
        const a = make(spinner)
        wait(120)
        const b = make(spinner, { x: 100 })
        compare(AnimationClock.holders, before + 2)
        const t0 = AnimationClock.ms
        tryVerify(() => AnimationClock.ms > t0 + 50)
        compare(findNamed(a, "dot").x, findNamed(b, "dot").x)
        compare(findNamed(a, "dot").y, findNamed(b, "dot").y)
        b.destroy()
        tryCompare(AnimationClock, "holders", before + 1)
    }

    // Paced by a page that shows video, the clock steps with that video's
    // frames only, and on its own once they have stopped for still_ms.
    Component { id: tween; ClockTween { to: 10; duration: 200 } }
    function test_paced_clock_steps_with_video_frames() {
        const still = AnimationClock.still_ms
        AnimationClock.pace()
        AnimationClock.still_ms = 1 << 30
        const t = make(tween)
        compare(t.value, 10, "made standing at its first target")
        t.to = 30
        verify(t.running)
        const at = AnimationClock.ms
        wait(150)
        compare(AnimationClock.ms, at, "stepped without a video frame")
        compare(t.value, 10)
        AnimationClock.video_frame()
        verify(AnimationClock.ms >= at + 150)
        verify(t.value > 10 && t.value < 30, "the tween moved with the frame: " + t.value)
        wait(100)
        AnimationClock.video_frame()
        compare(t.value, 30, "ends at its target")
        verify(!t.running)
        // No frames: the clock steps by itself.
        const s = make(spinner)
        AnimationClock.still_ms = 60
        const t0 = AnimationClock.ms
        tryVerify(() => AnimationClock.ms > t0 + 100)
        s.destroy()
        AnimationClock.still_ms = still
        AnimationClock.unpace()
        // Unpaced, the toolkit's timer drives it again.
        const s2 = make(spinner)
        const t1 = AnimationClock.ms
        tryVerify(() => AnimationClock.ms > t1 + 50)
    }

    // Chip and navigation tab

    function test_chip_and_tab_geometry_data() {
        return [
            { tag: "chip", component: chip, text: "Popular", pad: 28, extra: 0, colour: "#E50914" },
            { tag: "empty chip", component: chip, text: "", pad: 28, extra: 0, colour: "#E50914" },
            { tag: "tab", component: navTab, text: "Movies", pad: 36, extra: 8, colour: "#F5F6F8" },
            { tag: "empty tab", component: navTab, text: "", pad: 36, extra: 8, colour: "#F5F6F8" },
        ]
    }
    function test_chip_and_tab_geometry(d) {
        const c = make(d.component, { text: d.text, x: 300, y: 300 })
        fuzzy(c.width, c.labelWidth + d.pad, "width")
        const bar = findNamed(c, "bar")
        compare(bar.width, 0)
        c.current = true
        fuzzy(c.width, c.labelWidth + d.pad, "current width")
        tryVerify(() => Math.abs(bar.width - (c.labelWidth + d.extra)) < 0.001)
        fuzzy(bar.x, (c.width - bar.width) / 2, "centred")
        compare(bar.y, c.height - 3)
        if (d.component === chip) compare(c.height, 40)
        const label = findNamed(c, "label")
        tryVerify(() => Qt.colorEqual(label.color, d.colour), 1000, "current colour")
        compare(label.font.weight, 700)
        c.current = false
        tryVerify(() => Qt.colorEqual(label.color, "#9AA0AB"), 1000, "resting colour")
        compare(label.font.weight, 600)
    }

    // Device row

    function test_device_badges_data() {
        return [
            { tag: "windows", platform: "windows", file: "windows" },
            { tag: "macos", platform: "macos", file: "macos" },
            { tag: "linux", platform: "linux", file: "linux" },
            { tag: "ios", platform: "ios", file: "ios" },
            { tag: "android", platform: "android", file: "android" },
            { tag: "manager", platform: "manager", file: "manager" },
            { tag: "case matters", platform: "Windows", file: "unknown" },
            { tag: "unknown", platform: "unknown", file: "unknown" },
            { tag: "empty", platform: "", file: "unknown" },
        ]
    }
    function test_device_badges(d) {
        const row = make(deviceRow, { device: { id: "x", platform: d.platform, name: "N", detail: "", current: false, removable: false } })
        const icon = findNamed(row, "icon")
        compare(String(icon.source), "qrc:/qt/qml/Quellmont/assets/devices/" + d.file + ".png")
        tryCompare(icon, "status", Image.Ready)
        compare(icon.width, 44)
    }

    function test_device_marker_button_and_names() {
        const row = make(deviceRow, { device: { id: "d1", platform: "linux", name: "Phone", detail: "Android app", current: true, removable: false } })
        compare(row.height, 68)
        verify(findNamed(row, "marker").item)
        compare(findNamed(row, "remove").item, null)
        // A short name is never elided (layouts round widths down).
        verify(!findNamed(row, "name").truncated)
        row.device = { id: "d3", platform: "android", name: new Array(30).join("Long name "), detail: "detail", current: true, removable: true }
        waitForRendering(row)
        const name = findNamed(row, "name"), marker = findNamed(row, "marker"), button = findNamed(row, "remove")
        verify(name.truncated)
        verify(marker.item)
        const mx = marker.mapToItem(row, 0, 0).x
        verify(mx + marker.width <= button.mapToItem(row, 0, 0).x, "marker stays left of the button")
        verify(mx > name.mapToItem(row, 0, 0).x + name.width, "marker after the name")
        listen(row, "remove")
        mouseClick(button)
        compare(spy.count, 1)
        compare(spy.signalArguments[0][0], "d3")
        row.current_label = "toto zařízení"
        compare(marker.item.text, "toto zařízení")
    }

    // Setting row and section header

    function test_setting_row_height_and_description() {
        const row = make(settingRow, { title: "Autoplay" })
        compare(row.height, 56)
        compare(findNamed(row, "description").item, null)
        row.description = new Array(40).join("A long explanation that wraps. ")
        compare(row.height, 66)
        const text = findNamed(row, "description").item
        verify(text)
        waitForRendering(row)
        verify(text.lineCount > 1)
        compare(row.height, 66)
        row.description = ""
        compare(row.height, 56)
        compare(findNamed(row, "description").item, null)
    }

    function test_setting_row_reports_only_user_flips() {
        const row = make(settingRow, { title: "Autoplay", description: "Plays the next episode" })
        listen(row, "toggled")
        row.checked = true
        compare(findNamed(row, "switch").checked, true)
        compare(spy.count, 0)
        mouseClick(findNamed(row, "title"))
        compare(spy.count, 0)
        const sw = findNamed(row, "switch")
        mouseClick(sw)
        compare(row.checked, false)
        compare(spy.count, 1)
        compare(spy.signalArguments[0][0], false)
        sw.forceActiveFocus()
        keyClick(Qt.Key_Space)
        compare(row.checked, true)
        compare(spy.count, 2)
        compare(spy.signalArguments[1][0], true)
        // The switch sits at the right edge, vertically centred.
        fuzzy(sw.mapToItem(row, 0, 0).x + sw.width, 600, "right edge", 0.5)
        fuzzy(sw.y, Math.max(0, (66 - sw.height) / 2), "centred", 1)
    }

    // Info tag

    function test_info_tag_widths() {
        const plain = make(infoTag, { text: "HDR" })
        const label = findNamed(plain, "label")
        fuzzy(plain.width, label.implicitWidth + 12, "plain")
        compare(label.x, 6)
        compare(plain.height, 20)
        compare(findNamed(plain, "icon").item, null)
        const icon = "M3 9v6h4l5 5V4L7 9H3zm13.5 3c0-1.77-1.02-3.29-2.5-4.03v8.05c1.48-.73 2.5-2.25 2.5-4.02z"
        const tagged = make(infoTag, { text: "HDR", icon: icon })
        fuzzy(tagged.width, findNamed(tagged, "label").implicitWidth + 28, "with icon")
        compare(findNamed(tagged, "label").x, 22)
        const drawn = findNamed(tagged, "icon")
        compare(drawn.x, 6)
        compare(drawn.y, 3.5)
        verify(drawn.item.valid)
        const empty = make(infoTag, { text: "" })
        compare(empty.width, 12)
        // Data the parser rejects draws nothing but keeps the room.
        const bad = make(infoTag, { text: "x", icon: "M 3 q" })
        fuzzy(bad.width, findNamed(bad, "label").implicitWidth + 28, "bad icon")
        verify(!findNamed(bad, "icon").item.valid)
    }

    function test_path_data_data() {
        return [
            { tag: "speaker", path: "M3 9v6h4l5 5V4L7 9H3zm13.5 3c0-1.77-1.02-3.29-2.5-4.03v8.05c1.48-.73 2.5-2.25 2.5-4.02zM14 3.23v2.06c2.89.86 5 3.54 5 6.71s-2.11 5.85-5 6.71v2.06c4.01-.91 7-4.49 7-8.77s-2.99-7.86-7-8.77z", valid: true },
            { tag: "captions", path: "M19 4H5c-1.11 0-2 .9-2 2v12c0 1.1.89 2 2 2h14c1.1 0 2-.9 2-2V6c0-1.1-.9-2-2-2zm-8 7H9.5v-.5h-2v3h2V13H11v1c0 .55-.45 1-1 1H7c-.55 0-1-.45-1-1v-4c0-.55.45-1 1-1h3c.55 0 1 .45 1 1v1z", valid: true },
            { tag: "quadratic and arc", path: "M2 2Q12 0 22 2T22 12A5 5 0 0 1 12 22z", valid: true },
            { tag: "exponent", path: "M1e1 2E0L3,4", valid: true },
            { tag: "missing numbers", path: "M 3 q", valid: false },
            { tag: "no move first", path: "L 1 2", valid: false },
            { tag: "words", path: "hello", valid: false },
            { tag: "empty", path: "", valid: false },
            { tag: "dangling", path: "M1 2 3", valid: false },
        ]
    }
    function test_path_data(d) {
        const icon = make(pathIcon, { path: d.path })
        compare(icon.valid, d.valid)
    }

    function test_icon_draws_black_inside_its_box() {
        // A square filling the view box: the icon's middle is black.
        const tag = make(infoTag, { text: "", icon: "M0 0H24V24H0z" })
        waitForRendering(tag)
        const shot = grabImage(tag)
        sameColour(shot.pixel(12, 10), "#000000", 2, "icon")
        sameColour(shot.pixel(3, 10), "#9AA0AB", 2, "margin")
    }

    // Volume bar

    function test_volume_shown_fraction_data() {
        return [
            { tag: "0", value: 0, fill: 0, knob: 0 },
            { tag: "half", value: 0.5, fill: 55, knob: 49 },
            { tag: "1", value: 1, fill: 110, knob: 98 },
            { tag: "above", value: 1.5, fill: 110, knob: 98 },
            { tag: "below", value: -0.2, fill: 0, knob: 0 },
        ]
    }
    function test_volume_shown_fraction(d) {
        const bar = make(volumeBar, { value: d.value })
        fuzzy(findNamed(bar, "fill").width, d.fill, "fill")
        fuzzy(findNamed(bar, "knob").x, d.knob, "knob")
    }

    function test_volume_reports_clicks_and_drags() {
        const bar = make(volumeBar, { value: 0.3 })
        listen(bar, "changed")
        mouseMove(bar, 30, 12)
        compare(spy.count, 0)
        tryCompare(findNamed(bar, "track"), "height", 6)
        tryCompare(findNamed(bar, "knob"), "opacity", 1)
        mouseClick(bar, 55, 12)
        compare(spy.count, 1)
        fuzzy(spy.signalArguments[0][0], 0.5, "click at 55")
        mouseClick(bar, 0, 12)
        compare(spy.signalArguments[1][0], 0)
        spy.clear()
        mousePress(bar, 100, 12)
        compare(spy.count, 0)
        mouseMove(bar, 200, 12)
        mouseMove(bar, -50, 12)
        mouseRelease(bar, -50, 12)
        compare(spy.signalArguments[0][0], 1)
        compare(spy.signalArguments[1][0], 0)
        // Not fed back: the bar still shows the owner's value.
        fuzzy(findNamed(bar, "fill").width, 33, "unchanged fill")
        mouseMove(host.contentItem, 600, 500)
        tryCompare(findNamed(bar, "track"), "height", 4)
        tryCompare(findNamed(bar, "knob"), "opacity", 0)
    }

    // Track row

    function test_track_row_selection_keeps_the_label_in_place() {
        const row = make(trackRow, { label: "English" })
        const label = findNamed(row, "label"), check = findNamed(row, "check")
        compare(row.height, 46)
        compare(check.opacity, 0)
        compare(label.font.weight, 400)
        sameColour(label.color, "#F5F6F8", 0)
        const x = label.x
        const width = label.width
        row.selected = true
        compare(check.opacity, 1)
        compare(label.font.weight, 700)
        sameColour(label.color, "#E50914", 0)
        compare(label.x, x)
        waitForRendering(row)
        verify(!label.truncated)
        fuzzy(check.mapToItem(row, 0, 0).x + check.width, 300 - 14, "check at the right", 0.5)
        row.label = new Array(20).join("Very long track label ")
        waitForRendering(row)
        verify(label.truncated)
        compare(label.lineCount, 1)
        verify(label.x + label.width <= check.x)
    }

    function test_track_row_hover_and_click() {
        const row = make(trackRow, { label: "" })
        const bg = findNamed(row, "background")
        sameColour(bg.color, "#00000000", 0)
        compare(Qt.color(bg.color).a, 0)
        mouseMove(row, 150, 23)
        compare(Qt.color(bg.color).a, Qt.color("#14FFFFFF").a)
        listen(row, "clicked")
        mouseClick(row)
        mouseClick(row)
        compare(spy.count, 2)
    }

    // Update progress bar

    function test_progress_modes() {
        const bar = make(progressBar, { progress: 0 })
        const fill = findNamed(bar, "fill"), sweep = findNamed(bar, "sweep")
        verify(fill.item)
        compare(sweep.item, null)
        compare(fill.item.to, 0)
        bar.progress = 0.5
        tryCompare(fill.item, "to", 200)
        bar.progress = 2
        tryCompare(fill.item, "to", 400)
        bar.progress = -1
        compare(fill.item, null)
        verify(sweep.item)
        bar.progress = NaN
        compare(fill.item, null)
        compare(sweep.item, null)
        bar.progress = 0.3
        tryCompare(fill.item, "to", 120)
    }

    function test_progress_fill_animates() {
        const bar = make(progressBar, { progress: 0.2 })
        const fill = findNamed(bar, "fill").item
        tryCompare(fill, "to", 80)
        // Animated both ways: no jump to the new width.
        bar.progress = 0.6
        verify(fill.to < 240, "grows over time")
        tryVerify(() => fill.to > 80, 20000, "started")
        tryCompare(fill, "to", 240)
        bar.progress = 0.2
        verify(fill.to > 80, "shrinks over time")
        tryCompare(fill, "to", 80)
    }

    function test_sweep_data() {
        return [
            { tag: "enters", t: 0, from: -120 },
            { tag: "middle", t: 700, from: 400 * (0.65 - 0.3) },
            { tag: "later turn", t: 1400 * 3 + 350, from: 400 * (1.3 * 0.25 - 0.3) },
        ]
    }
    function test_sweep(d) {
        const bar = make(progressBar, { progress: -1 })
        const seg = findNamed(bar, "sweep").item
        seg.clock_ms = d.t
        fuzzy(seg.from, d.from, "from", 1e-6)
        fuzzy(seg.to - seg.from, 120, "width", 1e-6)
    }

    function test_sweep_never_paints_past_the_rounded_track() {
        const bar = make(progressBar, { progress: -1 })
        // The segment straddles the left end.
        findNamed(bar, "sweep").item.clock_ms = 300
        waitForRendering(bar)
        const shot = grabImage(bar)
        const corner = Qt.color(shot.pixel(0, 0))
        verify(corner.r < 0.3, "red in the corner: " + corner)
        sameColour(shot.pixel(10, 3), "#E50914", 6, "segment")
    }
}

import QtQuick
import QtQuick.Window
import QtTest
import Quellmont

TestCase {
    id: tc
    name: "PartyOverlay"
    when: windowShown

    Component {
        id: overlayWindow
        Window {
            width: 1280
            height: 720
            color: "#000000"
            property alias overlay: ov
            PartyOverlay { id: ov; width: parent.width; height: parent.height }
        }
    }
    Component { id: appComponent; AppWindow {} }
    Component {
        id: iconComponent
        Window {
            width: 48
            height: 48
            color: "#000000"
            property alias icon: ic
            PartyIcon { id: ic; width: 48; height: 48 }
        }
    }

    Component {
        id: emojiComponent
        Window {
            width: 52
            height: 52
            color: "#000000"
            property alias emoji: em
            PartyEmoji { id: em; width: 52; height: 52 }
        }
    }

    function findAll(item, name, out) {
        if (!item) return out
        if (item.objectName === name) out.push(item)
        const kids = item.children || []
        for (let i = 0; i < kids.length; ++i) findAll(kids[i], name, out)
        return out
    }
    function all(root, name) { return findAll(root, name, []) }
    function one(root, name) { const a = all(root, name); return a.length > 0 ? a[0] : null }
    function open(width, height) {
        const w = createTemporaryObject(overlayWindow, tc, { width: width || 1280, height: height || 720 })
        verify(w)
        w.visible = true
        waitForRendering(w.contentItem)
        return w
    }
    function pos(item) { return item.mapToItem(null, 0, 0) }
    // Positioners lay out on the next frame.
    function settle() { wait(50) }
    function feedRow(key, kind, name, text, extra) {
        const r = { key: key, kind: kind, name: name, text: text, initial: name.slice(0, 1).toUpperCase(), color: "#3D7BF5" }
        return Object.assign(r, extra || {})
    }
    function textWidth(sample, px, weight) {
        const t = Qt.createQmlObject("import QtQuick; Text { textFormat: Text.PlainText }", tc)
        t.font.pixelSize = px
        t.font.weight = weight
        t.text = sample
        const wd = t.implicitWidth
        t.destroy()
        return wd
    }

    function init() {
        I18n.lang = "en"
        PartyUi.in_room = true
        PartyUi.is_host = false
        PartyUi.sync_state = ""
        PartyUi.sync_label = ""
        PartyUi.sync_time = ""
        Probe.set_lobby([])
        Probe.set_feed([])
        Probe.set_reactions([])
        Probe.handle_party_overlay()
        Probe.handle_player()
        Probe.clear()
    }
    function cleanup() {
        PartyUi.in_room = false
        PartyUi.is_host = false
        PartyUi.sync_state = ""
        Probe.set_lobby([])
        Probe.set_feed([])
        Probe.set_reactions([])
    }

    function test_header_data() {
        return [
            { tag: "empty state", state: "", label: "Paused by Ann", time: "4:07", shown: false },
            { tag: "paused with time", state: "paused", label: "Paused by Ann", time: "1:02:05", shown: true, glyph: true },
            { tag: "paused without time", state: "paused", label: "Paused", time: "", shown: true, glyph: true },
            { tag: "capitalised state", state: "Paused", label: "Paused", time: "", shown: true, glyph: false },
            { tag: "waiting", state: "waiting", label: "Waiting for Ann, Bob", time: "", shown: true, glyph: false },
            { tag: "catching", state: "catching", label: "Syncing with the room\u2026", time: "", shown: true, glyph: false },
            { tag: "empty label", state: "waiting", label: "", time: "", shown: true, glyph: false },
            { tag: "long label", state: "waiting", label: "Waiting for " + "Bartholomew Longname, ".repeat(12), time: "", shown: true, glyph: false },
        ]
    }
    function test_header(data) {
        const w = open()
        PartyUi.sync_label = data.label
        PartyUi.sync_time = data.time
        PartyUi.sync_state = data.state
        settle()
        const h = one(w.contentItem, "party_header")
        compare(h !== null, data.shown)
        if (!data.shown) return
        compare([one(h, "party_header_pause") !== null, one(h, "party_header_spinner") !== null], [data.glyph, !data.glyph])
        const label = one(h, "party_header_label")
        const time = one(h, "party_header_time")
        compare(label.width, label.implicitWidth)
        compare(label.truncated, false)
        const expected = 28 + 18 + 10 + label.implicitWidth + (data.time !== "" ? 10 + time.implicitWidth : 0)
        compare(h.width, expected)
        compare(time.visible, data.time !== "")
        if (data.label === "") compare(h.width, 56)
        const p = pos(h)
        fuzzyCompare(p.x, (1280 - expected) / 2, 0.01)
        compare([p.y, h.height], [24, 44])
        if (data.tag === "long label") verify(p.x < 0 && p.x + h.width > 1280)
        // The box re-centres as the window changes.
        w.overlay.width = 900
        fuzzyCompare(pos(h).x, (900 - expected) / 2, 0.01)
    }

    function test_what_shows_in_and_out_of_the_room() {
        const w = open()
        PartyUi.sync_state = "waiting"
        PartyUi.sync_label = "Waiting for Ann"
        Probe.set_reactions([{ key: 1, reaction: "fire", name: "Ann" }])
        const ov = w.overlay
        const state = () => [one(ov, "party_header") !== null, one(ov, "party_feed") !== null,
                             all(ov, "party_rising_reaction").length]
        compare(state(), [true, true, 1])
        ov.party_panel_open = true
        compare(state(), [false, false, 1])
        ov.party_panel_open = false
        compare(state(), [true, true, 1])
        PartyUi.in_room = false
        compare(state(), [false, false, 1])
    }

    // The room's end empties the view before its notice arrives: the lines
    // still show out of the room, the join requests do not.
    function test_lines_outlast_the_room() {
        const w = open()
        const ov = w.overlay
        PartyUi.is_host = true
        Probe.set_lobby([{ id: "m1", name: "Bob" }])
        settle()
        compare(all(ov, "party_request_card").length, 1)
        PartyUi.in_room = false
        settle()
        compare(one(ov, "party_feed"), null)
        Probe.set_feed([feedRow(4, "notice", "", "The room was closed")])
        settle()
        const line = one(ov, "party_feed_line")
        verify(line)
        compare(pos(line), Qt.point(24, 24))  // no host block out of the room
        compare(all(ov, "party_request_card").length, 0)
        verify(all(ov, "party_feed_text").some(t => t.text === "The room was closed" && t.visible))
        ov.party_panel_open = true
        compare(one(ov, "party_feed"), null)
        ov.party_panel_open = false
        verify(one(ov, "party_feed_line"))
        Probe.set_feed([])
        compare(one(ov, "party_feed"), null)
    }

    function test_feed_starts_below_the_host_block() {
        const w = open()
        Probe.set_feed([feedRow(1, "joined", "Ann", "joined")])
        Probe.set_lobby([{ id: "m1", name: "Bob" }])
        // [host, first line's y, cards]
        for (const c of [[false, 24, 0], [true, 24 + 52 + 8, 1]]) {
            PartyUi.is_host = c[0]
            settle()
            compare([pos(one(w.overlay, "party_feed_line")).y, all(w.overlay, "party_request_card").length], c.slice(1), JSON.stringify(c))
        }
        Probe.set_lobby([])
        settle()
        compare(pos(one(w.overlay, "party_feed_line")), Qt.point(24, 32))
        PartyUi.is_host = false
        settle()
        compare(pos(one(w.overlay, "party_feed_line")), Qt.point(24, 24))
    }

    function test_card_width_data() {
        return [
            { tag: "en", lang: "en", name: "Ann" },
            { tag: "cs", lang: "cs", name: "Ann" },
            { tag: "long name", lang: "en", name: "Maximilian Alexander von Habsburg-Lothringen" },
        ]
    }
    function test_card_width(data) {
        const w = open()
        I18n.lang = data.lang
        PartyUi.is_host = true
        Probe.set_lobby([{ id: "m1", name: data.name }])
        settle()
        const card = one(w.overlay, "party_request_card")
        const text = one(card, "party_request_text")
        compare(text.text, data.name + I18n.party_wants_join)
        const natural = textWidth(text.text, 14, 700)
        compare(text.width, Math.min(natural, 220))
        compare(text.truncated, natural > 220)
        const let_in = one(card, "party_let_in")
        const decline = one(card, "party_decline")
        compare([let_in.text, decline.text], [I18n.party_let_in, I18n.party_decline])
        compare([let_in.height, decline.height, let_in.y, decline.y], [34, 34, 9, 9])
        const expected = 24 + 18 + 10 + Math.min(natural, 220) + 10
            + (textWidth(I18n.party_let_in, 15, 600) + 48) + 10 + (textWidth(I18n.party_decline, 15, 600) + 48)
        fuzzyCompare(card.width, expected, 0.01)
        compare(card.height, 52)
    }

    function test_every_click_reaches_the_party_and_nothing_else_takes_the_pointer() {
        const w = createTemporaryObject(appComponent, tc)
        w.width = 1280
        w.height = 720
        w.visible = true
        waitForRendering(w.contentItem)
        Root.screen = "player"
        tryVerify(() => one(w.contentItem, "player_screen") !== null)
        PartyUi.is_host = true
        PartyUi.busy = true
        PartyUi.sync_state = "paused"
        PartyUi.sync_label = "Paused by Ann"
        Probe.set_lobby([{ id: "m1", name: "Ann" }, { id: "m2", name: "Bob" }])
        Probe.set_feed([feedRow(1, "joined", "Ann", "joined")])
        Probe.set_reactions([{ key: 1, reaction: "fire", name: "Ann" }])
        one(w.contentItem, "player_screen").controls_visible = false
        wait(50)
        Probe.clear()
        const cards = all(w.contentItem, "party_request_card")
        compare(cards.length, 2)
        mouseClick(one(cards[0], "party_let_in"))
        mouseClick(one(cards[0], "party_let_in"))
        mouseClick(one(cards[1], "party_decline"))
        compare(Probe.calls, ["approve(m1)", "approve(m1)", "deny(m2)"])
        PartyUi.busy = false
        // Between the buttons, on the card's text, the header, a feed line
        // and the video: each click toggles play.
        Probe.clear()
        const decline = one(cards[0], "party_decline")
        const gap = decline.mapToItem(null, -5, 17)
        const text = one(cards[0], "party_request_text")
        const header = one(w.contentItem, "party_header")
        const line = one(w.contentItem, "party_feed_line")
        const points = [gap, text.mapToItem(null, 5, 26), header.mapToItem(null, 30, 22),
                        line.mapToItem(null, 30, 22), Qt.point(640, 400)]
        // Each click shows the controls; the top bar would cover the cards.
        const fs = one(w.contentItem, "player_screen")
        for (const p of points) {
            fs.controls_visible = false
            wait(Math.max(Qt.styleHints.mouseDoubleClickInterval, fs.slide_ms) + 50)
            Probe.clear()
            mouseClick(w.contentItem, p.x, p.y)
            compare(Probe.calls.filter(c => c === "toggle_play()").length, 1, JSON.stringify(p))
        }
        Root.screen = "catalog"
    }

    function test_feed_line_layout() {
        const w = open()
        const long_name = "Bartholomew Maximilian Longname-Smythe"
        const long_text = "paused the film because the pizza arrived and nobody could wait any longer"
        Probe.set_feed([
            feedRow(1, "notice", "", "The host locked the room"),
            feedRow(2, "joined", "Ann", "joined"),
            feedRow(3, "paused", long_name, long_text),
        ])
        settle()
        const lines = all(w.overlay, "party_feed_line")
        compare(lines.length, 3)
        compare(lines.map(l => pos(l).y), [24, 24 + 52, 24 + 104])
        tryCompare(one(lines[2], "party_feed_content"), "x", 12)
        // A notice: the i and the text in the light colour.
        const notice_text = one(lines[0], "party_feed_text")
        compare([one(lines[0], "party_feed_avatar_cell").visible, one(lines[0], "party_feed_name").visible], [false, false])
        compare(one(lines[0], "party_feed_box").width, notice_text.implicitWidth + 18 + 10 + 24)
        verify(Qt.colorEqual(notice_text.color, "#F5F6F8"))
        // Avatar, icon, name, separator, text from left to right.
        const order = ["party_feed_avatar_cell", "party_feed_icon", "party_feed_name", "party_feed_separator", "party_feed_text"]
        const xs = order.map(n => pos(one(lines[1], n)).x)
        for (let i = 1; i < xs.length; ++i) verify(xs[i] > xs[i - 1], order[i])
        compare(one(lines[1], "party_avatar_letter").text, "A")
        verify(Qt.colorEqual(one(lines[1], "party_feed_text").color, "#9AA0AB"))
        // A long name is cut at 200, the text after it never.
        const name = one(lines[2], "party_feed_name")
        const text = one(lines[2], "party_feed_text")
        compare([name.width, name.truncated], [200, true])
        compare([text.width, text.truncated], [text.implicitWidth, false])
        verify(one(lines[2], "party_feed_box").width > 460)
        for (const l of lines) compare(l.clip || one(l, "party_feed_layer").clip || one(l, "party_feed_content").clip, false)
    }

    function test_icon_per_kind_data() {
        const info = "M11 7h2v2h-2zm0 4h2v6h-2zm1-9C6.48 2 2 6.48 2 12s4.48 10 10 10 10-4.48 10-10S17.52 2 12 2zm0 18c-4.41 0-8-3.59-8-8s3.59-8 8-8 8 3.59 8 8-3.59 8-8 8z"
        return [
            { tag: "paused", kind: "paused", path: "M6 19h4V5H6v14zm8-14v14h4V5h-4z", avatar: true },
            { tag: "played", kind: "played", path: "M8 5v14l11-7z", avatar: true },
            { tag: "seeked", kind: "seeked", path: "M4 18l8.5-6L4 6v12zm9-12v12l8.5-6L13 6z", avatar: true },
            { tag: "next", kind: "next", path: "M6 18l8.5-6L6 6v12zM16 6v12h2V6h-2z", avatar: true },
            { tag: "left", kind: "left", path: "M14 8c0-2.21-1.79-4-4-4S6 5.79 6 8s1.79 4 4 4 4-1.79 4-4zm3 2v2h6v-2h-6zM2 18v2h16v-2c0-2.66-5.33-4-8-4s-8 1.34-8 4z", avatar: true },
            { tag: "notice", kind: "notice", path: info, avatar: false },
            { tag: "unknown", kind: "kicked", path: info, avatar: true },
            { tag: "capitalised", kind: "Joined", path: info, avatar: true },
        ]
    }
    function test_icon_per_kind(data) {
        const w = open()
        Probe.set_feed([feedRow(1, data.kind, "", "x")])
        const line = one(w.overlay, "party_feed_line")
        const icon = one(line, "party_feed_icon")
        compare(icon.path, data.path)
        verify(icon.valid)
        compare(one(line, "party_feed_avatar_cell").visible, data.avatar)
    }

    function test_lines_fade_in_and_out() {
        const w = open()
        Probe.push_feed(feedRow(1, "joined", "Ann", "joined"))
        const layer = one(w.overlay, "party_feed_layer")
        const content = one(w.overlay, "party_feed_content")
        verify(layer.opacity < 1)
        verify(content.x < 12)
        tryCompare(layer, "opacity", 1, 2000)
        tryCompare(content, "x", 12, 2000)
        // Marked: fades out while it is still there.
        Probe.mark_feed_fading(1)
        verify(layer.opacity > 0, "fades, does not snap")
        tryCompare(layer, "opacity", 0, 2000)
        compare(all(w.overlay, "party_feed_line").length, 1)
        Probe.remove_feed(1)
        compare(all(w.overlay, "party_feed_line").length, 0)
        // Created already fading: stays invisible.
        Probe.push_feed(feedRow(2, "left", "Bob", "left", { fading: true }))
        wait(300)
        compare(one(w.overlay, "party_feed_layer").opacity, 0)
    }

    function test_pushed_out_line_vanishes_and_returning_lines_animate_again() {
        const w = open()
        for (let k = 1; k <= 3; ++k) Probe.push_feed(feedRow(k, "joined", "M" + k, "joined"))
        tryVerify(() => all(w.overlay, "party_feed_layer").every(l => l.opacity === 1), 2000)
        // The oldest goes without fading; the others move up at once.
        Probe.remove_feed(1)
        Probe.push_feed(feedRow(4, "joined", "M4", "joined"))
        settle()
        const lines = all(w.overlay, "party_feed_line").sort((a, b) => pos(a).y - pos(b).y)
        compare(lines.map(l => one(l, "party_feed_name").text), ["M2", "M3", "M4"])
        compare(lines.map(l => pos(l).y), [24, 76, 128])
        compare(one(lines[0], "party_feed_layer").opacity, 1)
        verify(one(lines[2], "party_feed_layer").opacity < 1)
        // The page's panel hides them; they come back animating.
        w.overlay.party_panel_open = true
        compare(all(w.overlay, "party_feed_line").length, 0)
        w.overlay.party_panel_open = false
        const back = all(w.overlay, "party_feed_layer")
        compare(back.length, 3)
        verify(back.every(l => l.opacity < 1))
        tryVerify(() => back.every(l => l.opacity === 1), 2000)
    }

    function test_reaction_lanes_data() {
        return [
            { tag: "key 7", keys: [7], xs: [1054] },
            { tag: "negative key", keys: [-1], xs: [1280 - 180 - 92] },
            { tag: "three in a row", keys: [3, 4, 5], xs: [1100, 1054, 1008] },
        ]
    }
    function test_reaction_lanes(data) {
        const w = open()
        Probe.set_reactions(data.keys.map(k => ({ key: k, reaction: "fire", name: "Ann" })))
        const rs = all(w.overlay, "party_rising_reaction")
        compare(rs.map(r => r.x), data.xs)
        for (const r of rs) compare([r.y, r.width, r.height], [460, 120, 84])
    }

    function test_reaction_rises_and_fades() {
        const w = open()
        const start = Date.now()
        Probe.push_reaction({ key: 7, reaction: "love", name: "Ann" })
        const r = one(w.overlay, "party_rising_reaction")
        const layer = one(r, "party_reaction_layer")
        const opacity = rise => rise < 150 ? 1 : (220 - rise) / 70
        // Sample whatever the clock gives: the opacity always follows the rise.
        const seen = []
        tryVerify(() => {
            const rise = r.rise
            seen.push([rise, layer.opacity, layer.y])
            return rise >= 220
        }, 20000, "the reaction reaches the top")
        verify(Date.now() - start >= 2900, "3 s to rise")
        for (const s of seen) {
            fuzzyCompare(s[1], opacity(s[0]), 1e-6)
            compare(s[2], -s[0])
        }
        compare(layer.opacity, 0)
        compare(seen[0][1], 1)
        verify(seen[0][0] < 150)
        fuzzyCompare(opacity(183.3), 0.52, 0.005)
    }

    function test_reaction_tag() {
        const w = open()
        Probe.set_reactions([{ key: 0, reaction: "wow", name: "Al" }, { key: 1, reaction: "wow", name: "" },
                             { key: 2, reaction: "wow", name: "Bartholomew Maximilian Longname" }])
        settle()
        const tags = all(w.overlay, "party_reaction_tag")
        const texts = all(w.overlay, "party_reaction_sender")
        for (let i = 0; i < 3; ++i) {
            compare([tags[i].width, tags[i].height], [texts[i].implicitWidth + 12, texts[i].implicitHeight + 4])
            compare(tags[i].x, Math.max((120 - tags[i].width) / 2, 0))
        }
        compare(tags[1].width, 12)
        verify(tags[2].width > 120)
        // The cells sit at the bottom of the box.
        const emoji = all(w.overlay, "party_reaction_emoji")[0]
        const layer = all(w.overlay, "party_reaction_layer")[0]
        compare(tags[0].mapToItem(layer, 0, 0).y + tags[0].height, 84)
        compare([emoji.x, emoji.width, emoji.height], [34, 52, 52])
    }

    function test_emoji_picture_data() {
        const pic = n => ":/qt/qml/Quellmont/assets/emoji/" + n + ".svg"
        return [
            { tag: "fire", name: "fire", source: pic("fire") },
            { tag: "love", name: "love", source: pic("love") },
            { tag: "laugh", name: "laugh", source: pic("laugh") },
            { tag: "wow", name: "wow", source: pic("wow") },
            { tag: "sad", name: "sad", source: pic("sad") },
            { tag: "scared", name: "scared", source: pic("scared") },
            { tag: "angry", name: "angry", source: pic("angry") },
            { tag: "clap", name: "clap", source: pic("clap") },
            { tag: "empty", name: "", source: pic("clap") },
            { tag: "capital", name: "Fire", source: pic("clap") },
            { tag: "leading blank", name: " fire", source: pic("clap") },
            { tag: "unknown", name: "thumbs", source: pic("clap") },
            { tag: "path", name: "../../etc/passwd", source: pic("clap") },
        ]
    }
    function test_emoji_picture(data) {
        const w = open()
        Probe.set_reactions([{ key: 0, reaction: data.name, name: "Ann" }])
        compare(one(w.overlay, "party_reaction_emoji").source, data.source)
        // The picture draws over the black window.
        const ew = createTemporaryObject(emojiComponent, tc)
        ew.emoji.reaction = data.name
        ew.visible = true
        waitForRendering(ew.contentItem)
        compare(ew.emoji.source, data.source)
        const img = grabImage(ew.contentItem)
        verify(!Qt.colorEqual(img.pixel(26, 26), "#000000"), String(img.pixel(26, 26)))
    }

    function test_overlapping_sub_paths_fill_by_winding() {
        const w = createTemporaryObject(iconComponent, tc)
        w.visible = true
        // Two squares drawn the same way round, overlapping in 8..14.
        w.icon.path = "M2 2h12v12H2z M8 8h12v12H8z"
        waitForRendering(w.contentItem)
        const img = grabImage(w.icon)
        // 24-unit view at 48 px: the overlap's centre is at 22, 22.
        verify(Qt.colorEqual(img.pixel(22, 22), "#E50914"), String(img.pixel(22, 22)))
        verify(Qt.colorEqual(img.pixel(8, 8), "#E50914"))
        verify(Qt.colorEqual(img.pixel(44, 4), "#000000"))
    }

    function test_markup_in_received_text_shows_literally() {
        const w = open()
        const evil = "<i>x</i><img src=\"https://example.invalid/pixel.png\">"
        const before = Probe.network_requests().length
        PartyUi.is_host = true
        PartyUi.sync_state = "paused"
        PartyUi.sync_label = "Paused by " + evil
        Probe.set_lobby([{ id: "m1", name: evil }])
        Probe.set_feed([feedRow(1, "joined", evil, evil)])
        Probe.set_reactions([{ key: 0, reaction: evil, name: evil }])
        waitForRendering(w.contentItem)
        wait(100)
        const texts = [one(w.overlay, "party_header_label"), one(w.overlay, "party_request_text"),
                       one(w.overlay, "party_feed_name"), one(w.overlay, "party_feed_text"),
                       one(w.overlay, "party_reaction_sender")]
        for (const t of texts) {
            compare(t.textFormat, Text.PlainText, t.objectName)
            verify(t.text.indexOf("<img") >= 0)
            // The markup takes room as letters would.
            verify(t.implicitWidth > textWidth("<i>x</i><img src=", t.font.pixelSize, t.font.weight) - 1, t.objectName)
        }
        compare(Probe.network_requests().length, before)
    }
}

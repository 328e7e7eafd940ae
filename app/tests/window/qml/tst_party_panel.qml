import QtQuick
import QtQuick.Controls
import QtQuick.Window
import QtTest
import Quellmont

// The party panel: placement of both instances, which sections show when,
// which controls wait for a running request, the switch, the close paths,
// button widths in both languages and plain-text rendering of every text.
TestCase {
    id: tc
    name: "PartyPanel"
    when: windowShown

    Component { id: appComponent; AppWindow {} }
    Component { id: hostWindow; Window { width: 900; height: 900; visible: true; color: "#0B0B0F" } }
    Component {
        id: panelComponent
        PartyPanel { x: 20; y: 20; width: 360; height: Math.min(implicitHeight + 36, 640) }
    }
    Component { id: buttonComponent; PartyButton { x: 40; y: 40 } }
    Component { id: underArea; MouseArea { anchors.fill: parent; property int clicks: 0; onClicked: clicks++ } }
    SignalSpy { id: clickSpy; signalName: "clicked" }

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
    function findAll(item, test, out) {
        if (!item) return out
        if (test(item)) out.push(item)
        const kids = item.children || []
        for (let i = 0; i < kids.length; ++i) findAll(kids[i], test, out)
        return out
    }
    function settle() { wait(50) }
    function count(prefix) { return Probe.calls.filter(c => c.startsWith(prefix)).length }

    property var host: null
    function makePanel(props) {
        host = createTemporaryObject(hostWindow, tc)
        waitForRendering(host.contentItem)
        const p = createTemporaryObject(panelComponent, host.contentItem, props || {})
        verify(p)
        settle()
        return p
    }
    function openApp(width) {
        const w = createTemporaryObject(appComponent, tc)
        verify(w)
        w.width = width || 1320
        w.height = 820
        w.visible = true
        waitForRendering(w.contentItem)
        return w
    }
    function present(p, name) { const l = findNamed(p, name); return l !== null && l.item !== null }
    function item(p, name) { const l = findNamed(p, name); return l ? l.item : null }
    function press(button) { findNamed(button, "face").Accessible.pressAction() }

    function init() {
        Root.screen = "catalog"
        I18n.lang = "en"
        PartyUi.panel_open = false
        PartyUi.in_room = false
        PartyUi.pending = false
        PartyUi.is_host = false
        PartyUi.code = ""
        PartyUi.locked = false
        PartyUi.auto_approve = false
        PartyUi.busy = false
        PartyUi.status = ""
        PartyUi.room_status = ""
        Probe.set_members([])
        Probe.set_lobby([])
        Probe.handle_party()
        Probe.clear()
    }
    function hostRoom() {
        PartyUi.in_room = true
        PartyUi.is_host = true
        PartyUi.code = "12345678"
        PartyUi.room_status = "3 watching"
        Probe.set_lobby([{ id: "r1", name: "Rita" }])
        Probe.set_members([{ id: "m1", name: "Ann", is_you: true, is_host: true, status: "watching" },
                           { id: "m2", name: "Bob", status: "paused" }])
    }

    // Placement

    function test_window_instance_geometry_and_close() {
        const w = openApp(1320)
        PartyUi.panel_open = true
        tryVerify(() => findNamed(w.contentItem, "page_party").item !== null)
        const slot = findNamed(w.contentItem, "page_party")
        compare([slot.x, slot.y, slot.width], [944, 72, 360])
        w.width = 300
        settle()
        compare(slot.x, -76)  // no clamping in narrow windows
        compare(slot.height, Math.min(slot.item.implicitHeight + 36, 640))
        w.width = 1320
        settle()
        mouseClick(findNamed(slot.item, "party_close"))
        compare(PartyUi.panel_open, false)
        compare(Probe.calls, [])  // closing leaves the party alone
    }

    function test_player_instance_geometry_close_and_shortcuts() {
        const w = openApp(1320)
        Probe.handle_player()
        Probe.handle_party()
        Root.screen = "player"
        tryVerify(() => findNamed(w.contentItem, "player_screen") !== null)
        const fs = findNamed(w.contentItem, "player_screen")
        fs.panel = "party"
        settle()
        const slot = findNamed(fs, "party_panel")
        verify(slot.item)
        compare([slot.x, slot.y, slot.width], [944, 84, 360])
        compare(slot.height, Math.min(slot.item.implicitHeight + 36, 640))
        verify(present(slot.item, "create_slot"))
        // Typing in the code field keeps the shortcuts off.
        mouseClick(findNamed(slot.item, "code_field"))
        Probe.clear()
        keyClick(Qt.Key_Space)
        compare(count("toggle_play"), 0)
        mouseClick(findNamed(slot.item, "party_close"))
        compare(fs.panel, "")
        verify(fs.activeFocus)
        keyClick(Qt.Key_Space)
        compare(count("toggle_play"), 1)
        Root.screen = "catalog"
        settle()
    }

    // Height

    function test_height_follows_the_body() {
        const p = makePanel()
        const body = findNamed(p, "party_body")
        const scroll = findNamed(p, "party_scroll")
        compare(p.implicitHeight, body.implicitHeight)
        compare(p.height, body.implicitHeight + 36)
        compare(scroll.ScrollBar.vertical.size, 1)  // nothing to scroll
        // A status line adds its height and one gap.
        const before = body.implicitHeight
        PartyUi.status = "The code has 8 digits"
        settle()
        const status = findNamed(p, "party_status")
        compare(body.implicitHeight, before + status.height + 10)
        // A long status wraps, caps the card and scrolls the body.
        PartyUi.status = "word ".repeat(400)
        // The wrap and the heights follow over a few polishes: a loaded
        // machine needs more than one fixed pause.
        tryVerify(() => status.lineCount > 20, 20000)
        tryVerify(() => body.implicitHeight > 604, 20000)
        tryCompare(p, "height", 640, 20000)
        tryVerify(() => scroll.ScrollBar.vertical.size < 1, 20000)
        compare(scroll.ScrollBar.horizontal.size, 1)
        compare(scroll.contentItem.contentY, 0)
        PartyUi.status = ""
        tryVerify(() => body.implicitHeight === before, 20000)
        tryCompare(p, "height", before + 36, 20000)
    }

    function test_room_creation_adds_one_cell() {
        const plain = makePanel()
        const hintY = findNamed(plain, "join_hint").y
        const h = plain.implicitHeight
        const withCreate = createTemporaryObject(panelComponent, host.contentItem, { can_create: true, x: 400 })
        settle()
        compare(withCreate.implicitHeight, h + 56)
        compare(findNamed(withCreate, "join_hint").y, hintY + 56)
        const create = item(withCreate, "create_slot")
        compare([create.x, create.height], [0, 44])
        // Present while busy too, just inert.
        PartyUi.busy = true
        settle()
        verify(present(withCreate, "create_slot"))
        compare(create.opacity, 0.5)
        verify(!present(plain, "create_slot"))
    }

    // Which sections show

    function test_show_table_data() {
        // in_room, pending, host, code, lobby, members → spinner, host controls, requests, members, end, leave label
        return [
            { tag: "join view", room: false, pending: false, host: true, code: "1", lobby: 1, members: 1,
              want: [false, false, false, false, false], leave: "" },
            { tag: "pending guest", room: true, pending: true, host: false, code: "", lobby: 1, members: 2,
              want: [true, false, false, false, false], leave: "Cancel" },
            { tag: "admitted guest", room: true, pending: false, host: false, code: "1", lobby: 1, members: 2,
              want: [false, false, false, true, false], leave: "Leave the room" },
            { tag: "host", room: true, pending: false, host: true, code: "1", lobby: 1, members: 2,
              want: [false, true, true, true, true], leave: "Leave the room" },
            { tag: "host pending", room: true, pending: true, host: true, code: "1", lobby: 1, members: 2,
              want: [true, true, true, false, false], leave: "Cancel" },
            { tag: "host no code", room: true, pending: false, host: true, code: "", lobby: 1, members: 2,
              want: [false, false, true, true, true], leave: "Leave the room" },
            { tag: "empty lists", room: true, pending: false, host: true, code: "1", lobby: 0, members: 0,
              want: [false, true, false, false, true], leave: "Leave the room" },
        ]
    }
    function test_show_table(d) {
        const p = makePanel()
        const lobby = [], members = []
        for (let i = 0; i < d.lobby; ++i) lobby.push({ id: "l" + i, name: "L" + i })
        for (let i = 0; i < d.members; ++i) members.push({ id: "m" + i, name: "M" + i })
        Probe.set_lobby(lobby)
        Probe.set_members(members)
        PartyUi.pending = d.pending
        PartyUi.is_host = d.host
        PartyUi.code = d.code
        PartyUi.in_room = d.room
        settle()
        compare([present(p, "party_join_view"), present(p, "party_room_view")], [!d.room, d.room])
        const room = item(p, "party_room_view")
        if (!room) return
        compare([present(room, "room_spinner"), present(room, "host_controls"), present(room, "join_requests"),
                 present(room, "member_list"), present(room, "end_slot")], d.want)
        compare(findNamed(room, "button_leave").text, d.leave)
        // Absent sections take no room: the stack is its present children and their gaps.
        const shown = Array.from(room.children).filter(c => c.visible && c.height > 0)
        let sum = 0
        for (const c of shown) sum += c.height
        compare(room.implicitHeight, sum + 12 * (shown.length - 1))
    }

    function test_status_line_presence() {
        const p = makePanel()
        for (const [text, shown] of [["", false], [" ", true], ["Kód má 8 číslic", true]]) {
            PartyUi.status = text
            settle()
            compare(findNamed(p, "party_status").visible, shown, JSON.stringify(text))
        }
        // An empty connection line keeps its place.
        PartyUi.in_room = true
        PartyUi.room_status = ""
        settle()
        verify(findNamed(item(p, "party_room_view"), "room_status").height > 0)
    }

    // Busy: which controls wait for a running request

    function test_busy_table() {
        const p = makePanel({ can_create: true })
        const views = () => ({ join: item(p, "party_join_view"), room: item(p, "party_room_view") })
        // [view, control, expected call, fires while busy]
        const controls = [
            ["join", "button_join", "join()", false],
            ["join", "button_create", "create()", false],
            ["room", "button_new_code", "rotate()", false],
            ["room", "button_lock", "set_locked(true)", false],
            ["room", "button_leave", "leave(false)", false],
            ["room", "button_end_all", "leave(true)", false],
            ["room", "button_let_in", "approve(r1)", true],
            ["room", "button_decline", "deny(r1)", true],
        ]
        for (const busy of [false, true]) {
            for (const how of ["click", "action"]) {
                for (const c of controls) {
                    PartyUi.in_room = c[0] === "room"
                    if (PartyUi.in_room) hostRoom()
                    PartyUi.busy = busy
                    settle()
                    const b = findNamed(views()[c[0]], c[1])
                    verify(b, c[1])
                    Probe.clear()
                    if (how === "click") mouseClick(b)
                    else press(b)
                    const want = !busy || c[3] ? [c[2]] : []
                    compare(Probe.calls, want, c[1] + " busy=" + busy + " " + how)
                    compare(b.opacity, busy && !c[3] ? 0.5 : 1, c[1])
                    compare(findNamed(b, "face").enabled, !busy || c[3], c[1])
                }
            }
        }
        // The switch and the kick control ignore busy as well.
        PartyUi.in_room = true
        hostRoom()
        PartyUi.busy = true
        settle()
        Probe.clear()
        mouseClick(findNamed(item(p, "party_room_view"), "auto_switch"))
        mouseClick(findNamed(item(p, "party_room_view"), "button_kick"))
        compare(Probe.calls, ["set_auto(true)", "kick(m2)"])
    }

    function test_join_submits_the_text_as_typed() {
        const p = makePanel()
        const field = findNamed(p, "code_field")
        verify(!field.activeFocus)  // no focus on creation
        verify(present(p, "code_placeholder"))
        mouseClick(field)
        verify(field.activeFocus)
        keyClick(Qt.Key_Space)
        verify(!present(p, "code_placeholder"))  // a space hides it
        keyClick(Qt.Key_Backspace)
        verify(present(p, "code_placeholder"))
        for (const ch of "1234-56 78")
            keyClick(ch === " " ? Qt.Key_Space : ch === "-" ? Qt.Key_Minus : ch)
        keyClick(Qt.Key_Return)
        mouseClick(findNamed(p, "button_join"))
        compare(Probe.calls, ["join(1234-56 78)", "join(1234-56 78)"])
        // Busy: Enter does nothing, typing still goes in; a failure keeps the text.
        PartyUi.busy = true
        Probe.clear()
        keyClick(Qt.Key_Return)
        keyClick(Qt.Key_X)
        compare(Probe.calls, [])
        PartyUi.busy = false
        PartyUi.status = "The code has 8 digits"
        settle()
        compare(field.text, "1234-56 78x")
        // A new view starts empty.
        PartyUi.in_room = true
        settle()
        PartyUi.in_room = false
        settle()
        compare(findNamed(p, "code_field").text, "")
    }

    // Host controls

    function test_lock_label_and_argument() {
        const p = makePanel()
        hostRoom()
        for (const [locked, label, call] of [[false, "Lock", "set_locked(true)"], [true, "Unlock", "set_locked(false)"]]) {
            PartyUi.locked = locked
            settle()
            const b = findNamed(item(p, "party_room_view"), "button_lock")
            compare(b.text, label)
            Probe.clear()
            mouseClick(b)
            compare(Probe.calls, [call])
            compare(b.text, label)  // the label waits for the room's state
        }
    }

    function test_switch_keeps_the_clicked_state_while_it_exists() {
        const p = makePanel()
        hostRoom()
        settle()
        let sw = findNamed(item(p, "party_room_view"), "auto_switch")
        const knob = findNamed(sw, "auto_knob")
        // Before any click it follows the room's setting.
        PartyUi.auto_approve = true
        tryCompare(knob, "x", 22)
        PartyUi.auto_approve = false
        tryCompare(knob, "x", 4)
        // Two clicks send true then false, whatever the requests and the
        // room's setting do in between: the first request ends before
        // host_info brings the new setting, then the setting moves late.
        mouseClick(sw)
        PartyUi.busy = true
        PartyUi.busy = false
        compare(sw.on, true)
        PartyUi.auto_approve = true
        PartyUi.auto_approve = false
        compare(sw.on, true)
        mouseClick(sw)
        PartyUi.busy = true
        PartyUi.auto_approve = true
        PartyUi.busy = false
        compare(Probe.calls, ["set_auto(true)", "set_auto(false)"])
        compare(sw.on, false)
        tryCompare(knob, "x", 4)
        compare([knob.color.toString(), sw.color.toString()], ["#9aa0ab", "#1f222b"])
        // A refused request leaves the switch where the click put it.
        mouseClick(sw)
        PartyUi.auto_approve = false
        PartyUi.status = "Refused"
        PartyUi.busy = false
        compare(sw.on, true)
        tryCompare(knob, "x", 22)
        compare([knob.color.toString(), sw.color.toString()], ["#ffffff", "#e50914"])
        // A new block links to the room's setting again.
        PartyUi.code = ""
        settle()
        PartyUi.code = "12345678"
        settle()
        sw = findNamed(item(p, "party_room_view"), "auto_switch")
        compare(sw.on, false)
        PartyUi.auto_approve = true
        compare(sw.on, true)
        compare(Probe.calls, ["set_auto(true)", "set_auto(false)", "set_auto(true)"])
    }

    // Members and requests

    function test_member_rows() {
        const p = makePanel()
        const longName = "Bartholomew ".repeat(8)
        const rows = [
            { id: "me", name: "Ann", is_you: true, is_host: true, status: "watching" },
            { id: "b", name: "Bob · Laptop", status: "paused" },
            { id: "c", name: longName, connected: false, status: "offline" },
        ]
        Probe.set_members(rows)
        PartyUi.in_room = true
        // [is_host, kick shown per row, name line of the host's row]
        for (const [host, kicks] of [[true, [false, true, true]], [false, [false, false, false]]]) {
            PartyUi.is_host = host
            settle()
            const list = item(item(p, "party_room_view"), "member_list")
            const names = findAll(list, i => i.objectName === "member_name", [])
            compare(names.map(n => n.text), ["Ann  · you  · host", "Bob · Laptop", longName])
            compare(findAll(list, i => i.objectName === "kick_slot", []).map(k => k.item !== null), kicks)
            // The long name is cut inside the row; the remove button keeps its place.
            verify(names[2].truncated)
            const text = names[2].parent
            verify(text.x + text.width <= (host ? 322 - 42 : 322))
            const dots = findAll(list, i => i.objectName === "member_dot", [])
            compare(dots.map(d => d.color.toString()), ["#3ddc84", "#3ddc84", "#7a8190"])
        }
        I18n.lang = "cs"
        settle()
        compare(findNamed(item(p, "party_room_view"), "member_name").text, "Ann  · vy  · hostitel")
    }

    function test_request_rows_elide_and_keep_buttons() {
        const p = makePanel()
        hostRoom()
        Probe.set_lobby([{ id: "a", name: "Zoe" }, { id: "b", name: "W".repeat(200) }])
        settle()
        const list = item(item(p, "party_room_view"), "join_requests")
        const rows = findAll(list, i => i.objectName === "request_row", [])
        compare(rows.length, 2)
        for (const r of rows) {
            const let_in = findNamed(r, "button_let_in"), decline = findNamed(r, "button_decline")
            compare([decline.x + decline.width, let_in.x + let_in.width + 8, let_in.y, let_in.height],
                    [322, decline.x, 0, 36])
            verify(findNamed(r, "request_name").width <= let_in.x - 8)
        }
        verify(findNamed(rows[1], "request_name").truncated)
        compare(findNamed(rows[0], "request_name").truncated, false)
    }

    // Widths and plain text

    function test_button_widths_in_both_languages() {
        const p = makePanel({ can_create: true })
        for (const lang of ["en", "cs"]) {
            I18n.lang = lang
            PartyUi.in_room = false
            settle()
            const join = item(p, "party_join_view")
            const create = findNamed(join, "button_create")
            compare(create.width, findNamed(create, "label").implicitWidth + 70, lang)
            const j = findNamed(join, "button_join")
            compare(j.width, findNamed(j, "label").implicitWidth + 48, lang)
            compare(findNamed(join, "code_box").width, 322 - 8 - j.width)
            hostRoom()
            settle()
            const room = item(p, "party_room_view")
            for (const name of ["button_new_code", "button_lock", "button_leave", "button_end_all",
                                "button_let_in", "button_decline"]) {
                const b = findNamed(room, name)
                compare(b.width, findNamed(b, "label").implicitWidth + 48, lang + " " + name)
            }
        }
        compare(findNamed(item(p, "party_room_view"), "button_decline").text, "Odmítnout")
    }

    function test_every_text_is_plain_and_nothing_is_fetched() {
        const markup = "<b>x</b><img src=\"https://images.invalid/a.png\">"
        const p = makePanel({ can_create: true })
        PartyUi.status = markup
        settle()
        const check = (root, what) => {
            const texts = findAll(root, i => i.textFormat !== undefined, [])
            verify(texts.length > 0)
            for (const t of texts) compare(t.textFormat, Text.PlainText, what + " " + t.objectName + " " + t.text)
        }
        check(p, "join view")
        hostRoom()
        PartyUi.room_status = markup
        PartyUi.code = markup
        Probe.set_lobby([{ id: "r", name: markup }])
        Probe.set_members([{ id: "m", name: markup, status: markup }, { id: "n", name: "\u05E9\u05DC\u05D5\u05DD e\u0301" }])
        wait(200)
        compare(Probe.network_requests(), [])
        check(p, "room view")
        compare(findNamed(item(p, "party_room_view"), "member_name").text, markup)
        // A 1 MiB paste goes in whole.
        PartyUi.in_room = false
        settle()
        const field = findNamed(p, "code_field")
        field.text = "7".repeat(1 << 20)
        settle()
        compare(field.text.length, 1 << 20)
        mouseClick(findNamed(p, "button_join"))
        compare(count("join("), 1)
    }

    // The party button on its own

    function sameColour(actual, expected, what) {
        const a = Qt.color(actual), e = Qt.color(expected)
        const d = Math.max(Math.abs(a.r - e.r), Math.abs(a.g - e.g), Math.abs(a.b - e.b), Math.abs(a.a - e.a)) * 255
        verify(d <= 1, (what || "colour") + ": " + a + " != " + e)
    }
    function test_button_looks_data() {
        // variant, background normal / hovered, border width, label normal / under the pointer
        return [
            { tag: "primary", normal: "#E50914", hover: "#FF1E1E", border: 0, label: "#F5F6F8", labelHover: "#F5F6F8" },
            { tag: "neutral", normal: "#1F222B", hover: "#2A2E39", border: 0, label: "#F5F6F8", labelHover: "#F5F6F8" },
            { tag: "outline", normal: "#00FFFFFF", hover: "#14FFFFFF", border: 1, label: "#F5F6F8", labelHover: "#F5F6F8" },
            { tag: "subtle", normal: "#00FFFFFF", hover: "#14FFFFFF", border: 1, label: "#B3FFFFFF", labelHover: "#F5F6F8" },
        ]
    }
    function test_button_looks(d) {
        host = createTemporaryObject(hostWindow, tc)
        waitForRendering(host.contentItem)
        for (const enabled of [true, false]) {
            const b = createTemporaryObject(buttonComponent, host.contentItem, { text: "Go", variant: d.tag, enabled: enabled })
            const face = findNamed(b, "face"), label = findNamed(b, "label")
            clickSpy.target = b
            clickSpy.clear()
            compare([b.height, face.border.width, b.opacity], [44, d.border, enabled ? 1 : 0.5])
            sameColour(face.color, d.normal, "normal")
            mouseMove(b, b.width / 2, b.height / 2)
            // A disabled button keeps its normal look under the pointer, the subtle label included.
            tryVerify(() => Qt.colorEqual(face.color, enabled ? d.hover : d.normal), 1000, "hover " + enabled)
            sameColour(label.color, enabled ? d.labelHover : d.label, "label " + enabled)
            mouseClick(b)
            press(b)
            compare(clickSpy.count, enabled ? 2 : 0)
            compare(face.Accessible.role, Accessible.Button)
            compare(face.Accessible.name, "Go")
            mouseMove(host.contentItem, 800, 800)
            b.destroy()
        }
    }

    function test_button_width_rule() {
        host = createTemporaryObject(hostWindow, tc)
        for (const [text, icon] of [["", ""], ["", "M0 0h24v24H0z"], ["A much longer label than usual", ""]]) {
            const b = createTemporaryObject(buttonComponent, host.contentItem, { text: text, icon: icon })
            const label = findNamed(b, "label")
            compare(b.width, label.implicitWidth + (icon ? 70 : 48), JSON.stringify(text))
            compare(label.truncated, false)
            b.height = 36
            compare(label.height, 36)
            compare(label.font.pixelSize, 15)
        }
    }

    function test_card_keeps_clicks_and_close_fades() {
        host = createTemporaryObject(hostWindow, tc)
        waitForRendering(host.contentItem)
        const under = createTemporaryObject(underArea, host.contentItem)
        const p = createTemporaryObject(panelComponent, host.contentItem, {})
        settle()
        mouseClick(p, 200, p.height - 20)  // empty space below the body
        mouseClick(p, 200, 25)             // the title row between title and close button
        compare(under.clicks, 0)
        mouseClick(host.contentItem, 600, 600)
        compare(under.clicks, 1)
        const close = findNamed(p, "party_close")
        mouseMove(close, 16, 16)
        tryVerify(() => Qt.colorEqual(close.color, "#24FFFFFF"))
        mouseMove(host.contentItem, 800, 800)
        tryVerify(() => Qt.colorEqual(close.color, "#00000000"))
    }
}

import QtQuick
import QtTest
import Quellmont

TestCase {
    id: tc
    name: "DeviceLimitScreen"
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
    function openPage(height) {
        const w = createTemporaryObject(appComponent, tc)
        verify(w)
        if (height) w.height = height
        w.visible = true
        Root.screen = "devices"
        tryVerify(() => findNamed(w.contentItem, "devices_screen") !== null)
        settle()
        return w
    }
    // Lets bindings and layouts run (a frame or so).
    function settle() { wait(50) }
    function named(w, name) { return findNamed(w.contentItem, name) }
    function rows(w) { return findAll(w.contentItem, "device_row", []).sort((a, b) => a.y - b.y) }
    function device(id, name, extra) {
        const d = {id: id, name: name, detail: "Linux · PC · 10.0.0." + id.length, platform: "linux",
                   current: false, removable: true}
        return Object.assign(d, extra || {})
    }
    function threeDevices() {
        Probe.set_devices([device("me", "This laptop", {current: true, removable: false}),
                           device("tv", "Living room"),
                           device("phone", "Phone")])
    }

    function init() {
        Root.screen = "login"
        Root.devices_message = ""
        I18n.lang = "en"
        Probe.set_devices([])
        Probe.handle_sign_in_pages()
        Probe.clear()
    }

    function test_card_height_follows_the_window() {
        const cases = [[820, 620, 100], [700, 620, 40], [600, 520, 40], [400, 320, 40]]
        for (const [h, ch, y] of cases) {
            const w = openPage(h)
            const card = named(w, "devices_card")
            compare([card.width, card.height, card.y, card.x], [560, ch, y, (w.width - 560) / 2], "height " + h)
            w.destroy()
            Root.screen = "login"
            wait(0)
        }
    }

    function test_rows_follow_the_model_and_remove_sends_the_row_id() {
        threeDevices()
        const w = openPage()
        const list = rows(w)
        compare(list.length, 3)
        const content = list[0].parent
        for (let i = 0; i < 3; ++i) {
            compare(list[i].y, i * 74)
            compare(list[i].height, 68)
            compare(list[i].width, content.width - 8)
        }
        compare(content.width, 496)
        // The device in use: marker, no remove control.
        const current = findNamed(list[0], "marker")
        verify(current.visible)
        compare(current.item.text, "this device")
        verify(!findNamed(list[0], "remove").visible)
        verify(!findNamed(list[2], "marker").visible)
        mouseClick(findNamed(list[2], "remove"))
        compare(Probe.calls, ["remove_device(phone)"])
        // A refreshed model under the same row: the click sends the new id.
        Probe.set_devices([device("me", "This laptop", {current: true, removable: false}),
                           device("tv", "Living room"), device("tablet", "Tablet")])
        settle()
        mouseClick(findNamed(rows(w)[2], "remove"))
        compare(Probe.calls, ["remove_device(phone)", "remove_device(tablet)"])
        Probe.set_devices([])
        tryCompare(rows(w), "length", 0)
        verify(named(w, "back_button").visible)
    }

    function test_message_line_takes_its_height_from_the_list() {
        threeDevices()
        const w = openPage()
        const list = named(w, "devices_list")
        const message = named(w, "devices_message")
        const card = named(w, "devices_card")
        const title = named(w, "devices_title")
        const hint = named(w, "devices_hint")
        const back = named(w, "back_button")
        verify(!message.visible)
        compare(back.height, 44)
        compare(back.width, 496)
        compare(back.mapToItem(card, 0, 0).y + back.height, card.height - 32)
        compare(list.y - (hint.y + hint.height), 30)
        compare(back.y - (list.y + list.height), 30)
        compare(list.height, card.height - 64 - title.height - hint.height - 5 * 12 - 12 - 44)
        const full = list.height

        Root.devices_message = "Removing…"
        settle()
        verify(message.visible)
        compare(message.y - (hint.y + hint.height), 12)
        compare(list.height, full - message.height - 12)

        // A long failure wraps; the list keeps at least 50.
        Root.devices_message = "Too many devices (409) on https://localhost:8443/api/Device/Remove — ".repeat(4)
        settle()
        verify(message.lineCount > 1)
        verify(message.contentWidth <= 496)
        compare(list.height, full - message.height - 12)
        w.height = 300
        settle()
        compare(list.height, 50)
    }

    function test_many_rows_scroll() {
        const many = []
        for (let i = 0; i < 10; ++i) many.push(device("d" + i, "Device " + i))
        Probe.set_devices(many)
        const w = openPage()
        const list = named(w, "devices_list")
        compare(list.contentHeight, 10 * 68 + 9 * 6)
        verify(list.contentHeight > list.height)
        const flick = list.contentItem
        compare(flick.contentY, 0)
        mouseWheel(list, 100, 100, 0, -240)
        tryVerify(() => flick.contentY > 0)
    }

    function test_language_button_and_hover() {
        threeDevices()
        Root.devices_message = "Removing…"
        const w = openPage()
        const back = named(w, "back_button")
        const texts = () => [named(w, "devices_title").text, named(w, "devices_hint").text,
                             back.Accessible.name, findNamed(rows(w)[0], "marker").item.text,
                             named(w, "devices_message").text]
        compare(texts(), ["Device limit reached", "Remove a device to continue signing in.", "Back to sign in",
                          "this device", "Removing…"])
        I18n.lang = "cs"
        compare(texts(), ["Limit zařízení", "Odstraněním zařízení můžete pokračovat v přihlášení.",
                          "Zpět na přihlášení", "toto zařízení", "Removing…"])

        compare(back.color.a, 0)
        // The hover colour eases: wait for its end value.
        mouseMove(back, 20, 20)
        tryVerify(() => back.color.toString() === "#14ffffff", 5000, "hover colour " + back.color)
        mouseMove(named(w, "devices_card"), 2, 2)
        tryVerify(() => back.color.a === 0, 5000, "colour after leaving " + back.color)
        mouseClick(back)
        compare(Probe.calls, ["logout()"])
        back.Accessible.pressAction()
        compare(Probe.calls, ["logout()", "logout()"])
    }
}

import QtQuick
import QtTest
import Quellmont

TestCase {
    id: tc
    name: "LoginScreen"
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
    function openPage() {
        const w = createTemporaryObject(appComponent, tc)
        verify(w)
        w.visible = true
        waitForRendering(w.contentItem)
        tryVerify(() => findNamed(w.contentItem, "login_screen") !== null)
        return w
    }
    function named(w, name) { return findNamed(w.contentItem, name) }
    function lowerEdge(item) { return item.y + item.height }

    function init() {
        Root.screen = "login"
        Root.username = ""
        Root.password = ""
        Root.login_status = ""
        I18n.lang = "en"
        Probe.handle_sign_in_pages()
        Probe.clear()
    }

    function test_texts_follow_the_language_but_the_status_keeps_its_own() {
        const w = openPage()
        Root.login_status = "signing in…"
        const texts = () => [named(w, "tagline").text,
                             findNamed(named(w, "username_field"), "placeholder").text,
                             findNamed(named(w, "password_field"), "placeholder").text,
                             named(w, "sign_in_button").Accessible.name,
                             named(w, "forgot_password").text,
                             named(w, "login_status").text]
        compare(texts(), ["Films and series, whenever you like.", "Username", "Password", "Sign in",
                          "Forgot password?", "signing in…"])
        I18n.lang = "cs"
        compare(texts(), ["Filmy a seriály, kdykoli se vám zachce.", "Jméno", "Heslo", "Přihlásit se",
                          "Zapomenuté heslo?", "signing in…"])
    }

    function test_card_and_column_layout() {
        const w = openPage()
        const card = named(w, "login_card")
        compare([card.x, card.y, card.width, card.height],
                [(w.width - 400) / 2, (w.height - 430) / 2, 400, 430])
        const tagline = named(w, "tagline")
        const user = named(w, "username_field")
        const pass = named(w, "password_field")
        const button = named(w, "sign_in_button")
        const forgot = named(w, "forgot_row")
        for (const cell of [tagline, user, pass, button, forgot]) {
            compare(cell.mapToItem(card, 0, 0).x, 40)
            compare(cell.width, 320)
        }
        compare([user.height, pass.height, button.height], [44, 44, 44])
        compare(user.y - lowerEdge(tagline), 36)
        compare(pass.y - lowerEdge(user), 14)
        compare(button.y - lowerEdge(pass), 32)
        const mark = named(w, "wordmark")
        compare(mark.x, Math.max(0, (320 - mark.width) / 2))
        // Centred between the paddings.
        const column = tagline.parent
        fuzzyCompare(column.y - 40, 430 - 40 - lowerEdge(column), 1)
    }

    function test_placeholders_and_the_hidden_password() {
        const w = openPage()
        const user = named(w, "username_field")
        const pass = named(w, "password_field")
        const userHint = findNamed(user, "placeholder")
        const passHint = findNamed(pass, "placeholder")
        verify(userHint.visible && passHint.visible)
        user.input.forceActiveFocus()
        keyClick("d")
        verify(!userHint.visible)
        compare(Root.username, "d")
        keyClick(Qt.Key_Backspace)
        verify(userHint.visible)
        compare(Root.username, "")

        pass.input.forceActiveFocus()
        keyClick("s")
        keyClick("x")
        verify(!passHint.visible)
        compare(Root.password, "sx")
        compare(pass.input.echoMode, TextInput.Password)
        verify(pass.input.displayText.indexOf("s") < 0 && pass.input.displayText.indexOf("x") < 0)
        verify(pass.input.Accessible.passwordEdit)
        verify(!user.input.Accessible.passwordEdit)
    }

    function test_fields_follow_the_root_values_across_page_lifetimes() {
        Root.username = "demo"
        Root.password = "secret"
        let w = openPage()
        compare(named(w, "username_field").input.text, "demo")
        compare(named(w, "password_field").input.text, "secret")
        // The page shows no focus of its own.
        verify(!named(w, "username_field").input.activeFocus)
        verify(!named(w, "password_field").input.activeFocus)
        Root.screen = "devices"
        tryVerify(() => named(w, "login_screen") === null)
        Root.password = ""
        Root.username = "other"
        Root.screen = "login"
        tryVerify(() => named(w, "login_screen") !== null)
        compare(named(w, "username_field").input.text, "other")
        compare(named(w, "password_field").input.text, "")
        verify(findNamed(named(w, "password_field"), "placeholder").visible)
    }

    function test_enter_clicks_and_the_reset_link_fire_their_callbacks() {
        Root.username = "demo"
        const w = openPage()
        const user = named(w, "username_field").input
        const pass = named(w, "password_field").input
        user.forceActiveFocus()
        keyClick(Qt.Key_Return)
        compare(Probe.calls, ["login() user=demo pass="])
        verify(user.activeFocus)  // Enter does not move on to the password
        keyClick(Qt.Key_Tab)
        verify(pass.activeFocus)
        keyClick("p")
        keyClick(Qt.Key_Enter)
        compare(Probe.calls.length, 2)
        compare(Probe.calls[1], "login() user=demo pass=p")
        Probe.clear()
        const button = named(w, "sign_in_button")
        for (let i = 0; i < 3; ++i) mouseClick(button)
        compare(Probe.calls.length, 3)
        button.Accessible.pressAction()  // the default action of assistive technology
        compare(Probe.calls.length, 4)
        Probe.clear()
        mouseClick(named(w, "forgot_password"))
        compare(Probe.calls, ["forgot_password()"])
        // Clicking beside the link's text is not clicking the link.
        mouseClick(named(w, "forgot_row"), 2, 2)
        compare(Probe.calls, ["forgot_password()"])
    }

    function test_a_long_status_wraps_and_grows_its_cell() {
        const w = openPage()
        const status = named(w, "login_status")
        const button = named(w, "sign_in_button")
        Root.login_status = "Wrong username or password"
        waitForRendering(w.contentItem)
        const one = status.height
        verify(one > 0)
        compare(status.lineCount, 1)
        const buttonY = button.mapToItem(null, 0, 0).y
        Root.login_status = "Sign-in failed: checking the device limit: HTTP 503 on https://localhost/api/Device/InLimit — service unavailable, try again later"
        waitForRendering(w.contentItem)
        verify(status.lineCount >= 3, status.lineCount)
        compare(status.width, 320)
        verify(status.contentWidth <= 320)
        fuzzyCompare(status.height, one * status.lineCount, status.lineCount)
        // The column stays centred: a taller status moves the cells above upwards.
        fuzzyCompare(buttonY - button.mapToItem(null, 0, 0).y, (status.height - one) / 2, 1)
    }

    // Colours ease in: wait for the end value (a loaded machine runs the
    // animation late), then check it holds.
    function settlesAt(get, value) {
        tryVerify(() => get() === value, 5000, "expected " + value + ", have " + get())
    }

    function test_hover_and_focus_colours() {
        const w = openPage()
        const button = named(w, "sign_in_button")
        compare(button.color.toString(), "#e50914")
        mouseMove(button, 10, 10)
        settlesAt(() => button.color.toString(), "#ff1e1e")
        mouseMove(named(w, "login_card"), 2, 2)
        settlesAt(() => button.color.toString(), "#e50914")

        const forgot = named(w, "forgot_password")
        compare(forgot.color.toString(), "#9aa0ab")
        mouseMove(forgot, 2, 2)
        settlesAt(() => forgot.color.toString(), "#f5f6f8")

        const user = named(w, "username_field")
        compare(user.border.color.toString(), "#2a2e39")
        user.input.forceActiveFocus()
        settlesAt(() => user.border.color.toString(), "#e50914")
        named(w, "password_field").input.forceActiveFocus()
        settlesAt(() => user.border.color.toString(), "#2a2e39")
    }
}

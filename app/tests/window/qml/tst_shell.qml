import QtQuick
import QtTest
import Quellmont

TestCase {
    id: tc
    name: "Shell"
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
    function openWindow() {
        const w = createTemporaryObject(appComponent, tc)
        verify(w)
        w.visible = true
        waitForRendering(w.contentItem)
        return w
    }
    function page(w, slot) { return findNamed(w.contentItem, slot).item }

    function init() {
        Root.screen = "login"
        Root.tab = "home"
        Root.update_ready = false
        PartyUi.panel_open = false
        PartyUi.in_room = false
        I18n.lang = "en"
        Probe.clear()
    }

    function test_defaults() {
        compare(Root.screen, "login")
        compare(Root.tab, "home")
        compare(Root.movie_category, "trendings")
        compare(Root.search_title, "Top Searches")
        compare(Root.selected_season, -1)
        compare(Root.grid_backdrop_active, -1)
        compare(Root.volume, 1.0)
        compare(Root.preferred_font_cache_mb, 500)
        compare(Root.movie_items.rowCount(), 0)
        compare(PartyUi.members.rowCount(), 0)
        compare(PartyUi.busy, false)
        compare(I18n.lang, "en")
        compare(I18n.is_cs, false)
    }

    function test_pages_follow_screen() {
        const w = openWindow()
        verify(page(w, "page_login"))
        Root.screen = "catalog"
        tryVerify(() => page(w, "page_catalog") !== null)
        compare(page(w, "page_login"), null)
        Root.screen = "CATALOG"
        tryVerify(() => page(w, "page_catalog") === null)
        compare(page(w, "page_login"), null)
    }

    function test_tab_clicks_set_tab_then_fire() {
        Probe.handle_shell()
        const w = openWindow()
        Root.screen = "catalog"
        tryVerify(() => page(w, "page_catalog") !== null)
        const shell = page(w, "page_catalog")
        mouseClick(findNamed(shell, "tab_shows"))
        mouseClick(findNamed(shell, "tab_shows"))
        mouseClick(findNamed(shell, "button_settings"))
        compare(Probe.calls, ["tab_changed(shows) tab=shows", "tab_changed(shows) tab=shows",
                              "tab_changed(settings) tab=settings"])
        verify(findNamed(shell, "body_settings").item)
        compare(findNamed(shell, "button_settings").active, true)
        compare(findNamed(shell, "tab_shows").active, false)
    }

    function test_no_handler_does_nothing() {
        Root.apply_update()
        Root.open(3, "movie")
        PartyUi.leave(true)
        compare(Probe.calls, [])
    }

    function test_reentrant_callback_is_dropped() {
        Probe.handle_reentrant_open()
        Root.open(1, "movie")
        compare(Probe.calls, ["open(1,movie)", "open_detail(1,movie)"])
        Root.open(5, "episode")
        compare(Probe.calls.length, 4)
    }

    function test_labels_switch_language_in_place() {
        const w = openWindow()
        Root.screen = "catalog"
        tryVerify(() => page(w, "page_catalog") !== null)
        const shell = page(w, "page_catalog")
        const tab = findNamed(shell, "tab_movies")
        compare(tab.text, "Movies")
        I18n.lang = "cs"
        compare(tab.text, "Filmy")
        compare(findNamed(shell, "tab_mylist").text, "Můj seznam")
        compare(page(w, "page_catalog"), shell)
        tryCompare(tab, "width", tab.labelWidth + 36)
    }

    function test_active_tab_bar_grows_to_label_plus_8() {
        const w = openWindow()
        Root.screen = "catalog"
        tryVerify(() => page(w, "page_catalog") !== null)
        const shell = page(w, "page_catalog")
        const home = findNamed(shell, "tab_home")
        const movies = findNamed(shell, "tab_movies")
        tryCompare(findNamed(home, "bar"), "width", home.labelWidth + 8)
        Root.tab = "movies"
        tryCompare(findNamed(movies, "bar"), "width", movies.labelWidth + 8)
        tryCompare(findNamed(home, "bar"), "width", 0)
    }

    function test_icon_button_hover_wins_over_active() {
        const w = openWindow()
        Root.screen = "catalog"
        Root.tab = "search"
        tryVerify(() => page(w, "page_catalog") !== null)
        const button = findNamed(page(w, "page_catalog"), "button_search")
        const circle = findNamed(button, "circle")
        tryCompare(circle, "color", Qt.color("#14FFFFFF"))
        mouseMove(circle, 21, 21)
        tryCompare(circle, "color", Qt.color("#24FFFFFF"))
    }

    function test_update_banner_fires_apply_update() {
        Probe.handle_shell()
        const w = openWindow()
        Root.screen = "catalog"
        Root.update_ready = true
        tryVerify(() => page(w, "page_catalog") !== null)
        const banner = findNamed(page(w, "page_catalog"), "update_banner").item
        verify(banner)
        const pill = findNamed(banner, "pill")
        compare(pill.height, 34)
        compare(pill.y, 15)
        mouseClick(pill, 5, 17)
        compare(Probe.calls, ["apply_update()"])
    }

    function test_sign_in_fields_bind_both_ways() {
        Probe.handle_shell()
        const w = openWindow()
        const login = page(w, "page_login")
        Root.username = "eva"
        compare(findNamed(login, "username_field").text, "eva")
        findNamed(login, "username_field").text = "petr"
        compare(Root.username, "petr")
        mouseClick(findNamed(login, "sign_in_button"))
        compare(Probe.calls, ["login() user=petr"])
    }

    function test_rows_set_by_the_application_reach_qml() {
        Probe.set_movie_titles(["A", "B", "C"])
        compare(Root.movie_items.rowCount(), 3)
        Probe.set_movie_titles([])
        compare(Root.movie_items.rowCount(), 0)
    }
}

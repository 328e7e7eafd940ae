// Page switching by `screen`, the party panel slot, and the catalogue shell's
// top bar driven through real pointer events on the offscreen window.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include <QQuickItem>

#include "ui_test_app.h"

namespace {

// Drives a shown offscreen window the way a user and the application would. Pages sit in loader
// slots found by objectName, and page() reads what a slot holds now. Page changes are deferred, so
// a change must be followed by ui_test::settle() before anything is looked up; show() and click()
// do that themselves. Page pointers go stale when their page is destroyed, so tests that keep one
// across a change use QPointer.
class Pages : public ::testing::Test {
 protected:
  void SetUp() override {
    win = ui_test::make_window();
    ASSERT_NE(win, nullptr);
    win->window()->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(win->window()));
    ui_test::settle();
  }
  // Searches the visual tree anew on each call, so the result is valid only until the next page
  // change.
  QObject* find(const char* name) const {
    return ui_test::find_item(win->window()->contentItem(), QString::fromLatin1(name));
  }
  // The page a slot holds now, or null.
  QQuickItem* page(const char* slot) const {
    QObject* loader = find(slot);
    EXPECT_NE(loader, nullptr) << slot;
    return loader ? loader->property("item").value<QQuickItem*>() : nullptr;
  }
  // Names come back in the order of this list, not in the order the pages appeared, so expected
  // vectors must follow it.
  std::vector<std::string> present() const {
    std::vector<std::string> out;
    for (const char* s : {"page_login", "page_devices", "page_catalog", "page_detail", "page_person",
                          "page_party", "page_player"}) {
      if (page(s) != nullptr) out.emplace_back(s);
    }
    return out;
  }
  void show(const char* screen) {
    win->set_screen(screen);
    ui_test::settle();
  }
  // Measured at the moment of the click, so an item that has moved or grown since the last one is
  // still hit. Scene coordinates are the window's own, which is what mouseClick expects.
  QPoint centre_of(const char* name) const {
    auto* item = qobject_cast<QQuickItem*>(find(name));
    EXPECT_NE(item, nullptr) << name;
    // EXPECT_NE records the failure but does not return, so the null has to be caught before the
    // item is used.
    if (item == nullptr) return {};
    return item->mapToScene(QPointF(item->width() / 2, item->height() / 2)).toPoint();
  }
  void click(const char* name) {
    QTest::mouseClick(win->window(), Qt::LeftButton, Qt::NoModifier, centre_of(name));
    ui_test::settle();
  }
  // Does nothing unless QM_UI_SHOTS names a directory. The assertion on the image leaves only this
  // helper, not the test that called it.
  void shot(const std::string& name) {
    const char* dir = std::getenv("QM_UI_SHOTS");
    if (dir == nullptr) return;
    std::filesystem::create_directories(dir);
    QTest::qWait(50);
    const QImage img = win->window()->grabWindow();
    ASSERT_FALSE(img.isNull());
    img.save(QString::fromStdString(std::string(dir) + "/" + name + ".png"));
  }
  std::unique_ptr<ui::AppWindow> win;
};

using Pages_ = Pages;

// The panel is open as far as the party object knows, yet page_party must stay empty while the
// sign-in page is shown.
TEST_F(Pages, SignInIsShownAtStartAndThePanelNeverOverIt) {
  win->party().set_panel_open(true);
  ui_test::settle();
  EXPECT_EQ(present(), (std::vector<std::string>{"page_login"}));
}

TEST_F(Pages, EachScreenValueShowsExactlyItsPage) {
  const std::pair<const char*, const char*> table[] = {
      {"devices", "page_devices"}, {"catalog", "page_catalog"}, {"detail", "page_detail"},
      {"person", "page_person"},   {"player", "page_player"},   {"login", "page_login"}};
  for (const auto& [screen, slot] : table) {
    show(screen);
    EXPECT_EQ(present(), (std::vector<std::string>{slot})) << screen;
  }
  // Matching is exact, so a capital letter or a trailing space is enough to leave every slot
  // empty. There is no fallback page.
  for (const char* unknown : {"Catalog", "", "catalog ", "home"}) {
    show(unknown);
    EXPECT_TRUE(present().empty()) << '"' << unknown << '"';
  }
}

TEST_F(Pages, LeavingAPageDestroysItAndComingBackMakesANewOne) {
  show("detail");
  // QPointer turns null when its object is destroyed. The deferred deletes that settle() sends
  // make that happen before the check below.
  QPointer<QQuickItem> first = page("page_detail");
  ASSERT_TRUE(first);
  show("person");
  EXPECT_TRUE(first.isNull());
  show("detail");
  EXPECT_NE(page("page_detail"), nullptr);
}

TEST_F(Pages, SameValueOrAChangeUndoneBeforeTheNextTurnKeepsThePage) {
  show("catalog");
  QPointer<QQuickItem> catalog = page("page_catalog");
  ASSERT_TRUE(catalog);
  win->set_screen("catalog");
  ui_test::settle();
  EXPECT_EQ(page("page_catalog"), catalog.data());
  // No settle() between the two writes: the slots never see "detail" as a settled value, so the
  // catalogue page must be the same object afterwards and not a rebuilt one.
  win->set_screen("detail");
  win->set_screen("catalog");
  ui_test::settle();
  EXPECT_EQ(page("page_catalog"), catalog.data());
}

// The panel is hidden on the player and sign-in screens, not listed for certain others, which is
// why an unknown screen value shows it too.
TEST_F(Pages, PartyPanelFloatsOverBrowsingPagesOnly) {
  win->party().set_panel_open(true);
  for (const char* screen : {"devices", "catalog", "detail", "person", "nothing"}) {
    show(screen);
    EXPECT_NE(page("page_party"), nullptr) << screen;
  }
  show("catalog");
  QPointer<QQuickItem> panel = page("page_party");
  show("player");
  EXPECT_TRUE(panel.isNull());
  // Leaving for the player destroys the panel's page but not the open flag, so returning to the
  // catalogue brings it back without another write.
  EXPECT_TRUE(win->party().panel_open());
  show("catalog");
  EXPECT_NE(page("page_party"), nullptr);
}

TEST_F(Pages, PartyPanelKeepsItsPlaceAsTheWindowResizes) {
  win->party().set_panel_open(true);
  show("catalog");
  auto* slot = qobject_cast<QQuickItem*>(find("page_party"));
  ASSERT_NE(slot, nullptr);
  for (int width : {1320, 700, 2000}) {
    win->window()->resize(width, 500);
    ui_test::settle();
    // 376 is the panel's 360 plus a margin of 16 on the right: a width of 1320 puts it at x 944,
    // and 700 at x 324.
    EXPECT_EQ(slot->x(), width - 376);
    EXPECT_EQ(slot->y(), 72);
    EXPECT_EQ(slot->width(), 360);
    EXPECT_LE(slot->height(), 640);
    EXPECT_EQ(slot->height(), page("page_party")->implicitHeight() + 36);
  }
}

TEST_F(Pages, TabClickSetsTabBeforeTheHandlerRunsEveryTime) {
  show("catalog");
  std::vector<std::string> seen;
  ui::AppWindow* w = win.get();
  // Each entry pairs the key passed in with the tab property as read inside the handler. An entry
  // such as "movies=" with the old tab behind it would mean the callback ran before the property
  // was set.
  w->on_tab_changed([&, w](const std::string& key) { seen.push_back(key + "=" + w->tab()); });
  click("tab_movies");
  // A click on the tab that is already current still calls the handler, so this second one adds
  // its own entry.
  click("tab_movies");
  click("button_search");
  click("button_settings");
  click("tab_mylist");
  click("tab_shows");
  click("tab_home");
  EXPECT_EQ(seen, (std::vector<std::string>{"movies=movies", "movies=movies", "search=search",
                                            "settings=settings", "mylist=mylist", "shows=shows",
                                            "home=home"}));
  // Set by the application: the body follows, no callback comes back.
  w->set_tab("movies");
  ui_test::settle();
  // Still the seven entries from the clicks: a write from the application must not echo back
  // through on_tab_changed.
  EXPECT_EQ(seen.size(), 7u);
  EXPECT_NE(page("page_catalog")->findChild<QObject*>("movies_page"), nullptr);
}

TEST_F(Pages, OnlyTheCurrentBodyExistsAndTheBackdropSpansTheGridTabs) {
  show("catalog");
  // Gives null both for a slot that does not exist and for one that is empty.
  auto body = [&](const char* name) {
    QObject* l = find(name);
    return l ? l->property("item").value<QQuickItem*>() : nullptr;
  };
  EXPECT_NE(body("body_home"), nullptr);
  EXPECT_EQ(body("grid_backdrop"), nullptr);
  win->set_tab("movies");
  ui_test::settle();
  QPointer<QQuickItem> backdrop = body("grid_backdrop");
  ASSERT_TRUE(backdrop);
  EXPECT_EQ(body("body_home"), nullptr);
  win->set_tab("shows");
  ui_test::settle();
  // The same object as under movies: going from one grid tab to the other must not rebuild the
  // backdrop, while the search tab below destroys it.
  EXPECT_EQ(body("grid_backdrop"), backdrop.data());
  win->set_tab("search");
  ui_test::settle();
  EXPECT_TRUE(backdrop.isNull());
  win->set_tab("bogus");
  ui_test::settle();
  for (const char* b : {"body_home", "body_movies", "body_shows", "body_mylist", "body_search", "body_settings"}) {
    EXPECT_EQ(body(b), nullptr) << b;
  }
}

// The button's active state holds while in a room, whether the panel is open or closed, so it is
// checked before the first click and again after the panel has been closed.
TEST_F(Pages, PartyButtonTogglesThePanelAndStaysActiveInARoom) {
  show("catalog");
  win->party().set_in_room(true);
  ui_test::settle();
  auto* button = qobject_cast<QQuickItem*>(find("button_party"));
  ASSERT_NE(button, nullptr);
  EXPECT_TRUE(button->property("active").toBool());
  click("button_party");
  EXPECT_TRUE(win->party().panel_open());
  EXPECT_NE(page("page_party"), nullptr);
  click("button_party");
  EXPECT_FALSE(win->party().panel_open());
  EXPECT_TRUE(button->property("active").toBool());
}

TEST_F(Pages, UpdateBannerTakesItsRoomFromTheFlexibleGapAndFiresApplyUpdate) {
  show("catalog");
  auto* gap = qobject_cast<QQuickItem*>(find("flexible_gap"));
  ASSERT_NE(gap, nullptr);
  // Taken without the banner and in English, as the reference for both width checks. The banner's
  // implicit width and 8 pixels of spacing must come out of the gap.
  const qreal before = gap->width();
  int applied = 0;
  win->on_apply_update([&] { ++applied; });
  win->set_update_ready(true);
  ui_test::settle();
  auto* banner = find("update_banner")->property("item").value<QQuickItem*>();
  ASSERT_NE(banner, nullptr);
  // The layout rounds to whole pixels.
  EXPECT_NEAR(gap->width(), before - banner->implicitWidth() - 8, 1.0);
  const qreal en_width = banner->implicitWidth();
  win->i18n().set_lang("cs");
  ui_test::settle();
  EXPECT_GT(banner->implicitWidth(), en_width);
  click("update_banner");
  EXPECT_EQ(applied, 1);
  // The language goes back as well as the banner, because the other labels in the bar change width
  // with it and would shift the gap away from `before`.
  win->i18n().set_lang("en");
  win->set_update_ready(false);
  ui_test::settle();
  EXPECT_NEAR(gap->width(), before, 1.0);
}

TEST_F(Pages, TextsFromTheServiceAreShownAsPlainText) {
  show("catalog");
  auto* notice = qobject_cast<QQuickItem*>(find("notice"));
  ASSERT_NE(notice, nullptr);
  win->set_catalog_notice("<img src=\"http://127.0.0.1:9/x.png\"><b>bold</b>");
  ui_test::settle();
  // Checking the text alone would not be enough, since a rich-text item returns the same string.
  // Plain format is what keeps the tags as characters and the image from being loaded.
  EXPECT_EQ(notice->property("textFormat").toInt(), 0 /* Text.PlainText */);
  EXPECT_EQ(notice->property("text").toString(), "<img src=\"http://127.0.0.1:9/x.png\"><b>bold</b>");
}

TEST_F(Pages, Screenshots) {
  win->set_username("anna@example.cz");
  ui_test::settle();
  shot("login_en");
  win->i18n().set_lang("cs");
  ui_test::settle();
  shot("login_cs");
  win->set_update_ready(true);
  win->set_catalog_notice("Katalog se načítá…");
  // Set before the catalogue exists, so its page has to pick up the tab, notice and update state
  // when it is created.
  win->set_tab("movies");
  show("catalog");
  shot("catalog_cs");
  win->i18n().set_lang("en");
  win->set_catalog_notice("Loading the catalogue…");
  ui_test::settle();
  shot("catalog_en");
  // Pixels that must hold whatever the font: top bar, rule, background.
  const QImage img = win->window()->grabWindow();
  // These run even when no shots are saved. Both points lie at the far left, away from any text,
  // so font differences cannot reach them.
  EXPECT_EQ(img.pixelColor(5, 5), QColor("#101218"));
  EXPECT_EQ(img.pixelColor(5, 63), QColor("#2A2E39"));
}

}  // namespace

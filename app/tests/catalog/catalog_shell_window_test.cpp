// The catalogue page's shell in the real window on Vulkan (lavapipe, Xvfb)
// with start-up's handlers against the local service, driven by mouse: the
// top bar's controls at the smallest size the window allows, in both
// languages and with a long notice and the update banner; and the grid
// backdrop, which follows what is hovered on the page shown and goes with
// the grid it came from. Screens go to QM_UI_SHOTS.
#include "utils/log.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <QQuickItem>
#include <QQuickWindow>
#include <QTest>
#include <gtest/gtest.h>

#include "catalog/genres.h"
#include "support/journey.h"
#include "support/window_main.h"
#include "window/app_window.h"
#include "window/ui_post.h"

namespace {

using namespace playback::testing;
using namespace std::chrono_literals;

class ShellWindow : public ::testing::Test, protected JourneyWindow<> {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(start_service(
        {.extra_args = {"--catalogue", QM_TEST_CATALOGUE_FILE, "--images-dir", QM_TEST_IMAGES_DIR}}));
    ASSERT_NO_FATAL_FAILURE(
        start_client({.device_id = "dev-shell", .player = false, .catalog = true, .own_device_window = true}));
  }
  void TearDown() override { stop_client(); }

  using WindowDriver::click;
  void click(const char* name) {
    ASSERT_TRUE(spin_until([&] { return find(name) != nullptr; }, 10s)) << name;
    click(find(name));
  }
  void point_at(QQuickItem* item) {
    ASSERT_NE(item, nullptr);
    QTest::mouseMove(native(), centre(item));
    spin_for(50ms);
  }
  // The backdrop shows a picture: one of its layers is on its way in.
  bool backdrop_shown() {
    QQuickItem* a = find("layer_a");
    QQuickItem* b = find("layer_b");
    return (a != nullptr && a->property("shown").toBool()) || (b != nullptr && b->property("shown").toBool());
  }
  // Hovers the first card of the grid shown and waits for its backdrop.
  void hover_first_card() {
    ASSERT_TRUE(spin_until([&] { return find("card_0") != nullptr; }, 20s));
    point_at(find("card_1"));
    point_at(find("card_0"));
    ASSERT_TRUE(spin_until([&] { return backdrop_shown(); }, 20s)) << "no backdrop for the hovered card";
  }

  // Every control of the top bar lies inside the window, none over another.
  void expect_bar_in_view(const std::vector<const char*>& names) {
    std::vector<QRectF> seen;
    const QRectF win(0, 0, native()->width(), native()->height());
    for (const char* n : names) {
      SCOPED_TRACE(n);
      QQuickItem* it = find(n);
      ASSERT_NE(it, nullptr);
      // An empty notice takes no width.
      if (std::string(n) == "notice" && it->property("text").toString().isEmpty()) continue;
      const QRectF r = scene_rect(it);
      EXPECT_TRUE(win.contains(r)) << "x " << r.x() << " width " << r.width() << " in " << win.width();
      EXPECT_GT(r.width(), 0);
      for (const QRectF& o : seen) EXPECT_FALSE(o.intersects(r.adjusted(0.5, 0, -0.5, 0))) << "overlaps";
      seen.push_back(r);
    }
    // Every label stays inside its tab (elided, not spilling over).
    for (const char* n : {"tab_home", "tab_movies", "tab_shows", "tab_mylist"}) {
      SCOPED_TRACE(n);
      QQuickItem* label = find_in(n, "label");
      ASSERT_NE(label, nullptr);
      const QRectF tab = scene_rect(find(n)), text = scene_rect(label);
      EXPECT_GE(text.left(), tab.left() - 0.5);
      EXPECT_LE(text.right(), tab.right() + 0.5);
    }
  }
  // Each of the bar's buttons does what it is there for.
  void click_every_button() {
    ui::AppWindow& w = *window;
    for (const char* tab : {"tab_home", "tab_movies", "tab_shows", "tab_mylist"}) {
      click(tab);
      EXPECT_EQ("tab_" + w.tab(), tab);
    }
    click("button_search");
    EXPECT_EQ(w.tab(), "search");
    click("button_settings");
    EXPECT_EQ(w.tab(), "settings");
    click("button_party");
    EXPECT_TRUE(w.party().panel_open());
    click("button_party");
    EXPECT_FALSE(w.party().panel_open());
  }
};

TEST_F(ShellWindow, TheBarsButtonsStayReachableAtTheSmallestWindowInBothLanguages) {
  ui::AppWindow& w = *window;
  sign_in();
  // As small as it goes: the window allows no smaller than its minimum.
  const QSize smallest = native()->minimumSize().expandedTo(QSize(1, 1));
  native()->resize(smallest);
  ASSERT_TRUE(spin_until([&] { return native()->size() == smallest; }, 10s)) << native()->width();
  const std::vector<const char*> bar = {"tab_home",     "tab_movies",    "tab_shows",      "tab_mylist", "notice",
                                        "button_party", "button_search", "button_settings"};

  for (const char* lang : {"en", "cs"}) {
    SCOPED_TRACE(lang);
    if (std::string(lang) == "cs") {
      b->ui_lang.set("cs");
      w.i18n().set_lang("cs");
      catalog::set_genre_models(w, true);
    }
    for (const char* tab : {"tab_home", "tab_movies", "tab_shows", "tab_mylist", "button_search", "button_settings"}) {
      SCOPED_TRACE(tab);
      click(tab);
      spin_for(100ms);
      expect_bar_in_view(bar);
    }
    shot(std::string("shell_smallest_") + lang);
    click_every_button();
    // Nothing was cut short that had room: at the smallest size the tabs
    // read whole.
    for (const char* n : {"tab_home", "tab_movies", "tab_shows", "tab_mylist"}) {
      QQuickItem* label = find_in(n, "label");
      ASSERT_NE(label, nullptr);
      EXPECT_FALSE(label->property("truncated").toBool()) << n;
    }
  }

  // A long notice and the update banner: the tabs and the notice give way,
  // the buttons stay where a click reaches them.
  w.set_catalog_notice("Catalogue out of date: the service answered HTTP 503 on every row, again and again");
  w.set_update_ready(true);
  click("tab_movies");
  spin_for(200ms);
  std::vector<const char*> with_banner = bar;
  with_banner.insert(with_banner.begin() + 5, "update_banner");
  expect_bar_in_view(with_banner);
  shot("shell_smallest_cs_banner");
  click_every_button();
}

TEST_F(ShellWindow, TheBackdropFollowsTheHoveredGridAndGoesWithIt) {
  ui::AppWindow& w = *window;
  sign_in();
  click("tab_movies");
  ASSERT_NO_FATAL_FAILURE(hover_first_card());

  // A category that fails takes the grid away: its picture goes too.
  ASSERT_TRUE(svc->set_fault("/api/movie/news", {.status = 503}).ok());
  click("chip_news");
  ASSERT_TRUE(spin_until([&] { return !w.movie_loading() && w.movie_message() != ""; }, 60s));
  ASSERT_NE(find("movie_message"), nullptr);
  EXPECT_TRUE(spin_until([&] { return !backdrop_shown(); }, 5s)) << "the failed grid's backdrop stays";
  shot("shell_backdrop_failed_category");
  ASSERT_TRUE(svc->clear_faults().ok());

  // Back on a grid, the same card brings its picture back.
  click("chip_trendings");
  ASSERT_TRUE(spin_until([&] { return !w.movie_loading() && w.movie_items_model().size() > 0; }, 30s));
  EXPECT_FALSE(backdrop_shown());
  ASSERT_NO_FATAL_FAILURE(hover_first_card());

  // Another grid tab with nothing hovered shows no picture of the last one.
  click("tab_mylist");
  ASSERT_TRUE(spin_until([&] { return find("mylist_page") != nullptr && !w.mylist_loading(); }, 30s));
  spin_for(500ms);
  EXPECT_FALSE(backdrop_shown()) << "the movies grid's backdrop stays on My List";
  shot("shell_backdrop_mylist_unhovered");
}

}  // namespace

int main(int argc, char** argv) { return playback::testing::run_window_tests(argc, argv); }

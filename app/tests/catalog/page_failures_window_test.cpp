// What a user meets on the catalogue pages when input or answers go wrong,
// in the real window on Vulkan (lavapipe, Xvfb) with every handler start-up
// registers, against the local service with its fault table and request
// log: search texts made of dots, a grid that failed and is shown again, a
// season answer cut off, and the causes in a Czech window. Screens go to
// QM_UI_SHOTS.
#include "utils/log.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include <QQuickItem>
#include <QQuickWindow>
#include <QTest>
#include <gtest/gtest.h>

#include "support/journey.h"
#include "support/window_main.h"
#include "support/log_capture.h"
#include "window/app_window.h"
#include "window/ui_post.h"

namespace {

using namespace playback::testing;
using namespace std::chrono_literals;
using player::testing::LogCapture;

std::string text_of(QObject* item) { return item ? item->property("text").toString().toStdString() : std::string(); }
// The text a Loader shows.
std::string loaded_text(QQuickItem* loader) {
  return loader ? text_of(loader->property("item").value<QObject*>()) : std::string();
}

class PageFailures : public ::testing::TestWithParam<const char*>, protected JourneyWindow<> {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(
        start_service({.extra_args = {"--catalogue", QM_TEST_CATALOGUE_FILE, "--images-dir", QM_TEST_IMAGES_DIR}}));
    ASSERT_NO_FATAL_FAILURE(start_client({.device_id = "dev-page-failures",
                                          .ui_language = lang(),
                                          .player = false,
                                          .catalog = true,
                                          .own_device_window = true},
                                         QSize(1280, 720)));
    ASSERT_NO_FATAL_FAILURE(sign_in());
    ASSERT_TRUE(spin_until([&] { return window->rows_model().size() > 0; }, 30s));
  }
  void TearDown() override { stop_client(); }

  static std::string lang() { return GetParam(); }
  static bool czech() { return lang() == "cs"; }

  using WindowDriver::click;
  void click(const char* name) {
    ASSERT_TRUE(spin_until([&] { return find(name) != nullptr && in_view(find(name)); }, 10s)) << name;
    click(find(name));
  }
  // Turns the wheel over the title page until `item` shows (down only).
  void scroll_to(QQuickItem* item) {
    ASSERT_NE(item, nullptr);
    QQuickItem* area = find_in("detail_screen", "detail_scroll");
    ASSERT_NE(area, nullptr);
    for (int i = 0; i < 40 && !in_view(item); ++i) wheel(centre(area) - QPoint(0, 100), -120);
    ASSERT_TRUE(in_view(item)) << "never scrolled into view";
    spin_for(100ms);
  }
  void search_for(std::string_view text) {
    QTest::keySequence(native(), QKeySequence::SelectAll);
    type(text);
  }
};

// A text typed into the search reaches the search route as typed, however
// many dots it holds; the page answers it as a search.
TEST_P(PageFailures, DotTextsTypedInSearchStayOnTheSearchRoute) {
  ui::AppWindow& w = *window;
  click("button_search");
  ASSERT_TRUE(spin_until([&] { return find("search_input") != nullptr && !w.search_loading(); }, 10s));
  ASSERT_TRUE(spin_until([&] { return find("search_input")->hasActiveFocus(); }, 5s));
  struct Row {
    const char* typed;
    const char* target;
  } rows[] = {
      {"..", "/api/search/%2E%2E?page=1"},
      {"a/..", "/api/search/a%2F..?page=1"},
      {"%2e%2e", "/api/search/%252e%252e?page=1"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.typed);
    ASSERT_TRUE(svc->clear_requests().ok());
    search_for(row.typed);
    ASSERT_EQ(w.search_query(), row.typed);
    // The latest text's request, past the field's settle time.
    ASSERT_TRUE(spin_until([&] { return !requests(row.target).empty() && !w.search_loading(); }, 30s))
        << targets("/api/");
    for (const auto& r : requests("/api/")) EXPECT_TRUE(r.target.starts_with("/api/search/")) << r.target;
    // No match, said as a search says it, not an error of another route.
    EXPECT_EQ(w.search_message(), czech() ? "Žádné výsledky" : "No results");
    ASSERT_TRUE(spin_until([&] { return find("search_message") != nullptr; }, 5s));
  }
  shot(std::string("page_failures_dot_search_") + lang());
}

// A grid whose load failed loads again when its tab is shown again.
TEST_P(PageFailures, AFailedGridLoadsAgainWhenItsTabIsShownAgain) {
  ui::AppWindow& w = *window;
  // The service stops answering the movies lists.
  ASSERT_TRUE(svc->set_fault("/api/movie/", {.drop = true}).ok());
  click("tab_movies");
  ASSERT_TRUE(spin_until([&] { return !w.movie_loading() && w.movie_message() != ""; }, 60s));
  ASSERT_TRUE(spin_until([&] { return find("movie_message") != nullptr; }, 5s));
  EXPECT_EQ(text_of(find("movie_message")), w.movie_message());
  EXPECT_EQ(w.movie_items_model().size(), 0u);
  // Czech words for the failed connection too.
  if (czech()) {
    EXPECT_TRUE(w.movie_message().starts_with("požadavek HTTP se nezdařil: ")) << w.movie_message();
  }
  shot(std::string("page_failures_grid_down_") + lang());

  // Back: the next visit of the tab asks again (a breaker still resting
  // after the failures may refuse a visit; the one after it asks).
  ASSERT_TRUE(svc->clear_faults().ok());
  ASSERT_TRUE(svc->clear_requests().ok());
  bool filled = false;
  for (int visit = 0; visit < 30 && !filled; ++visit) {
    click("tab_home");
    click("tab_movies");
    ASSERT_TRUE(spin_until([&] { return !w.movie_loading(); }, 60s));
    filled = w.movie_items_model().size() > 0;
    if (!filled) {
      // Only the guard's refusal may keep the grid failed now.
      ASSERT_NE(w.movie_message().find(czech() ? "neodesláno" : "not sent"), std::string::npos) << w.movie_message();
      spin_for(1s);
    }
  }
  EXPECT_FALSE(requests("/api/movie/trendings?page=1").empty()) << targets("/api/");
  ASSERT_TRUE(filled) << w.movie_message();
  EXPECT_EQ(w.movie_message(), "");
  ASSERT_TRUE(spin_until([&] { return find("movie_grid_view") != nullptr && find("card_0") != nullptr; }, 10s));
  shot(std::string("page_failures_grid_back_") + lang());
}

// A season answer that cannot be read is said on the show's page and
// logged; the title, its chips and its buttons stay.
TEST_P(PageFailures, ACutOffSeasonAnswerIsSaidOnTheShowsPage) {
  ui::AppWindow& w = *window;
  LogCapture log_lines("quellmont_desktop");
  ASSERT_TRUE(svc->set_fault("/api/season/", {.status = 200, .body = R"({"items":[{"id":40)"}).ok());
  click("tab_shows");
  ASSERT_TRUE(spin_until([&] { return !w.show_loading() && w.show_items_model().size() > 0; }, 30s));
  click("card_0");
  ASSERT_TRUE(spin_until([&] { return w.screen() == "detail" && !w.detail_loading(); }, 30s));
  ASSERT_TRUE(w.detail_is_show());
  ASSERT_GT(w.seasons_model().size(), 0u);
  ASSERT_GE(w.selected_season(), 0);
  const std::int32_t show = w.detail_id();
  const std::int32_t season = w.selected_season();
  const std::string path = "season/" + std::to_string(season) + "/episodes";

  const std::string lead = czech() ? "Epizody se nepodařilo načíst: nečitelná odpověď u " : "Couldn't load the episodes: parsing JSON from ";
  EXPECT_EQ(w.episodes_status(), lead + path + R"(: {"items":[{"id":40)");
  ASSERT_TRUE(spin_until([&] { return find("detail_status_line") != nullptr; }, 5s));
  EXPECT_EQ(loaded_text(find("detail_status_line")), w.episodes_status());
  // The page stays: its title, chips and My List button; the load itself did not fail.
  EXPECT_EQ(w.detail_status(), "");
  EXPECT_NE(w.detail_title(), "");
  EXPECT_FALSE(all("season_chip").empty());
  EXPECT_NE(find("detail_list"), nullptr);
  EXPECT_EQ(w.episodes_model().size(), 0u);
  bool logged = false;
  for (const auto& m : log_lines.messages(player::log::Level::Warn))
    logged = logged || m.starts_with("show " + std::to_string(show) + ": season " + std::to_string(season) +
                                     ": episodes: parsing JSON from " + path);
  EXPECT_TRUE(logged);
  shot(std::string("page_failures_cut_off_season_") + lang());

  // Another season with the service mended: its episodes, and the line goes.
  ASSERT_TRUE(svc->clear_faults().ok());
  std::vector<QQuickItem*> chips = all("season_chip");
  if (chips.size() > 1) {
    QQuickItem* other = nullptr;
    for (QQuickItem* c : chips)
      if (!c->property("selected").toBool()) other = c;
    ASSERT_NE(other, nullptr);
    ASSERT_NO_FATAL_FAILURE(scroll_to(other));
    click(other);
    ASSERT_TRUE(spin_until([&] { return w.episodes_model().size() > 0; }, 30s));
    EXPECT_EQ(w.episodes_status(), "");
    EXPECT_TRUE(spin_until([&] { return find("detail_status_line") == nullptr; }, 5s));
  }
}

// A Czech window words the causes the application itself words; the log
// keeps them in English.
TEST_P(PageFailures, TheWindowWordsTheCausesInItsLanguage) {
  ui::AppWindow& w = *window;
  ASSERT_TRUE(svc->set_fault("/api/movie/anime", {.status = 503}).ok());
  click("tab_movies");
  ASSERT_TRUE(spin_until([&] { return !w.movie_loading() && w.movie_items_model().size() > 0; }, 30s));
  click("chip_anime");
  ASSERT_TRUE(spin_until([&] { return !w.movie_loading() && w.movie_message() != ""; }, 60s));
  EXPECT_EQ(w.movie_message(), czech() ? "chyba HTTP 503 u movie/anime?page=1" : "HTTP 503 on movie/anime?page=1");
  ASSERT_TRUE(spin_until([&] { return find("movie_message") != nullptr; }, 5s));
  EXPECT_EQ(text_of(find("movie_message")), w.movie_message());
  shot(std::string("page_failures_cause_grid_") + lang());

  // A title whose answer cannot be read.
  ASSERT_TRUE(svc->clear_faults().ok());
  click("chip_trendings");
  ASSERT_TRUE(spin_until([&] { return !w.movie_loading() && w.movie_items_model().size() > 0; }, 30s));
  const std::string path = "movie/" + std::to_string(w.movie_items_model().at(0).id) + "/detail";
  ASSERT_TRUE(svc->set_fault("/api/" + path, {.status = 200, .body = "{\"id\":"}).ok());
  click("card_0");
  ASSERT_TRUE(spin_until([&] { return w.screen() == "detail" && !w.detail_loading(); }, 30s));
  EXPECT_EQ(w.detail_status(), (czech() ? "detail: nečitelná odpověď u " : "detail: parsing JSON from ") + path +
                                   ": {\"id\":");
  ASSERT_TRUE(spin_until([&] { return find("detail_status_line") != nullptr; }, 5s));
  EXPECT_EQ(loaded_text(find("detail_status_line")), w.detail_status());
  shot(std::string("page_failures_cause_detail_") + lang());
  ASSERT_TRUE(svc->clear_faults().ok());
}

// A title whose answer fails, opened as a user opens it: the pointer moves
// onto a card of the home page, rests there and clicks. The page says
// what failed under its empty title, logs it, and Back leaves it.
TEST_P(PageFailures, ATitleThatFailsSaysSoWhereTheUserClicked) {
  ui::AppWindow& w = *window;
  LogCapture log_lines("quellmont_desktop");
  ASSERT_TRUE(spin_until([&] { return find("home_page") != nullptr && !all("poster_card").empty(); }, 60s));
  // A home card in view (movie or show: both answers fail).
  auto home_card = [&]() -> QQuickItem* {
    for (QQuickItem* card : all("poster_card"))
      if (in_view(card)) return card;
    return nullptr;
  };
  struct Case {
    const char* name;
    localsvc::Fault fault;
  } cases[] = {
      // Those the guard does not count first: after the 503s it may rest.
      {"unfinished", {.status = 200, .body = "{\"id\":"}},
      {"cut", {.close_after_bytes = 6}},
      {"503", {.status = 503}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(svc->clear_faults().ok());
    ASSERT_TRUE(svc->set_fault("/api/movie/", c.fault).ok());
    ASSERT_TRUE(svc->set_fault("/api/show/", c.fault).ok());
    QQuickItem* card = home_card();
    ASSERT_NE(card, nullptr);
    QTest::mouseMove(native(), centre(card) - QPoint(20, 20));
    spin_for(50ms);
    QTest::mouseMove(native(), centre(card));
    spin_for(600ms);  // past the hover's settle time
    click(card);
    ASSERT_TRUE(spin_until([&] { return w.screen() == "detail"; }, 10s));
    const std::string path = std::string(w.detail_kind()) + "/" + std::to_string(w.detail_id()) + "/detail";
    ASSERT_TRUE(spin_until([&] { return !w.detail_loading(); }, 120s)) << "still loading";
    // Its cause (the guard may refuse a later one after the 503s: that is said too).
    EXPECT_TRUE(w.detail_status().starts_with("detail: ")) << w.detail_status();
    EXPECT_GT(w.detail_status().size(), std::string("detail: ").size() + 4) << w.detail_status();
    // Shown where the page's text column is, inside the window.
    ASSERT_TRUE(spin_until([&] { return find("detail_status_line") != nullptr; }, 10s));
    QQuickItem* line = find("detail_status_line");
    EXPECT_EQ(loaded_text(line), w.detail_status());
    EXPECT_TRUE(in_view(line));
    const QRectF at = scene_rect(line);
    EXPECT_GT(at.height(), 0);
    EXPECT_LE(at.right(), native()->width() + 0.5);
    EXPECT_EQ(find("loading_overlay"), nullptr);
    const std::string logged_as = std::string(w.detail_kind()) + " " + std::to_string(w.detail_id()) + ": detail: ";
    bool logged = false;
    for (const auto& m : log_lines.messages(player::log::Level::Warn)) logged = logged || m.starts_with(logged_as);
    EXPECT_TRUE(logged) << "no log line for " << path;
    shot(std::string("page_failures_title_") + c.name + "_" + lang());
    // Back leaves the failed page for the home page.
    click("detail_back_button");
    ASSERT_TRUE(spin_until([&] { return w.screen() == "catalog"; }, 10s));
    ASSERT_TRUE(svc->clear_faults().ok());
    ASSERT_TRUE(spin_until([&] { return find("home_page") != nullptr && !all("poster_card").empty(); }, 60s));
  }
}

INSTANTIATE_TEST_SUITE_P(Languages, PageFailures, ::testing::Values("en", "cs"),
                         [](const auto& info) { return std::string(info.param); });

}  // namespace

int main(int argc, char** argv) { return playback::testing::run_window_tests(argc, argv); }

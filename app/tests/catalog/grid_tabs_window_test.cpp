// The shows, My List and search tabs in the real window on Vulkan (lavapipe,
// Xvfb), with every handler start-up registers against the local service
// (generated catalogue and pictures, the demo account), driven by mouse and
// keys: each tab, a genre's breadcrumb, search results, in both languages,
// and a forgotten My List shown current after the way back from a title.
// Screens go to QM_UI_SHOTS.
#include "utils/log.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include <QGuiApplication>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTest>
#include <QWheelEvent>
#include <QtCore/private/qhooks_p.h>
#include <gtest/gtest.h>

#include "event_spin.h"
#include "painted_shapes.h"
#include "catalog/fill_images.h"
#include "catalog/genres.h"
#include "catalog/images/image_cache.h"
#include "catalog/nav_history.h"
#include "catalog/navigation.h"
#include "support/journey.h"
#include "support/window_main.h"
#include "window/app_window.h"
#include "window/ui_post.h"

namespace {

using namespace playback::testing;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The process's peak resident size so far.
std::uint64_t peak_rss_bytes() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::strtoull(line.c_str() + 6, nullptr, 10) * 1024;
  return 0;
}
// Of a window process on lavapipe with the home page, a long search grid
// and a title page.
constexpr std::uint64_t kLongSearchPeakBound = 1536ull << 20;

class GridTabsWindow : public ::testing::Test, protected playback::testing::JourneyWindow<> {
 protected:
  virtual std::string catalogue_file() { return QM_TEST_CATALOGUE_FILE; }
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(
        start_service({.extra_args = {"--catalogue", catalogue_file(), "--images-dir", QM_TEST_IMAGES_DIR}}));
    ASSERT_NO_FATAL_FAILURE(
        start_client({.device_id = "dev-grid-tabs", .player = false, .catalog = true, .own_device_window = true}));
  }

  void TearDown() override { stop_client(); }

  using WindowDriver::click;
  void click(const char* name) {
    ASSERT_TRUE(spin_until([&] { return find(name) != nullptr; }, 10s)) << name;
    click(find(name));
  }
  // Every card of a grid list has its poster (the pictures are filled after
  // the rows arrive).
  static bool posters_in(const ui::RowModel<ui::CatalogItem>& m, std::size_t at_least) {
    if (m.size() < at_least) return false;
    return std::all_of(m.rows().begin(), m.rows().end(), [](const ui::CatalogItem& c) { return c.has_poster; });
  }
  void wheel(QPoint at, int dy) { JourneyWindow::wheel(at, dy, 30ms); }
  std::size_t asked(std::string_view prefix) { return requests(prefix).size(); }
  static std::vector<std::int32_t> ids_of(const ui::RowModel<ui::CatalogItem>& m) {
    std::vector<std::int32_t> ids;
    for (auto& c : m.rows()) ids.push_back(c.id);
    return ids;
  }

};

TEST_F(GridTabsWindow, EachTabAGenreAndSearchInBothLanguages) {
  ui::AppWindow& w = *window;
  sign_in();
  ASSERT_TRUE(spin_until([&] { return w.show_genres_model().size() > 0; }));

  for (const char* lang : {"en", "cs"}) {
    SCOPED_TRACE(lang);
    const std::string suffix = std::string("_") + lang;
    if (std::string(lang) == "cs") {
      // As the language setting does: texts, then the grids load again.
      b->ui_lang.set("cs");
      w.i18n().set_lang("cs");
      catalog::set_genre_models(w, true);
      catalog::mark_stale(*b);
      click("tab_home");
    }

    // Shows: the first category's posters.
    click("tab_shows");
    ASSERT_TRUE(spin_until([&] { return !w.show_loading() && posters_in(w.show_items_model(), 1); }));
    ASSERT_TRUE(spin_until([&] { return find("paged_grid") != nullptr && find("card_0") != nullptr; }, 10s));
    EXPECT_EQ(w.show_message(), "");
    shot("grid_tabs_shows" + suffix);

    // A genre: the tiles, then its grid under the breadcrumb.
    click("chip_genres");
    ASSERT_TRUE(spin_until([&] { return find("genre_view") != nullptr && find("tile_0") != nullptr; }, 10s));
    shot("grid_tabs_genres" + suffix);
    const ui::GenreItem genre = w.show_genres_model().at(0);
    click("tile_0");
    EXPECT_EQ(w.show_genre_id(), genre.id);
    ASSERT_TRUE(spin_until([&] { return !w.show_loading() && find("genre_header") != nullptr; }));
    ASSERT_NE(find("genre_title"), nullptr);
    EXPECT_EQ(find("genre_title")->property("text").toString().toStdString(), genre.name);
    EXPECT_TRUE(spin_until([&] { return w.show_message() != "" || posters_in(w.show_items_model(), 1); }));
    shot("grid_tabs_genre_grid" + suffix);
    click("back_link");
    EXPECT_EQ(w.show_genre_id(), 0);
    ASSERT_TRUE(spin_until([&] { return find("genre_view") != nullptr; }, 10s));
    click("chip_trendings");

    // My List: the demo account's saved titles.
    click("tab_mylist");
    ASSERT_TRUE(spin_until([&] { return !w.mylist_loading() && posters_in(w.mylist_items_model(), 1); }));
    ASSERT_TRUE(spin_until([&] { return find("paged_grid") != nullptr; }, 10s));
    shot("grid_tabs_mylist" + suffix);

    // Search: top searches first, then typed text's results.
    click("button_search");
    ASSERT_TRUE(spin_until([&] { return find("search_input") != nullptr; }, 10s));
    ASSERT_TRUE(spin_until([&] { return !w.search_loading() && w.search_items_model().size() > 0; }));
    ASSERT_TRUE(find("search_input")->hasActiveFocus());
    const std::string word = w.show_items_model().size() > 0 ? w.show_items_model().at(0).title.substr(0, 3) : "the";
    QTest::keySequence(native(), QKeySequence::SelectAll);
    type(word);
    EXPECT_EQ(w.search_query(), word);
    EXPECT_EQ(w.search_title(), std::string(lang) == "cs" ? "Výsledky hledání" : "Search Results");
    ASSERT_TRUE(spin_until([&] { return !w.search_loading() && w.search_items_model().size() > 0; }))
        << w.search_message();
    ASSERT_TRUE(spin_until([&] { return posters_in(w.search_items_model(), 1) && find("paged_grid") != nullptr; }));
    shot("grid_tabs_search" + suffix);
  }
}

TEST_F(GridTabsWindow, AForgottenMyListIsCurrentAfterTheWayBack) {
  ui::AppWindow& w = *window;
  sign_in();
  click("tab_mylist");
  ASSERT_TRUE(spin_until([&] { return !w.mylist_loading() && w.mylist_items_model().size() > 1; }));
  const ui::CatalogItem gone = w.mylist_items_model().at(0);
  const auto listed = [&](const ui::CatalogItem& c) {
    const auto& rows = w.mylist_items_model().rows();
    return std::any_of(rows.begin(), rows.end(), [&](const ui::CatalogItem& r) { return r.id == c.id && r.kind == c.kind; });
  };
  ASSERT_TRUE(listed(gone));

  // The title's page removes it from the list and forgets the grids, as its
  // My List button does; then the home button.
  w.set_screen("detail");
  catalog::nav_push(*b, catalog::NavDetail{gone.kind, gone.id});
  ASSERT_TRUE(rt->block_on(b->rest_api->watchlist_remove(gone.kind, gone.id)).ok());
  catalog::mark_stale(*b);
  w.invoke_nav_home();
  ASSERT_EQ(w.screen(), "catalog");
  EXPECT_EQ(w.tab(), "mylist");
  ASSERT_TRUE(spin_until([&] { return !w.mylist_loading() && !listed(gone); }));
  ASSERT_TRUE(spin_until([&] { return find("mylist_page") != nullptr && find("paged_grid") != nullptr; }, 10s));
  shot("grid_tabs_mylist_after_removal");
}

TEST_F(GridTabsWindow, ALatePageOfAnOldCategoryAndOneCharacterOnThePages) {
  ui::AppWindow& w = *window;
  sign_in();
  click("tab_shows");
  ASSERT_TRUE(spin_until([&] { return !w.show_loading() && w.show_items_model().size() > 0; }));
  // The next category's second page is slow; the short first page makes the
  // grid ask for it at once. Meanwhile the user picks a third category.
  ASSERT_TRUE(svc->set_fault("/api/show/news?page=2", {.delay_ms = 1500, .times = 1}).ok());
  ASSERT_TRUE(svc->clear_requests().ok());
  click("chip_news");
  ASSERT_TRUE(spin_until([&] { return asked("/api/show/news?page=2") == 1; })) << targets("/api/show/");
  click("chip_release");
  ASSERT_TRUE(spin_until([&] { return !w.show_loading() && w.show_items_model().size() > 0; }));
  // The grid is short, so it pages to the category's end on its own.
  const auto paged_to_the_end = [&] { return b->grid_pages.get()["shows"].done && !b->grid_pages.get()["shows"].busy; };
  spin_for(2000ms);  // the old page has come and gone
  EXPECT_TRUE(spin_until(paged_to_the_end, 10s)) << w.show_items_model().size() << " rows";
  const auto release = ids_of(w.show_items_model());
  // What a fresh load of the category shows (the selected chip asks again).
  click("chip_release");
  ASSERT_TRUE(spin_until([&] { return !w.show_loading() && w.show_items_model().size() > 0; }));
  ASSERT_TRUE(spin_until(paged_to_the_end, 10s));
  // The old page appended nothing and stopped nothing: the same rows.
  EXPECT_EQ(release, ids_of(w.show_items_model()));

  // Search: a slow answer keeps the spinner up; cut to one character, the
  // spinner goes at once and the late answer lands nowhere.
  click("button_search");
  ASSERT_TRUE(spin_until([&] { return !w.search_loading() && w.search_items_model().size() > 0; }));
  spin_for(1500ms);  // the short grid's further pages
  const auto top = ids_of(w.search_items_model());
  ASSERT_TRUE(svc->set_fault("/api/search/", {.delay_ms = 1500}).ok());
  type("th");
  ASSERT_TRUE(spin_until([&] { return find("search_spinner") != nullptr; }, 10s));
  EXPECT_EQ(find("search_grid"), nullptr);
  QTest::keyClick(native(), Qt::Key_Backspace);
  EXPECT_EQ(w.search_query(), "t");
  EXPECT_FALSE(w.search_loading());
  ASSERT_TRUE(spin_until([&] { return find("search_grid") != nullptr; }, 10s));
  EXPECT_EQ(find("search_spinner"), nullptr);
  spin_for(2000ms);
  EXPECT_FALSE(w.search_loading());
  // The late answer replaced nothing (the grid may have paged on; on a
  // loaded machine its pages come back one by one).
  ASSERT_TRUE(spin_until([&] { return w.search_items_model().size() >= top.size(); }, 120s))
      << w.search_items_model().size() << " vs " << top.size();
  auto now = ids_of(w.search_items_model());
  now.resize(top.size());
  EXPECT_EQ(now, top);
  ASSERT_TRUE(svc->clear_faults().ok());
}

// Items no window shows and that wait to be destroyed: a page's items go
// with their page (deferred), and the toolkit's application object holds
// those whose deletion has not run yet.
std::size_t items_left_behind() {
  std::size_t n = 0;
  for (QQuickItem* item : qApp->findChildren<QQuickItem*>())
    if (item->window() == nullptr) ++n;
  return n;
}

// The grid tabs visited again and again, as the soak bench drives them: the
// tab changed from plain code between turns of its event loop, each visit
// building its grid with the rows it already has at a window size other
// than the pages' first one, a title page in between. Every visit's cards
// go with its page.
TEST_F(GridTabsWindow, GridPagesVisitedAgainLeaveNoItemsBehind) {
  ui::AppWindow& w = *window;
  native()->resize(1600, 1000);
  // On X the size lands when the server confirms it.
  ASSERT_TRUE(spin_until([&] { return native()->size() == QSize(1600, 1000); }, 60s));
  sign_in();
  const auto grid_of = [](const std::string& tab) { return tab == "movies" ? "movie_grid_view" : "paged_grid"; };
  const auto shown = [&](const std::string& tab) { return find(grid_of(tab)) != nullptr && find("card_8") != nullptr; };
  // The rows first, by the tabs' buttons.
  for (const std::string tab : {"movies", "shows"}) {
    click(("tab_" + tab).c_str());
    const auto& rows = tab == "movies" ? w.movie_items_model() : w.show_items_model();
    ASSERT_TRUE(spin_until([&] { return posters_in(rows, 9) && shown(tab); })) << tab;
  }
  const auto settle = [] { bench::spin_events_until([] { return false; }, 0.3); };
  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE(round);
    for (const std::string tab : {"movies", "shows"}) {
      w.set_tab(tab);
      ASSERT_TRUE(bench::spin_events_until([&] { return shown(tab); }, 30)) << tab;
      settle();
    }
    const ui::CatalogItem card = w.show_items_model().at(3);
    w.invoke_open_detail(card.id, card.kind);
    ASSERT_TRUE(bench::spin_events_until([&] { return find("page_detail") != nullptr; }, 30));
    settle();
    w.invoke_nav_home();
    ASSERT_TRUE(bench::spin_events_until([&] { return shown("shows"); }, 30));
    settle();
  }
  EXPECT_EQ(items_left_behind(), 0u);
}

// Poster cards built and destroyed again while it is set, told by the
// toolkit's object hooks (a card is named "card_N" by its grid); objects
// made before are left out (an old page's cards go later, deferred).
class CardsRebuilt {
 public:
  CardsRebuilt() {
    {
      std::lock_guard lock(mu_);
      made_.clear();
      count_ = 0;
    }
    previous_add_ = qtHookData[QHooks::AddQObject];
    previous_remove_ = qtHookData[QHooks::RemoveQObject];
    qtHookData[QHooks::AddQObject] = reinterpret_cast<quintptr>(&added);
    qtHookData[QHooks::RemoveQObject] = reinterpret_cast<quintptr>(&removed);
  }
  ~CardsRebuilt() {
    qtHookData[QHooks::AddQObject] = previous_add_;
    qtHookData[QHooks::RemoveQObject] = previous_remove_;
  }
  CardsRebuilt(const CardsRebuilt&) = delete;
  CardsRebuilt& operator=(const CardsRebuilt&) = delete;
  int count() const {
    std::lock_guard lock(mu_);
    return count_;
  }

 private:
  static void added(QObject* o) {
    std::lock_guard lock(mu_);
    made_.insert(o);
  }
  static void removed(QObject* o) {
    std::lock_guard lock(mu_);
    if (made_.erase(o) == 0) return;
    if (o->thread() == qApp->thread() && o->objectName().startsWith(QLatin1String("card_"))) ++count_;
  }
  static inline std::mutex mu_;
  static inline std::unordered_set<const QObject*> made_;
  static inline int count_ = 0;
  quintptr previous_add_, previous_remove_;
};

// The grid tabs at a window wider than the pages' first size: on the first
// visits the rows come a page at a time, and each page adds its cards
// without building the others again; opened again with their rows loaded,
// from the home page and from a title page, each page builds each card
// once, at the width it shows, none first at another width.
TEST_F(GridTabsWindow, AGridPageOpenedBuildsEachCardOnce) {
  ui::AppWindow& w = *window;
  native()->resize(1600, 1000);
  ASSERT_TRUE(spin_until([&] { return native()->size() == QSize(1600, 1000); }, 60s));
  sign_in();
  const auto grid_of = [](const std::string& tab) { return tab == "movies" ? "movie_grid_view" : "paged_grid"; };
  const auto rows_of = [&](const std::string& tab) -> const ui::RowModel<ui::CatalogItem>& {
    return tab == "movies" ? w.movie_items_model() : tab == "shows" ? w.show_items_model() : w.mylist_items_model();
  };
  const auto settle = [] { bench::spin_events_until([] { return false; }, 0.5); };
  // The first visits: the rows come a page at a time until the screen is
  // full; a page's rows add cards and leave those built alone.
  for (const std::string tab : {"movies", "shows", "mylist"}) {
    SCOPED_TRACE("first " + tab);
    CardsRebuilt watch;
    click(("tab_" + tab).c_str());
    ASSERT_TRUE(spin_until([&] {
      return posters_in(rows_of(tab), 1) && find(grid_of(tab)) != nullptr && !b->grid_pages.get()[tab].busy;
    })) << tab;
    settle();
    EXPECT_EQ(watch.count(), 0);
  }
  EXPECT_GT(w.movie_items_model().size(), 20u);  // more than one page
  const auto cards_shown = [&] {
    int n = 0;
    std::vector<QQuickItem*> todo{native()->contentItem()};
    while (!todo.empty()) {
      QQuickItem* item = todo.back();
      todo.pop_back();
      if (item->objectName().startsWith(QLatin1String("card_"))) ++n;
      for (QQuickItem* child : item->childItems()) todo.push_back(child);
    }
    return n;
  };
  for (const std::string from : {"home", "title"}) {
    for (const std::string tab : {"movies", "shows", "mylist"}) {
      SCOPED_TRACE(from + " -> " + tab);
      if (from == "home") {
        click("tab_home");
        ASSERT_TRUE(spin_until([&] { return find(grid_of(tab)) == nullptr; }, 10s));
      } else {
        w.set_tab(tab);
        ASSERT_TRUE(spin_until([&] { return find(grid_of(tab)) != nullptr; }, 10s));
        const ui::CatalogItem card = rows_of(tab).at(0);
        w.invoke_open_detail(card.id, card.kind);
        ASSERT_TRUE(spin_until([&] { return find("page_detail") != nullptr && find(grid_of(tab)) == nullptr; }, 30s));
      }
      settle();
      const std::size_t rows = rows_of(tab).size();
      ASSERT_GT(rows, 8u);
      int rebuilt = 0;
      {
        CardsRebuilt watch;
        if (from == "home") {
          click(("tab_" + tab).c_str());
        } else {
          w.invoke_nav_home();
        }
        ASSERT_TRUE(spin_until([&] { return find(grid_of(tab)) != nullptr && find("card_0") != nullptr; }, 30s));
        settle();
        rebuilt = watch.count();
      }
      EXPECT_EQ(rebuilt, 0);
      EXPECT_EQ(cards_shown(), static_cast<int>(rows));
      QQuickItem* grid = find("poster_grid");
      ASSERT_NE(grid, nullptr);
      EXPECT_EQ(grid->width(), 1600);
    }
  }
}

// The pointer across a grid's cards, one after another: each card grows
// with its shadow, and what the shadows kept for reuse hold stays within
// their budget however many cards have shown one.
TEST_F(GridTabsWindow, HoveringAcrossTheCardsKeepsFewShadows) {
  ui::AppWindow& w = *window;
  native()->resize(1600, 1000);
  ASSERT_TRUE(spin_until([&] { return native()->size() == QSize(1600, 1000); }, 60s));
  sign_in();
  click("tab_shows");
  ASSERT_TRUE(spin_until([&] { return posters_in(w.show_items_model(), 16) && find("card_15") != nullptr; }));
  // The shadow shows only while it has a blur.
  const auto blur_of = [&](QQuickItem* card) {
    const auto shown = all("shadow", card);
    return shown.empty() ? 0.0 : shown.front()->property("blur").toDouble();
  };
  int hovered = 0;
  for (int i = 0; i < 16; ++i) {
    QQuickItem* card = find(("card_" + std::to_string(i)).c_str());
    ASSERT_NE(card, nullptr) << i;
    if (!in_view(card)) continue;
    QTest::mouseMove(native(), centre(card));
    // Grown, its shadow settled.
    ASSERT_TRUE(spin_until([&] { return blur_of(card) >= 26; }, 10s)) << i;
    ++hovered;
  }
  ASSERT_GE(hovered, 12);
  QTest::mouseMove(native(), QPoint(5, native()->height() - 5));
  spin_for(300ms);
  EXPECT_LE(ui::shadow_cache_bytes(), ui::kShadowCacheBytes);
  EXPECT_GT(ui::shadow_cache_bytes(), 0);
}

// A search whose results hold more posters than the image cache's budget,
// scrolled to its end: the cards in view get their posters, cards far behind
// have let theirs go, and the title page of a late card has its backdrop.
TEST_F(GridTabsWindow, ALongSearchScrolledToItsEndKeepsShowingPictures) {
  ui::AppWindow& w = *window;
  native()->resize(1280, 720);
  sign_in();
  click("button_search");
  ASSERT_TRUE(spin_until([&] { return find("search_input") != nullptr; }, 10s));
  ASSERT_TRUE(spin_until([&] { return !w.search_loading() && w.search_items_model().size() > 0; }));
  type("the");
  const auto& results = w.search_items_model();
  ASSERT_TRUE(spin_until([&] { return w.search_query() == "the" && !w.search_loading() && results.size() > 0; }));
  ASSERT_TRUE(spin_until([&] { return find("search_grid") != nullptr && find("paged_grid") != nullptr; }, 10s));

  QQuickItem* grid = find("paged_grid");
  auto* flick = grid->property("contentItem").value<QQuickItem*>();
  ASSERT_NE(flick, nullptr);
  const auto at_end = [&] {
    const auto page = b->grid_pages.get()["search"];
    return page.done && !page.busy &&
           flick->property("contentY").toDouble() + flick->height() >= flick->property("contentHeight").toDouble() - 2;
  };
  for (int i = 0; i < 2000 && !at_end(); ++i) wheel(centre(grid), -360);
  ASSERT_TRUE(at_end()) << results.size() << " results";
  // The last page's items may still be queued for the window when the empty
  // page after it has ended the paging.
  spin_until([&] { return results.size() >= 290u; }, 10s);
  ASSERT_GE(results.size(), 290u);  // past what the cache's budget holds of posters

  // The cards in view, by their model row.
  const auto shown_rows = [&] {
    std::vector<std::size_t> rows;
    for (std::size_t i = 0; i < results.size(); ++i) {
      const std::string name = "card_" + std::to_string(i);
      if (QQuickItem* c = find(name.c_str()); c != nullptr && in_view(c)) rows.push_back(i);
    }
    return rows;
  };
  std::vector<std::size_t> in_view_rows;
  ASSERT_TRUE(spin_until(
      [&] {
        in_view_rows = shown_rows();
        return !in_view_rows.empty() && std::all_of(in_view_rows.begin(), in_view_rows.end(),
                                                    [&](std::size_t r) { return results.at(r).has_poster; });
      },
      60s))
      << "cards in view without a poster";
  shot("grid_tabs_long_search_end");
  // What the rows hold stays about what is shown: the first cards, far
  // above, let their posters go.
  const auto held = std::count_if(results.rows().begin(), results.rows().end(), [](auto& c) { return c.has_poster; });
  EXPECT_LT(static_cast<std::size_t>(held), results.size() / 2) << held << " of " << results.size();
  for (std::size_t i = 0; i < 12; ++i) EXPECT_FALSE(results.at(i).has_poster) << i;

  // A late card's title page, with its backdrop.
  std::optional<std::size_t> late;
  for (auto it = in_view_rows.rbegin(); it != in_view_rows.rend() && !late; ++it)
    if (!results.at(*it).path.empty()) late = *it;
  ASSERT_TRUE(late);
  const std::int32_t id = results.at(*late).id;
  click(("card_" + std::to_string(*late)).c_str());
  ASSERT_TRUE(spin_until([&] { return w.screen() == "detail" && w.detail_id() == id && !w.detail_loading(); }, 30s));
  EXPECT_EQ(w.detail_status(), "");
  EXPECT_TRUE(w.detail_has_backdrop());
  EXPECT_EQ(w.detail_backdrop().width(), 1280);
  shot("grid_tabs_long_search_title");

  // Back on the search, the cards in view fill again.
  key(Qt::Key_Escape);
  ASSERT_TRUE(spin_until([&] { return w.screen() == "catalog" && find("paged_grid") != nullptr; }, 10s));
  ASSERT_TRUE(spin_until(
      [&] {
        const auto rows = shown_rows();
        return !rows.empty() &&
               std::all_of(rows.begin(), rows.end(), [&](std::size_t r) { return results.at(r).has_poster; });
      },
      60s));

  const std::uint64_t peak = peak_rss_bytes();
  RecordProperty("peak_rss_mib", std::to_string(peak >> 20));
  std::printf("peak RSS %llu MiB, %zu results, %lld holding a poster at the end\n",
              static_cast<unsigned long long>(peak >> 20), results.size(), static_cast<long long>(held));
  EXPECT_LT(peak, kLongSearchPeakBound);
}

// A catalogue of thousands of films (scripts/gen-catalogue --size): the
// movies grid paged far holds pictures only near what it shows.
class LargeCatalogueWindow : public GridTabsWindow {
 protected:
  std::string catalogue_file() override {
    const fs::path dir = fs::temp_directory_path() / ("qm-large-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    ::setenv("XDG_CACHE_HOME", (dir / "cache").c_str(), 1);
    const std::string cmd = std::string(QM_SOURCE_DIR) + "/scripts/gen-catalogue '" + dir.string() +
                            "' --size 4000 >/dev/null";
    EXPECT_EQ(std::system(cmd.c_str()), 0);
    return (dir / "catalogue.json").string();
  }
};

TEST_F(LargeCatalogueWindow, TheMoviesGridPagedFarHoldsNoPictureFarBehind) {
  ui::AppWindow& w = *window;
  native()->resize(1280, 720);
  sign_in();
  click("tab_movies");
  const auto& movies = w.movie_items_model();
  ASSERT_TRUE(spin_until([&] { return !w.movie_loading() && movies.size() > 0; }));
  ASSERT_TRUE(spin_until([&] { return find("movie_grid_view") != nullptr && find("card_0") != nullptr; }, 10s));
  QQuickItem* grid = find("movie_grid_view");
  auto* flick = grid->property("contentItem").value<QQuickItem*>();
  ASSERT_NE(flick, nullptr);
  // Far: past what the cache's budget holds of posters several times over.
  constexpr std::size_t kFar = 600;
  for (int i = 0; i < 4000 && movies.size() < kFar; ++i) wheel(centre(grid), -360);
  ASSERT_GE(movies.size(), kFar);

  const auto shown_rows = [&] {
    std::vector<std::size_t> rows;
    for (std::size_t i = 0; i < movies.size(); ++i) {
      const std::string name = "card_" + std::to_string(i);
      if (QQuickItem* c = find(name.c_str()); c != nullptr && in_view(c)) rows.push_back(i);
    }
    return rows;
  };
  std::vector<std::size_t> in_view_rows;
  ASSERT_TRUE(spin_until(
      [&] {
        in_view_rows = shown_rows();
        return !in_view_rows.empty() && std::all_of(in_view_rows.begin(), in_view_rows.end(),
                                                    [&](std::size_t r) { return movies.at(r).has_poster; });
      },
      60s))
      << "cards in view without a poster";
  shot("grid_tabs_movies_far");
  ASSERT_GT(in_view_rows.front(), 200u);
  // Every card more than a few screens above what is shown has let its
  // poster go; what the rows hold stays about what is shown.
  const std::size_t far_above = in_view_rows.front() - 120;
  for (std::size_t i = 0; i < far_above; ++i) EXPECT_FALSE(movies.at(i).has_poster) << i;
  // Nor do they draw anything (no face, no title for the scene to hold),
  // while the cards in view show theirs.
  const auto draws = [&](std::size_t i) {
    return find_in(("card_" + std::to_string(i)).c_str(), "title") != nullptr;
  };
  for (std::size_t i = 0; i < far_above; i += 7) EXPECT_FALSE(draws(i)) << i;
  EXPECT_TRUE(spin_until([&] {
    const auto rows = shown_rows();
    return !rows.empty() && std::all_of(rows.begin(), rows.end(), draws);
  }, 10s)) << "cards in view that draw nothing";
  const auto held = std::count_if(movies.rows().begin(), movies.rows().end(), [](auto& c) { return c.has_poster; });
  EXPECT_LT(static_cast<std::size_t>(held), 200u) << held << " of " << movies.size();
}

// The movies grid paged far at 1600 x 1000: the cards on screen draw, and
// of the others only those about a row from the screen do (their textures
// are what the scene holds), though the list keeps pictures further out.
TEST_F(LargeCatalogueWindow, AFarGridDrawsOnlyTheCardsNearTheScreen) {
  ui::AppWindow& w = *window;
  native()->resize(1600, 1000);
  ASSERT_TRUE(spin_until([&] { return native()->size() == QSize(1600, 1000); }, 60s));
  sign_in();
  click("tab_movies");
  const auto& movies = w.movie_items_model();
  ASSERT_TRUE(spin_until([&] { return !w.movie_loading() && movies.size() > 0; }));
  ASSERT_TRUE(spin_until([&] { return find("movie_grid_view") != nullptr && find("card_0") != nullptr; }, 10s));
  QQuickItem* grid = find("movie_grid_view");
  auto* flick = grid->property("contentItem").value<QQuickItem*>();
  ASSERT_NE(flick, nullptr);
  for (int i = 0; i < 4000 && movies.size() < 300; ++i) wheel(centre(grid), -360);
  ASSERT_GE(movies.size(), 300u);
  QQuickItem* posters = find_in("movie_grid_view", "poster_grid");
  ASSERT_NE(posters, nullptr);
  const double pitch = posters->property("row_pitch").toDouble();
  const QRectF screen = scene_rect(flick);
  const auto draws = [&](std::size_t i) {
    return find_in(("card_" + std::to_string(i)).c_str(), "title") != nullptr;
  };
  // Every card on screen draws; a drawing card off it lies within a row
  // (and the 400 px step the grid's view moves its part in) of it.
  ASSERT_TRUE(spin_until([&] {
    for (std::size_t i = 0; i < movies.size(); ++i) {
      QQuickItem* c = find(("card_" + std::to_string(i)).c_str());
      if (c != nullptr && in_view(c) && !draws(i)) return false;
    }
    return true;
  }, 30s));
  std::size_t drawing = 0;
  for (std::size_t i = 0; i < movies.size(); ++i) {
    if (!draws(i)) continue;
    ++drawing;
    const QRectF r = scene_rect(find(("card_" + std::to_string(i)).c_str()));
    EXPECT_GE(r.bottom(), screen.top() - pitch - 400) << i;
    EXPECT_LE(r.top(), screen.bottom() + pitch + 400) << i;
  }
  EXPECT_GT(drawing, 0u);
  // The list still keeps the pictures a screen above the drawn cards.
  const auto columns = static_cast<std::size_t>(posters->property("columns").toInt());
  const auto first_kept = static_cast<std::size_t>(posters->property("first_near_row").toInt()) * columns;
  EXPECT_TRUE(spin_until([&] { return movies.at(first_kept).has_poster; }, 30s)) << first_kept;
  EXPECT_FALSE(draws(first_kept));
}

// A movie and a show of one id, both in My List, with posters of their own
// (the home page shows neither, so neither poster is in memory before).
class MixedKindsWindow : public GridTabsWindow {
 protected:
  std::string catalogue_file() override {
    const fs::path dir = fs::temp_directory_path() / ("qm-mixed-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    ::setenv("XDG_CACHE_HOME", (dir / "cache").c_str(), 1);  // no poster on disk either
    const fs::path file = dir / "catalogue.json";
    std::ofstream(file) << R"({
 "movies":[{"id":7,"type":"movie","title":"Seven","poster":"/m7.jpg","genres":[18]},
           {"id":9,"type":"movie","title":"Nine","genres":[18]}],
 "shows":[{"id":7,"type":"show","title":"Seven Show","poster":"/m77.jpg","genres":[18]}],
 "seasons":{}, "episodes":{}, "cast":{}, "persons":[], "credits":{}, "collections":[],
 "markers":{}, "progress":[], "history":[],
 "lists":{"movie/trendings":[["movie",9]], "movie/news":[["movie",9]], "movie/release":[["movie",9]],
          "show/trendings":[], "show/news":[], "show/release":[]},
 "watchlist":[["show",7],["movie",7]],
 "devices":[], "deviceLimit":8
})";
    return file.string();
  }
  // The picture the cache holds for a poster path.
  static QImage picture(const std::string& path) {
    auto got = image_cache::cached("w342", path);
    return got ? catalog::to_qimage(*got) : QImage();
  }
};

TEST_F(MixedKindsWindow, ResetUnderASlowPosterKeepsEachPosterOnItsKind) {
  ui::AppWindow& w = *window;
  // The movie's poster is slow (the home page's My List row asks first); the
  // tab's list is read again with the order changed before it comes.
  ASSERT_TRUE(svc->set_fault("/img/w342/m7.jpg", {.delay_ms = 8000, .times = 1}).ok());
  sign_in();
  const auto& rows = w.mylist_items_model();
  const auto posters_of_their_kind = [&] {
    if (rows.size() != 2 || !posters_in(rows, 2)) return false;
    for (auto& r : rows.rows())
      if (r.poster != picture(r.kind == "movie" ? "/m7.jpg" : "/m77.jpg")) return false;
    return true;
  };
  click("tab_mylist");
  ASSERT_TRUE(spin_until([&] { return !w.mylist_loading() && rows.size() == 2; }));
  ASSERT_TRUE(spin_until([&] { return asked("/img/w342/m7.jpg") == 1; }));
  // The other title to the front of the list on the service, as adding does.
  const std::string other = rows.at(0).kind == "movie" ? "show" : "movie";
  ASSERT_TRUE(rt->block_on(b->rest_api->watchlist_add(other, 7)).ok());
  catalog::mark_stale(*b);
  click("tab_home");
  click("tab_mylist");
  ASSERT_TRUE(spin_until([&] { return !w.mylist_loading() && rows.size() == 2 && rows.at(0).kind == other; }));
  const bool movie_poster_came_first = std::any_of(rows.rows().begin(), rows.rows().end(), [](const ui::CatalogItem& c) {
    return c.kind == "movie" && c.has_poster;
  });
  if (movie_poster_came_first) GTEST_SKIP() << "the slow poster came before the list was read again";
  // Every poster once the slow one is in (and past it), each on its own kind's card.
  ASSERT_TRUE(spin_until([&] { return posters_in(rows, 2); }));
  spin_for(8500ms);
  EXPECT_TRUE(posters_of_their_kind());
  ASSERT_TRUE(spin_until([&] { return find("card_1") != nullptr; }, 10s));
  shot("grid_tabs_mixed_kinds");
}

}  // namespace

int main(int argc, char** argv) { return playback::testing::run_window_tests(argc, argv); }

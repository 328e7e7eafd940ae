// The catalogue controllers against the local service's generated
// catalogue, driving a real window (offscreen) through its callbacks.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <thread>

#include <QCoreApplication>
#include <QGuiApplication>
#include <QQuickWindow>

#include "auth/auth_client.h"
#include "catalog/cards.h"
#include "catalog/nav_history.h"
#include "catalog/catalogue.h"
#include "catalog/fill_images.h"
#include "catalog/grids.h"
#include "catalog/home_rows.h"
#include "catalog/images/image_cache.h"
#include "catalog/navigation.h"
#include "catalog/push_catalog.h"
#include "net/http_error.h"
#include "net/net_context.h"
#include "rt/runtime.h"
#include "support/log_capture.h"
#include "tools/local-service/testing/local_service.h"
#include "utils/log.h"
#include "window/app_window.h"
#include "window/ui_post.h"

#include "catalog_world.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using player::rt::Task;

using namespace catalog_test;

namespace {

// An access token whose payload carries the role "anime" (never verified here).
constexpr const char* kAnimeToken = "e30.eyJyb2xlcyI6WyJhbmltZSJdfQ.sig";

bool warnings_only(player::log::Level level, std::string_view) { return level == player::log::Level::Warn; }

std::vector<std::string> targets() {
  std::vector<std::string> out;
  for (auto& q : localsvc::testing::logged(world->svc)) out.push_back(q.target);
  return out;
}
std::size_t count_of(const std::vector<std::string>& t, std::string_view prefix) {
  return std::count_if(t.begin(), t.end(), [&](const std::string& s) { return s.starts_with(prefix); });
}

std::vector<int> ids_of(const ui::RowModel<ui::CatalogItem>& m) {
  std::vector<int> out;
  for (auto& r : m.rows()) out.push_back(r.id);
  return out;
}

class CatalogE2e : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    app("catalog_tests");
    ASSERT_TRUE(start_world(fs::temp_directory_path() / ("qm-catalog-" + std::to_string(::getpid())),
                            QM_TEST_CATALOGUE_FILE));
  }
  void SetUp() override {
    ASSERT_TRUE(localsvc::testing::reset(world->svc));
    catalogue = make_catalogue(kAnimeToken);
    auto w = ui::AppWindow::create();
    ASSERT_TRUE(w.ok()) << w.error().full();
    window = std::move(w).value();
  }
  void TearDown() override {
    pump(50ms);
    window.reset();
  }
  std::shared_ptr<catalog::Catalogue> make_catalogue(std::string token) {
    return catalog_test::make_catalogue(token, "dev-catalog");
  }
  // The graces are the cases' own business: elsewhere a loaded machine must
  // not drop a row or a first picture that is only slow.
  catalog::Catalog load() {
    return world->rt.block_on(catalog::load_catalog(catalogue->backend, world->rt.executor(), 10min, 10min));
  }
  void czech(bool on) { catalogue->backend->ui_lang.set(on ? "cs" : "en"); }

  std::shared_ptr<catalog::Catalogue> catalogue;
  std::unique_ptr<ui::AppWindow> window;
};

}  // namespace

TEST_F(CatalogE2e, HomeRowsHeroAndAnimeFlag) {
  catalog::Catalog c = load();
  ASSERT_FALSE(c.rows.empty());
  std::size_t last = 0;
  for (auto& r : c.rows) {
    EXPECT_FALSE(r.items.empty());
    EXPECT_LE(r.items.size(), catalog::kRowItems);
    EXPECT_EQ(r.title, catalog::row_label(catalog::kHomeRows[r.index], false));
    EXPECT_TRUE(r.index >= last);
    last = r.index;
  }
  EXPECT_EQ(c.rows.front().title, "Recommended for You");
  ASSERT_GE(c.hero.size(), 3u);
  ASSERT_LE(c.hero.size(), catalog::kHeroSlides);
  // The carousel starts with the picture of the slide it shows; another
  // slide's is in already or still loading, for the push to fill in.
  ASSERT_TRUE(c.hero.front().backdrop);
  for (auto& h : c.hero) {
    if (h.backdrop)
      EXPECT_EQ(h.backdrop->width, 780u);
    else
      EXPECT_FALSE(h.backdrop_path.empty()) << h.id;
    EXPECT_FALSE(h.meta.empty());
    // Taken out of the recommendations row.
    for (auto& it : c.rows.front().items) EXPECT_FALSE(it.id == h.id && it.kind == h.kind);
  }
  EXPECT_TRUE(c.anime);
  const std::size_t slides = c.hero.size();
  window->set_screen("login");
  catalog::push_catalog(window->as_weak(), c, catalog::PushKind::Opening, {});
  ASSERT_TRUE(until([&] {
    if (window->screen() != "catalog" || window->hero_slides_model().size() != slides) return false;
    for (auto& s : window->hero_slides_model().rows())
      if (!s.has_backdrop) return false;
    return true;
  }, 60s));
  for (auto& s : window->hero_slides_model().rows()) EXPECT_EQ(s.backdrop.width(), 780);
  auto t = targets();
  EXPECT_EQ(count_of(t, "/api/recommendation/items?page=1&pageSize=25"), 1u);
  // A slide filled after the push joined its load: one request a slide.
  EXPECT_EQ(count_of(t, "/img/w780/"), slides);

  // Czech titles; no role: no anime.
  catalogue = make_catalogue("e30.e30.sig");
  czech(true);
  c = load();
  EXPECT_EQ(c.rows.front().title, "Doporučeno pro vás");
  EXPECT_FALSE(c.anime);
}

TEST_F(CatalogE2e, OneFailingRowDropsOutAlone) {
  player::testing::LogCapture warnings(warnings_only);
  ASSERT_TRUE(world->svc.set_fault("/api/movie/trendings", {.status = 404, .body = R"({"error":"gone"})"}).ok());
  catalog::Catalog c = load();
  std::vector<std::size_t> indices;
  for (auto& r : c.rows) indices.push_back(r.index);
  EXPECT_EQ(std::count(indices.begin(), indices.end(), 4u), 0);
  EXPECT_GE(indices.size(), 6u);
  std::size_t home_warnings = 0;
  for (auto& w : warnings.take())
    if (w.starts_with("home row ")) {
      ++home_warnings;
      EXPECT_TRUE(w.starts_with("home row 4: ")) << w;
    }
  EXPECT_EQ(home_warnings, 1u);

  // Nothing answers: empty rows and hero, and the push still opens the home tab.
  ASSERT_TRUE(world->svc.set_fault("/api/", {.status = 404}).ok());
  catalogue = make_catalogue(kAnimeToken);
  c = load();
  EXPECT_TRUE(c.rows.empty());
  EXPECT_TRUE(c.hero.empty());
  window->set_screen("login");
  window->set_tab("search");
  catalog::push_catalog(window->as_weak(), std::move(c), catalog::PushKind::Opening, {});
  ASSERT_TRUE(until([&] { return window->screen() == "catalog"; }));
  EXPECT_EQ(window->tab(), "home");
  EXPECT_EQ(window->rows_model().size(), 0u);
  EXPECT_EQ(window->hero_slides_model().size(), 0u);
}

TEST_F(CatalogE2e, AStalledRowIsDroppedAfterTheGraceAndItsLateAnswerIgnored) {
  player::testing::LogCapture warnings(warnings_only);
  // The grace starts once the other seven are in, so a short one drops only
  // the rows that are truly late.
  auto load_with_grace = [&] {
    return world->rt.block_on(catalog::load_catalog(catalogue->backend, world->rt.executor(), 300ms));
  };
  for (bool hang : {true, false}) {
    SCOPED_TRACE(hang);
    ASSERT_TRUE(world->svc.clear_faults().ok());
    localsvc::Fault f;
    if (hang)
      f.hang = true;
    else
      f.delay_ms = 2500;  // answers, but after the grace
    ASSERT_TRUE(world->svc.set_fault("/api/show/trendings", f).ok());
    catalogue = make_catalogue(kAnimeToken);
    catalog::Catalog c = load_with_grace();
    std::vector<std::size_t> indices;
    for (auto& r : c.rows) indices.push_back(r.index);
    EXPECT_EQ(indices, (std::vector<std::size_t>{0, 1, 2, 3, 4, 5, 7}));
    EXPECT_GE(c.hero.size(), 3u);
    auto lines = warnings.take();
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "home row 6: no answer 0.3 s after the other rows"), 1)
        << ::testing::PrintToString(lines);
  }
  // A late answer after the run changes nothing and logs nothing.
  std::this_thread::sleep_for(2500ms);
  EXPECT_TRUE(warnings.take().empty());
}

// A hero backdrop that stalls never holds the home page: the catalogue comes
// once the rows are in (and the first slide's picture, within its grace),
// that slide without its picture, and the slide takes the picture when it
// arrives.
TEST_F(CatalogE2e, AStalledHeroBackdropNeverHoldsTheHomePage) {
  auto recs = world->rt.block_on(catalogue->api().recommendations(1, catalog::kRecommendationPageSize));
  ASSERT_TRUE(recs.ok()) << recs.error().full();
  std::vector<const api::models::MediaItem*> slides;  // the hero: the first with a backdrop
  for (auto& i : *recs)
    if (i.backdrop && !i.backdrop->empty() && slides.size() < catalog::kHeroSlides) slides.push_back(&i);
  ASSERT_GT(slides.size(), 2u);
  // Earlier cases of this process may have the picture already.
  const auto forget = [&](const std::string& key) {
    image_cache::Images& im = image_cache::images();
    std::lock_guard lock(im.mem_mu);
    if (auto it = im.mem.map.find(key); it != im.mem.map.end()) {
      im.mem.used -= it->second.bytes();
      im.mem.map.erase(it);
      std::erase(im.mem.order, key);
    }
    if (im.disk) image_cache::disk::remove(*im.disk, key);
  };
  // A slow first slide (its picture comes later), then a second that never
  // answers (left to the cases after this one: their first slide is fine).
  // Then a later slide that answers only after 10 s, with an hour's grace:
  // only the first slide's picture is waited for.
  struct Case {
    std::size_t slide;
    const char* what;
    bool hang;
    int delay_ms;
    std::chrono::milliseconds grace;
  };
  const Case cases[] = {{0, "slow", false, 6000, catalog::kHeroGrace},
                        {1, "hang", true, 0, catalog::kHeroGrace},
                        {2, "slow later slide, an hour's grace", false, 10000, std::chrono::hours(1)}};
  for (const Case& k : cases) {
    const std::size_t slide = k.slide;
    const bool hang = k.hang;
    SCOPED_TRACE(k.what);
    const std::string path = *slides[slide]->backdrop;
    const std::string key = image_cache::picture_key("w780", path);
    forget(key);
    ASSERT_TRUE(localsvc::testing::reset(world->svc));
    localsvc::Fault f;
    if (hang)
      f.hang = true;
    else
      f.delay_ms = k.delay_ms, f.times = 1;
    ASSERT_TRUE(world->svc.set_fault("/img/" + key, f).ok());
    catalogue = make_catalogue(kAnimeToken);
    catalog::Catalog c = world->rt.block_on(
        catalog::load_catalog(catalogue->backend, world->rt.executor(), catalog::kStragglerGrace, k.grace));
    ASSERT_GT(c.hero.size(), slide);
    EXPECT_EQ(c.hero[slide].id, slides[slide]->id);
    EXPECT_FALSE(c.hero[slide].backdrop);
    EXPECT_EQ(c.hero[slide].backdrop_path, path);
    EXPECT_FALSE(c.rows.empty());
    window->set_screen("login");
    catalog::push_catalog(window->as_weak(), std::move(c), catalog::PushKind::Opening, {});
    ASSERT_TRUE(until([&] { return window->screen() == "catalog" && window->hero_slides_model().size() > slide; }));
    if (hang) {
      EXPECT_FALSE(window->hero_slides_model().at(slide).has_backdrop);
    } else {
      ASSERT_TRUE(until([&] { return window->hero_slides_model().at(slide).has_backdrop; }, 60s));
      EXPECT_EQ(window->hero_slides_model().at(slide).backdrop.width(), 780);
      // The slide's filling joined the load still running: one request.
      EXPECT_EQ(count_of(targets(), "/img/" + key), 1u);
    }
  }
}

TEST_F(CatalogE2e, PushFillsTheWindowAndActsOnTheSwitchesOnce) {
  std::vector<std::string> calls;
  window->on_tab_changed([&](const std::string& t) { calls.push_back("tab " + t); });
  window->on_open([&](int id, const std::string& k) { calls.push_back("open " + k + ":" + std::to_string(id)); });
  window->on_open_detail([&](int id, const std::string& k) { calls.push_back("detail " + k + ":" + std::to_string(id)); });
  bool hud = false;
  window->on_debug_hud_changed([&](bool on) { hud = on; });

  catalog::Catalog c = load();
  const auto trending_show = catalog::first_in_row(c, 6);
  ASSERT_TRUE(trending_show);
  const std::size_t rows = c.rows.size(), slides = c.hero.size();
  catalog::StartSwitches sw;
  sw.autoplay = "shows";
  sw.debug_hud = "";
  sw.open_detail = "movie:+7";
  sw.start_tab = "shows";
  sw.start_cat = "genres";
  sw.start_genre = "10765";
  window->set_movie_category("anime");
  catalog::reset_startup_hooks_for_tests();
  catalog::push_catalog(window->as_weak(), c, catalog::PushKind::Opening, sw);
  ASSERT_TRUE(until([&] { return window->screen() == "catalog"; }));
  EXPECT_EQ(window->rows_model().size(), rows);
  EXPECT_EQ(window->hero_slides_model().size(), slides);
  EXPECT_TRUE(window->hero_slides_model().at(0).has_backdrop);
  EXPECT_EQ(window->hero_slides_model().at(0).backdrop.width(), 780);
  EXPECT_EQ(window->rows_model().at(0).title, "Recommended for You");
  EXPECT_TRUE(window->anime_enabled());
  EXPECT_EQ(window->movie_category(), "anime");  // the role keeps it
  EXPECT_TRUE(window->debug_hud());
  EXPECT_TRUE(hud);
  EXPECT_EQ(window->show_category(), "genres");
  EXPECT_EQ(window->show_genre_id(), 10765);
  EXPECT_EQ(window->show_genre_name(), "Sci-Fi & Fantasy");
  EXPECT_EQ(window->tab(), "shows");
  EXPECT_EQ(calls, (std::vector<std::string>{"tab shows", "open show:" + std::to_string(*trending_show),
                                             "detail movie:7"}));
  // The row posters arrive afterwards.
  auto& first_row = *window->rows_model().at(0).items;
  ASSERT_TRUE(until([&] {
    return std::all_of(first_row.rows().begin(), first_row.rows().end(), [](auto& r) { return r.has_poster; });
  }));

  // A refresh while the user is elsewhere: rows and hero, and the page,
  // tab and switches left alone.
  calls.clear();
  window->set_tab("settings");
  window->set_screen("person");
  window->set_login_status("kept");
  c.anime = false;
  const std::string first_title = c.rows.front().items.front().title;
  c.rows.front().items.front().title = "Refreshed";
  catalog::push_catalog(window->as_weak(), c, catalog::PushKind::Refresh, sw);
  ASSERT_TRUE(until([&] { return !window->anime_enabled(); }));
  EXPECT_EQ(window->movie_category(), "trendings");
  EXPECT_EQ(window->rows_model().at(0).items->at(0).title, "Refreshed");
  EXPECT_EQ(window->screen(), "person");
  EXPECT_EQ(window->tab(), "settings");
  EXPECT_EQ(window->login_status(), "kept");
  EXPECT_TRUE(calls.empty()) << ::testing::PrintToString(calls);

  // Another sign-in's push: the start tab again, the once-only switches not.
  c.rows.front().items.front().title = first_title;
  catalog::push_catalog(window->as_weak(), c, catalog::PushKind::Opening, sw);
  ASSERT_TRUE(until([&] { return window->screen() == "catalog"; }));
  EXPECT_EQ(window->tab(), "shows");
  EXPECT_EQ(calls, (std::vector<std::string>{"tab shows"}));

  // A window gone before the closure runs: nothing happens, nothing crashes.
  auto weak = window->as_weak();
  catalog::push_catalog(weak, c, catalog::PushKind::Opening, sw);
  window.reset();
  pump(50ms);
}

TEST_F(CatalogE2e, GridPagesToTheEndOnce) {
  catalog::register_catalog_handlers(*window, catalogue);
  window->invoke_load_grid("movies", "trendings");
  EXPECT_TRUE(window->movie_loading());
  ASSERT_TRUE(until([&] { return !window->movie_loading(); }));
  EXPECT_EQ(window->movie_message(), "");
  ASSERT_EQ(window->movie_items_model().size(), 20u);
  // Paging: repeated calls while one page is in flight cost nothing.
  for (int round = 0; round < 50; ++round) {
    for (int i = 0; i < 5; ++i) window->invoke_load_more("movies");
    pump(30ms);
    until([&] {
      return !catalogue->backend->grid_pages.get()["movies"].busy;
    });
    pump(20ms);
    if (catalogue->backend->grid_pages.get()["movies"].done) break;
  }
  const auto t = targets();
  const std::size_t pages = count_of(t, "/api/movie/trendings?page=");
  EXPECT_GE(pages, 3u);  // first, at least one further, the empty one
  // No page asked twice; none after the empty one.
  for (std::size_t p = 1; p <= pages; ++p)
    EXPECT_EQ(count_of(t, "/api/movie/trendings?page=" + std::to_string(p)), 1u) << p;
  const std::size_t total = window->movie_items_model().size();
  window->invoke_load_more("movies");
  pump(300ms);
  EXPECT_EQ(count_of(targets(), "/api/movie/trendings?page="), pages);
  EXPECT_EQ(window->movie_items_model().size(), total);
  auto ids = ids_of(window->movie_items_model());
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(std::adjacent_find(ids.begin(), ids.end()), ids.end());  // no page appended twice

  // A genre grid; an empty first page says so and asks for nothing more.
  window->invoke_load_grid("movies", "genre:28");
  ASSERT_TRUE(until([&] { return !window->movie_loading(); }));
  EXPECT_GT(window->movie_items_model().size(), 0u);
  EXPECT_EQ(count_of(targets(), "/api/movie/genre/28?page=1"), 1u);
  czech(true);
  window->invoke_load_grid("shows", "nosuchlist");
  ASSERT_TRUE(until([&] { return !window->show_loading(); }));
  EXPECT_FALSE(window->show_message().empty());
  EXPECT_EQ(window->show_items_model().size(), 0u);
}

TEST_F(CatalogE2e, AStalePageNeverLandsOnTheGridShownNow) {
  catalog::register_catalog_handlers(*window, catalogue);
  // A slow first page for the old category, a fast one for the new.
  ASSERT_TRUE(world->svc.set_fault("/api/movie/news", {.delay_ms = 1200}).ok());
  window->set_movie_category("news");
  window->invoke_load_grid("movies", "news");
  pump(100ms);
  window->set_movie_category("release");
  window->invoke_load_grid("movies", "release");
  ASSERT_TRUE(until([&] { return !window->movie_loading(); }));
  const auto release = ids_of(window->movie_items_model());
  ASSERT_FALSE(release.empty());
  ASSERT_TRUE(until([&] { return count_of(targets(), "/api/movie/news") == 1; }));
  pump(1500ms);  // the news page has come and gone
  EXPECT_EQ(ids_of(window->movie_items_model()), release);

  // A slow further page of "release" while the user moves on to "trendings".
  ASSERT_TRUE(world->svc.set_fault("/api/movie/release?page=2", {.delay_ms = 1200}).ok());
  window->invoke_load_more("movies");
  pump(100ms);
  window->set_movie_category("trendings");
  window->invoke_load_grid("movies", "trendings");
  ASSERT_TRUE(until([&] { return !window->movie_loading(); }));
  const auto trendings = ids_of(window->movie_items_model());
  pump(1500ms);
  EXPECT_EQ(ids_of(window->movie_items_model()), trendings);
  // The new grid pages on from its own first page.
  window->invoke_load_more("movies");
  ASSERT_TRUE(until([&] { return window->movie_items_model().size() > trendings.size(); }));
  EXPECT_EQ(count_of(targets(), "/api/movie/trendings?page=2"), 1u);
}

// Shows "trendings" has 30 titles (pages of 20, 10), "release" 25 (20, 5).
TEST_F(CatalogE2e, AReplacedGridsPagesLeaveTheNewGridsPagingAlone) {
  catalog::register_catalog_handlers(*window, catalogue);
  const auto& rows = window->show_items_model();
  const auto page_state = [&] { return catalogue->backend->grid_pages.get()["shows"]; };
  const auto show = [&](const char* category) {
    window->set_show_category(category);
    window->invoke_load_grid("shows", category);
  };
  const auto distinct = [&] {
    auto ids = ids_of(rows);
    std::sort(ids.begin(), ids.end());
    return std::adjacent_find(ids.begin(), ids.end()) == ids.end();
  };
  {
    SCOPED_TRACE("an ask of the old grid between the chip and the new first page");
    show("trendings");
    ASSERT_TRUE(until([&] { return !window->show_loading() && rows.size() == 20; }));
    window->invoke_load_more("shows");
    ASSERT_TRUE(until([&] { return rows.size() == 30 && !page_state().busy; }));
    // The old grid's last check reaches the handler after the chip; had it
    // asked, its page (3 of "release", empty and slow) would land after the
    // new first page and end the new grid before that one asked.
    ASSERT_TRUE(world->svc.set_fault("/api/show/release?page=3", {.delay_ms = 400}).ok());
    ASSERT_TRUE(world->svc.clear_requests().ok());
    show("release");
    window->invoke_load_more("shows");
    ASSERT_TRUE(until([&] { return !window->show_loading() && rows.size() >= 20; }));
    until([&] { return count_of(targets(), "/api/show/release?page=3") == 0 || page_state().done; }, 3s);
    window->invoke_load_more("shows");  // the new grid's own first check: its view is not full
    EXPECT_TRUE(until([&] { return rows.size() == 25; })) << rows.size() << " rows";
    EXPECT_EQ(count_of(targets(), "/api/show/release?page=2"), 1u);
  }
  {
    SCOPED_TRACE("a late page of the old grid while the new grid's page is in flight");
    ASSERT_TRUE(world->svc.clear_faults().ok());
    show("trendings");
    ASSERT_TRUE(until([&] { return !window->show_loading() && rows.size() == 20; }));
    ASSERT_TRUE(world->svc.set_fault("/api/show/trendings?page=2", {.delay_ms = 600}).ok());
    ASSERT_TRUE(world->svc.set_fault("/api/show/release?page=2", {.delay_ms = 1500}).ok());
    ASSERT_TRUE(world->svc.clear_requests().ok());
    window->invoke_load_more("shows");
    ASSERT_TRUE(until([&] { return count_of(targets(), "/api/show/trendings?page=2") == 1; }));
    show("release");
    ASSERT_TRUE(until([&] { return !window->show_loading() && rows.size() == 20; }));
    window->invoke_load_more("shows");
    // The old page lands first; the new grid's page is still in flight, so
    // another check of the new grid asks nothing.
    ASSERT_TRUE(until([&] { return !page_state().busy; }));
    window->invoke_load_more("shows");
    ASSERT_TRUE(until([&] { return rows.size() >= 25 && !page_state().busy; }));
    pump(300ms);
    EXPECT_EQ(rows.size(), 25u);
    EXPECT_TRUE(distinct());
    EXPECT_EQ(count_of(targets(), "/api/show/release?page=2"), 1u);
  }
  {
    SCOPED_TRACE("an ask of the old results while a search settles");
    ASSERT_TRUE(localsvc::testing::reset(world->svc));
    window->invoke_do_search("the");
    window->invoke_load_more("search");
    ASSERT_TRUE(until([&] { return !window->search_loading(); }));
    pump(200ms);
    EXPECT_EQ(count_of(targets(), "/api/search/the?page="), 1u);
    const std::size_t first = window->search_items_model().size();
    window->invoke_load_more("search");
    ASSERT_TRUE(until([&] { return window->search_items_model().size() > first; }));
    EXPECT_EQ(count_of(targets(), "/api/search/the?page=2"), 1u);
  }
}

TEST_F(CatalogE2e, SearchSettlesAndTheTwoCharacterRule) {
  catalog::register_catalog_handlers(*window, catalogue);
  window->invoke_do_search("ab");
  window->invoke_do_search("abc");
  EXPECT_TRUE(window->search_loading());
  EXPECT_EQ(window->search_title(), "Search Results");
  ASSERT_TRUE(until([&] { return !window->search_loading(); }));
  auto t = targets();
  EXPECT_EQ(count_of(t, "/api/search/ab?"), 0u);
  EXPECT_EQ(count_of(t, "/api/search/abc?page=1"), 1u);

  // One character: heading changes, nothing sent, the spinner of the
  // superseded search goes, the results stay.
  window->invoke_do_search("the");
  EXPECT_TRUE(window->search_loading());
  window->invoke_do_search("t");
  EXPECT_FALSE(window->search_loading());
  pump(600ms);
  t = targets();
  EXPECT_EQ(count_of(t, "/api/search/the?"), 0u);
  EXPECT_EQ(count_of(t, "/api/search/t?"), 0u);

  // Non-ASCII and spaces are percent-encoded; the empty text is the top searches.
  window->invoke_do_search("žluť a");
  ASSERT_TRUE(until([&] { return !window->search_loading(); }));
  EXPECT_EQ(count_of(targets(), "/api/search/%C5%BElu%C5%A5%20a?page=1"), 1u);
  czech(true);
  window->invoke_do_search("");
  EXPECT_EQ(window->search_title(), "Nejčastější hledání");
  ASSERT_TRUE(until([&] { return !window->search_loading(); }));
  EXPECT_EQ(count_of(targets(), "/api/search/top?page=1"), 1u);
  EXPECT_GT(window->search_items_model().size(), 0u);
}

TEST_F(CatalogE2e, TabsLoadEachGridOnceUntilStale) {
  std::vector<std::string> opened;
  catalog::register_catalog_handlers(*window, catalogue);
  window->on_open([&](int id, const std::string& k) { opened.push_back("open " + k + ":" + std::to_string(id)); });
  window->on_open_detail([&](int id, const std::string& k) { opened.push_back("detail " + k + ":" + std::to_string(id)); });

  window->invoke_tab_changed("movies");
  ASSERT_TRUE(until([&] { return !window->movie_loading() && window->movie_items_model().size() > 0; }));
  window->invoke_tab_changed("movies");
  window->set_show_category("genres");  // the genre overview: no grid
  window->invoke_tab_changed("shows");
  window->invoke_tab_changed("search");
  ASSERT_TRUE(until([&] { return !window->search_loading() && count_of(targets(), "/api/search/top") == 1; }));
  window->invoke_tab_changed("search");
  window->invoke_tab_changed("home");  // not stale: nothing
  pump(400ms);
  auto t = targets();
  EXPECT_EQ(count_of(t, "/api/movie/trendings?page=1"), 1u);
  EXPECT_EQ(count_of(t, "/api/show/"), 0u);
  EXPECT_EQ(count_of(t, "/api/search/top"), 1u);
  EXPECT_EQ(count_of(t, "/api/recommendation/"), 0u);

  // Stale while a title page is shown: the home button refreshes once.
  window->set_screen("detail");
  window->set_tab("home");
  catalog::nav_push(*catalogue->backend, catalog::NavDetail{"movie", 1});
  catalog::mark_stale(*catalogue->backend);
  window->invoke_nav_home();
  EXPECT_EQ(window->screen(), "catalog");
  EXPECT_EQ(catalog::nav_peek(*catalogue->backend), std::nullopt);
  ASSERT_TRUE(until([&] { return count_of(targets(), "/api/recommendation/items") == 1; }));
  // Until that refresh is in, a new one joins its GETs in flight and asks nothing.
  ASSERT_TRUE(until([&] { return window->rows_model().size() > 0; }));
  window->invoke_nav_home();
  // Changed on the server while the home tab is on screen: at once.
  catalog::home_changed_on_server(catalogue->backend, window->as_weak(), world->rt.executor());
  ASSERT_TRUE(until([&] { return count_of(targets(), "/api/recommendation/items") == 2; }));
  pump(300ms);
  EXPECT_EQ(count_of(targets(), "/api/recommendation/items"), 2u);
  // ... and the grids load again on their next visit.
  // (the home rows ask for the first trending page too)
  const std::size_t trending = count_of(targets(), "/api/movie/trendings?page=1");
  window->invoke_tab_changed("movies");
  EXPECT_TRUE(window->movie_loading());
  ASSERT_TRUE(until([&] { return count_of(targets(), "/api/movie/trendings?page=1") == trending + 1; }));

  window->invoke_card_clicked(12, "episode");
  window->invoke_card_clicked(13, "movie");
  window->invoke_card_clicked(14, "show");
  EXPECT_EQ(opened, (std::vector<std::string>{"open episode:12", "detail movie:13", "detail show:14"}));
}

// No tab change fires when the catalogue comes back (home button, back from
// the last title page): a grid forgotten meanwhile must still load again,
// and a grid still loaded must not.
TEST_F(CatalogE2e, AReturnToTheCatalogueReloadsAForgottenGrid) {
  catalog::register_catalog_handlers(*window, catalogue);
  window->set_tab("mylist");
  window->invoke_tab_changed("mylist");
  ASSERT_TRUE(until([&] { return !window->mylist_loading() && window->mylist_items_model().size() > 1; }));
  const std::vector<int> before = ids_of(window->mylist_items_model());
  const ui::CatalogItem gone = window->mylist_items_model().at(0);
  EXPECT_EQ(count_of(targets(), "/api/watchlist/items?page=1"), 1u);

  // Still loaded: back on the catalogue, nothing is asked.
  window->set_screen("detail");
  window->invoke_nav_home();
  pump(300ms);
  EXPECT_EQ(count_of(targets(), "/api/watchlist/items?page=1"), 1u);

  // Removed on its title page, which forgets the grids: the list shown is the current one.
  window->set_screen("detail");
  catalog::nav_push(*catalogue->backend, catalog::NavDetail{gone.kind, gone.id});
  ASSERT_TRUE(world->rt.block_on(catalogue->api().watchlist_remove(gone.kind, gone.id)).ok());
  catalog::mark_stale(*catalogue->backend);
  window->invoke_nav_home();
  EXPECT_EQ(window->screen(), "catalog");
  EXPECT_TRUE(window->mylist_loading());
  ASSERT_TRUE(until([&] { return !window->mylist_loading(); }));
  std::vector<int> after = ids_of(window->mylist_items_model());
  EXPECT_EQ(std::count(after.begin(), after.end(), gone.id), std::count(before.begin(), before.end(), gone.id) - 1);
  EXPECT_EQ(count_of(targets(), "/api/watchlist/items?page=1"), 2u);
  ASSERT_TRUE(world->rt.block_on(catalogue->api().watchlist_add(gone.kind, gone.id)).ok());

  // The same for the shows grid of the category chosen; search answers the
  // field's text again (the top searches for an empty field), so field and
  // grid agree.
  window->set_show_category("news");
  window->set_tab("shows");
  window->invoke_tab_changed("shows");
  ASSERT_TRUE(until([&] { return count_of(targets(), "/api/show/news?page=1") == 1 && !window->show_loading(); }));
  catalog::mark_stale(*catalogue->backend);
  window->set_screen("detail");
  catalog::reload_current_tab(catalogue, *window);
  ASSERT_TRUE(until([&] { return count_of(targets(), "/api/show/news?page=1") == 2 && !window->show_loading(); }));
  window->set_tab("search");
  struct Case {
    const char* field;
    const char* asked;
    const char* title;
  };
  for (const Case& k : {Case{"an old text", "/api/search/an%20old%20text?page=1", "Search Results"},
                        Case{"", "/api/search/top?page=1", "Top Searches"}}) {
    SCOPED_TRACE(k.field);
    ASSERT_TRUE(world->svc.clear_requests().ok());
    window->set_search_query(k.field);
    catalog::mark_stale(*catalogue->backend);
    catalog::reload_current_tab(catalogue, *window);
    ASSERT_TRUE(until([&] { return count_of(targets(), k.asked) == 1 && !window->search_loading(); }))
        << ::testing::PrintToString(targets());
    EXPECT_EQ(count_of(targets(), "/api/search/"), 1u);
    EXPECT_EQ(window->search_title(), k.title);
    EXPECT_EQ(window->search_query(), k.field);
  }
}

TEST_F(CatalogE2e, HoverBackdropsSettleAndAlternate) {
  catalog::register_catalog_handlers(*window, catalogue);
  // The hovers' own pictures (a load of an earlier case may still be retrying).
  const auto hovered = [](const std::vector<std::string>& t) {
    std::size_t n = 0;
    for (const char* p : {"/img/w780/b1.jpg", "/img/w780/b2.jpg", "/img/w780/b3.jpg", "/img/w780/b4.jpg",
                          "/img/w780/b5.jpg"})
      n += count_of(t, p);
    return n;
  };
  window->invoke_card_hovered("");
  window->invoke_card_hovered("/b1.jpg");
  window->invoke_card_hovered("/b2.jpg");
  window->invoke_card_hovered("/b3.jpg");  // only the last one within 220 ms is fetched
  ASSERT_TRUE(until([&] { return window->grid_backdrop_active() == 0; }));
  EXPECT_TRUE(window->grid_backdrop_has_a());
  EXPECT_EQ(window->grid_backdrop_a().width(), 780);
  auto t = targets();
  EXPECT_EQ(hovered(t), 1u);
  EXPECT_EQ(count_of(t, "/img/w780/b3.jpg"), 1u);
  window->invoke_card_hovered("/b3.jpg");  // already shown: nothing
  window->invoke_card_hovered("/b4.jpg");
  ASSERT_TRUE(until([&] { return window->grid_backdrop_active() == 1; }));
  EXPECT_TRUE(window->grid_backdrop_has_b());
  window->invoke_card_hovered("/b5.jpg");
  ASSERT_TRUE(until([&] { return window->grid_backdrop_active() == 0; }));
  EXPECT_EQ(hovered(targets()), 3u);
}

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  int rc = RUN_ALL_TESTS();
  delete world;
  return rc;
}

// The title and person pages, episodes and title actions against the local
// service, over a small catalogue this test writes (a movie and a show that
// share the id 7, a season of 5,000 episodes), with the real image cache and
// a real window (offscreen) driven through its callbacks.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <thread>

#include <QCoreApplication>
#include <QGuiApplication>
#include <QQuickWindow>
#include <QScreen>

#include <fmt/format.h>

#include "auth/auth_client.h"
#include "catalog/cards.h"
#include "catalog/catalogue.h"
#include "catalog/detail.h"
#include "catalog/episodes.h"
#include "catalog/fill_images.h"
#include "catalog/images/image_cache.h"
#include "catalog/nav_history.h"
#include "catalog/person.h"
#include "net/http_error.h"
#include "net/net_context.h"
#include "playback/back.h"
#include "rt/runtime.h"
#include "tools/local-service/testing/local_service.h"
#include "window/app_window.h"
#include "window/ui_post.h"

#include "catalog_world.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using namespace catalog_test;

namespace {

constexpr int kBigSeason = 12;
constexpr int kBigSeasonEpisodes = 5000;
constexpr int kBigSeasonFirstSeen = 120002;  // the data set's one episode with progress

std::string catalogue_json() {
  std::string episodes12;
  for (int n = 1; n <= kBigSeasonEpisodes; ++n) {
    if (n > 1) episodes12 += ",";
    episodes12 += fmt::format(R"({{"id":{},"type":"episode","parentId":12,"number":{},"stills":["/s{}.jpg"]}})",
                              120000 + n, n, 120000 + n);
  }
  std::string cast;
  for (int n = 1; n <= 30; ++n)
    cast += fmt::format(R"({}{{"personId":{},"name":"P{}","character":"R{}","profilePath":"/p{}.jpg"}})",
                        n > 1 ? "," : "", n, n, n, n);
  std::string credits;
  for (int n = 0; n < 30; ++n)
    credits += fmt::format(R"({}{{"itemId":{},"name":"C{}","poster":"/m{}.jpg","casts":[]}})", n ? "," : "",
                           n % 2 ? 8 : 7, n, n);
  std::string history;
  for (int n = 0; n < 60; ++n)
    history += fmt::format(R"({}{{"type":"movie","id":8,"watchedOn":"2026-01-{:02}T10:{:02}:00Z"}})",
                           n ? "," : "", 1 + n % 28, n);
  return fmt::format(R"({{
 "movies":[
  {{"id":7,"type":"movie","title":"Seven","description":"About seven.","poster":"/m7.jpg","backdrop":"/b7.jpg",
    "year":2019,"runtime":112,"genres":[18],
    "mediaInfo":{{"videoFormat":"K4","dv":true,"hdr":true,"audioFormat":"CH6","audio":"cs, en","subtitles":"en"}}}},
  {{"id":8,"type":"movie","title":"Eight","poster":"/m8.jpg","genres":[18]}},
  {{"id":9,"type":"movie","title":"Nine","genres":[35]}},
  {{"id":10,"type":"movie","title":"Ten","genres":[35]}},
  {{"id":42,"type":"movie","title":"Forty-two","genres":[99]}}],
 "shows":[{{"id":7,"type":"show","title":"Seven Show","poster":"/m77.jpg","genres":[18]}}],
 "seasons":{{"7":[{{"id":12,"type":"season","number":2,"title":"","parentId":7}},
                {{"id":13,"type":"season","parentId":7}},
                {{"id":11,"type":"season","number":1,"parentId":7}}]}},
 "episodes":{{"11":[{{"id":1101,"type":"episode","parentId":11,"number":3}},
                   {{"id":1102,"type":"episode","parentId":11,"number":1}},
                   {{"id":1103,"type":"episode","parentId":11,"number":2}}],
             "12":[{}],
             "13":[]}},
 "cast":{{"movie:7":[{}],"show:7":[{{"personId":1,"name":"Anna"}}]}},
 "persons":[{{"id":1,"name":"Anna","placeOfBirth":"Praha","birthday":"1950-03-12","deathday":"2020-01-05",
             "gender":"Female","profilePath":"/p1.jpg","bio":"Bio."}},
            {{"id":2,"name":"Bob","birthday":"12.3.1950","gender":2}}],
 "credits":{{"1":{{"movie":[{}],"show":[{{"itemId":7,"name":"Seven Show","casts":[]}}]}}}},
 "collections":[{{"id":500,"title":"Pair","description":"","items":[9,10]}}],
 "markers":{{}}, "lists":{{}},
 "progress":[{{"type":"episode","id":120002,"value":40,"finished":false}}],
 "history":[{},
  {{"type":"episode","id":1102,"watchedOn":"2026-01-01T10:00:00Z"}},
  {{"type":"episode","id":1102,"watchedOn":"2026-01-03T10:00:00Z"}}],
 "watchlist":[["show",7]],
 "devices":[]
}})",
                     episodes12, cast, credits, history);
}

std::vector<localsvc::LoggedRequest> logged() { return localsvc::testing::logged(world->svc); }
std::size_t count_of(std::string_view method, std::string_view prefix) {
  std::size_t n = 0;
  for (auto& q : logged())
    if ((method.empty() || q.method == method) && q.target.starts_with(prefix)) ++n;
  return n;
}

// How many connections the window's screen has for a change of its density
// (each attached Screen object makes one).
struct ReceiverCount : QObject {
  static int of(QScreen* screen) {
    int (QObject::*receivers)(const char*) const = &ReceiverCount::receivers;
    return (screen->*receivers)(SIGNAL(logicalDotsPerInchChanged(qreal)));
  }
};

class DetailE2e : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    app("detail_tests");
    auto dir = fs::temp_directory_path() / ("qm-detail-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    const fs::path file = dir / "catalogue.json";
    std::ofstream(file) << catalogue_json();
    ASSERT_TRUE(start_world(dir / "cache", file.string()));
  }
  void SetUp() override {
    ::setenv("TZ", "UTC", 1);
    ::tzset();
    ASSERT_TRUE(localsvc::testing::reset(world->svc));
    catalogue = make_catalogue();
    auto w = ui::AppWindow::create();
    ASSERT_TRUE(w.ok()) << w.error().full();
    window = std::move(w).value();
    catalog::register_detail_handlers(*window, catalogue);
  }
  void TearDown() override {
    pump(50ms);
    window.reset();
  }
  // `pages` shares one page bookkeeping between catalogues.
  std::shared_ptr<catalog::Catalogue> make_catalogue(std::shared_ptr<catalog::DetailState> pages = nullptr) {
    auto cat = catalog_test::make_catalogue("e30.e30.sig", "dev-detail");
    if (pages) cat->pages = std::move(pages);
    return cat;
  }
  void open(int id, const std::string& kind) { window->invoke_open_detail(id, kind); }
  bool loaded() { return until([&] { return !window->detail_loading(); }); }
  bool in_service_list(const std::string& kind, int id) {
    auto got = world->rt.block_on(catalogue->api().watchlist_exist(kind, id));
    return got.ok() && *got;
  }

  std::shared_ptr<catalog::Catalogue> catalogue;
  std::unique_ptr<ui::AppWindow> window;
};

}  // namespace

TEST_F(DetailE2e, MovieAndShowOfOneIdAndTheWayBack) {
  open(7, "movie");
  EXPECT_EQ(window->screen(), "detail");
  EXPECT_TRUE(window->detail_loading());
  ASSERT_TRUE(loaded());
  EXPECT_EQ(window->detail_status(), "");
  EXPECT_EQ(window->detail_title(), "Seven");
  EXPECT_EQ(window->detail_description(), "About seven.");
  EXPECT_FALSE(window->detail_meta().empty());
  EXPECT_EQ(window->detail_quality(), "4K");
  EXPECT_EQ(window->detail_audio_format(), "5.1");
  EXPECT_EQ(window->detail_audio_langs(), "CS/EN");
  EXPECT_TRUE(window->detail_has_backdrop());
  EXPECT_EQ(window->detail_backdrop().width(), 1280);
  EXPECT_TRUE(window->detail_has_poster());
  EXPECT_EQ(window->detail_play_label(), "Play");
  EXPECT_EQ(window->detail_play_kind(), "movie");
  EXPECT_EQ(window->detail_mark_label(), "Mark as watched");
  EXPECT_FALSE(window->detail_in_list());
  EXPECT_FALSE(window->detail_is_show());
  EXPECT_EQ(window->detail_cast_model().size(), 16u);  // of 30
  EXPECT_EQ(window->detail_collection_model().size(), 0u);
  // No collection: the similar titles come after, without the movie itself.
  ASSERT_TRUE(until([&] { return window->detail_similar_model().size() == 1; }));
  EXPECT_EQ(window->detail_similar_model().at(0).id, 8);
  // The portraits fill in afterwards.
  auto& cast = window->detail_cast_model();
  ASSERT_TRUE(until([&] {
    return std::all_of(cast.rows().begin(), cast.rows().end(), [](auto& r) { return r.has_photo; });
  }));
  EXPECT_EQ(count_of("GET", "/api/recommendation/movie/7/similar?pageSize=20"), 1u);
  EXPECT_EQ(count_of("GET", "/api/cast/movie/7?page=1"), 1u);

  // "Show" is not a show: the movie again, stored as "movie".
  open(7, "Show");
  EXPECT_EQ(window->detail_kind(), "movie");
  ASSERT_TRUE(loaded());
  EXPECT_EQ(window->detail_title(), "Seven");
  EXPECT_EQ(window->detail_mark_label(), "Mark as watched");
  EXPECT_EQ(count_of("GET", "/api/movie/7/detail"), 2u);
  EXPECT_EQ(count_of("", "/api/show/"), 0u);

  // The show: seasons by number (unnumbered last), the progress's season.
  ASSERT_TRUE(world->svc.clear_requests().ok());
  open(7, "show");
  EXPECT_TRUE(window->detail_is_show());
  ASSERT_TRUE(loaded());
  EXPECT_EQ(window->detail_title(), "Seven Show");
  EXPECT_TRUE(window->detail_in_list());
  EXPECT_EQ(window->detail_mark_label(), "");
  std::vector<std::string> chips;
  for (auto& s : window->seasons_model().rows()) chips.push_back(std::to_string(s.id) + " " + s.label);
  EXPECT_EQ(chips, (std::vector<std::string>{"11 Season 1", "12 Season 2", "13 Season 3"}));
  EXPECT_EQ(window->selected_season(), kBigSeason);
  EXPECT_EQ(window->episodes_model().size(), static_cast<std::size_t>(kBigSeasonEpisodes));
  EXPECT_EQ(window->detail_play_id(), 120002);
  EXPECT_EQ(window->detail_play_kind(), "episode");
  EXPECT_EQ(window->detail_play_label(), "Continue Season 2, Episode 2");
  EXPECT_TRUE(window->detail_has_progress());
  EXPECT_EQ(count_of("", "/api/collection/"), 0u);
  EXPECT_EQ(count_of("", "/api/recommendation/show/"), 0u);
  // No row holds a screen connection of its own: thousands of them took
  // minutes to tear down when the page left the season.
  EXPECT_LT(ReceiverCount::of(window->window()->screen()), 100);
  // The list on the page reported its rows when it was made: their stills
  // and four rows' either side load, each once, and no others.
  auto& eps = window->episodes_model();
  const auto reported = [] {
    const auto& st = catalog::episode_stills();
    const std::size_t from = st.first < catalog::kStillsBefore ? 0 : st.first - catalog::kStillsBefore;
    return std::pair{from, std::min<std::size_t>(st.last + catalog::kStillsAfter + 1, kBigSeasonEpisodes)};
  };
  ASSERT_TRUE(until([&] {
    const auto [from, to] = reported();
    for (std::size_t i = from; i < to; ++i)
      if (!eps.at(i).has_still) return false;
    return true;
  }));
  pump(300ms);
  std::set<std::string> stills;
  for (auto& q : logged())
    if (q.target.starts_with("/img/w300/")) {
      EXPECT_TRUE(stills.insert(q.target).second) << q.target;
    }
  EXPECT_EQ(stills.size(), reported().second - reported().first);
  EXPECT_FALSE(eps.at(200).has_still);

  // Back through the history: the movie twice, then the catalogue.
  window->invoke_detail_back();
  EXPECT_EQ(window->detail_kind(), "movie");
  ASSERT_TRUE(loaded());
  EXPECT_EQ(window->detail_title(), "Seven");
  window->invoke_detail_back();
  EXPECT_EQ(window->screen(), "detail");
  window->invoke_detail_back();
  EXPECT_EQ(window->screen(), "catalog");
  EXPECT_EQ(catalog::nav_peek(*catalogue->backend), std::nullopt);
}

TEST_F(DetailE2e, ALateLoadNeverLandsOnANewerPage) {
  // A slow, then B: B stays.
  ASSERT_TRUE(world->svc.set_fault("/api/movie/9/detail", {.delay_ms = 1000, .times = 1}).ok());
  open(9, "movie");
  open(10, "movie");
  ASSERT_TRUE(loaded());
  EXPECT_EQ(window->detail_title(), "Ten");
  ASSERT_TRUE(until([&] { return count_of("GET", "/api/movie/9/detail") == 1; }));
  pump(1300ms);
  EXPECT_EQ(window->detail_title(), "Ten");
  EXPECT_EQ(window->detail_id(), 10);

  // A, B, then A again; the first A fails late. It goes through a client of
  // its own so that the second A's request is not joined to it.
  auto other = make_catalogue(catalogue->pages);
  ASSERT_TRUE(world->svc.set_fault("/api/movie/42/detail", {.status = 404, .delay_ms = 1000, .times = 1}).ok());
  catalog::on_open_detail(other, *window, 42, "movie");
  ASSERT_TRUE(until([&] { return count_of("GET", "/api/movie/42/detail") == 1; }));
  open(9, "movie");
  open(42, "movie");
  ASSERT_TRUE(loaded());
  EXPECT_EQ(window->detail_title(), "Forty-two");
  pump(1300ms);  // the first A's failure has come and gone
  EXPECT_EQ(window->detail_status(), "");
  EXPECT_EQ(window->detail_title(), "Forty-two");
  EXPECT_FALSE(window->detail_loading());

  // A failure of the page shown says so and drops the previous backdrop.
  open(7, "movie");
  ASSERT_TRUE(loaded());
  ASSERT_TRUE(window->detail_has_backdrop());
  ASSERT_TRUE(world->svc.set_fault("/api/movie/8/detail", {.status = 404}).ok());
  open(8, "movie");
  ASSERT_TRUE(loaded());
  EXPECT_TRUE(window->detail_status().starts_with("detail: ")) << window->detail_status();
  EXPECT_FALSE(window->detail_has_backdrop());
  EXPECT_EQ(window->detail_title(), "");
}

TEST_F(DetailE2e, SeasonsAndEpisodes) {
  open(7, "show");
  ASSERT_TRUE(loaded());
  ASSERT_EQ(window->selected_season(), kBigSeason);
  // Season 11: sorted by number; a watched line on request, first row only.
  window->invoke_select_season(11);
  ASSERT_TRUE(until([&] { return window->episodes_model().size() == 3; }));
  auto& eps = window->episodes_model();
  EXPECT_EQ(eps.at(0).id, 1102);
  EXPECT_EQ(eps.at(0).number, "1");
  window->invoke_episode_watched_info(1102);
  EXPECT_EQ(eps.at(0).watched_text, "\u2026");
  ASSERT_TRUE(until([&] { return eps.at(0).watched_text != "\u2026"; }));
  EXPECT_TRUE(eps.at(0).watched_text.starts_with("Watched 2\u00D7 \u00B7 last ")) << eps.at(0).watched_text;
  EXPECT_EQ(count_of("GET", "/api/progress/watched/episode/1102?page=1&pageSize=50"), 1u);

  // Season 11 answers after 12: the chip chosen last keeps its rows.
  ASSERT_TRUE(world->svc.set_fault("/api/season/11/episodes", {.delay_ms = 800, .times = 1}).ok());
  ASSERT_TRUE(world->svc.clear_requests().ok());
  window->invoke_select_season(11);
  EXPECT_EQ(window->selected_season(), 11);
  window->invoke_select_season(kBigSeason);
  ASSERT_TRUE(until([&] { return count_of("GET", "/api/season/12/episodes") == 1; }));
  ASSERT_TRUE(until([&] { return window->episodes_model().size() == static_cast<std::size_t>(kBigSeasonEpisodes); }));
  pump(1200ms);  // season 11's answer, unless the machine is slower still
  EXPECT_EQ(window->selected_season(), kBigSeason);
  EXPECT_EQ(window->episodes_model().size(), static_cast<std::size_t>(kBigSeasonEpisodes));

  // A burst of reports loads the stills of the last range alone.
  window->invoke_episodes_in_view(0, 8);
  pump(400ms);
  ASSERT_TRUE(world->svc.clear_requests().ok());
  window->invoke_episodes_in_view(50, 55);
  window->invoke_episodes_in_view(80, 85);
  window->invoke_episodes_in_view(100, 105);
  ASSERT_TRUE(until([&] { return count_of("GET", "/img/w300/") == 14; }));
  pump(400ms);
  const auto requests = logged();
  std::vector<std::string> stills;
  for (auto& q : requests)
    if (q.target.starts_with("/img/w300/")) stills.push_back(q.target);
  std::sort(stills.begin(), stills.end());
  ASSERT_EQ(stills.size(), 14u);  // rows 96 to 109, nothing of the earlier reports
  EXPECT_EQ(stills.front(), "/img/w300/s120097.jpg");
  EXPECT_EQ(stills.back(), "/img/w300/s120110.jpg");
  ASSERT_TRUE(until([&] { return window->episodes_model().at(100).has_still; }));
  EXPECT_FALSE(window->episodes_model().at(200).has_still);
}

TEST_F(DetailE2e, PersonPages) {
  open(7, "movie");
  ASSERT_TRUE(loaded());
  // P1 answers after P2: P2 stays.
  ASSERT_TRUE(world->svc.set_fault("/api/person/1", {.delay_ms = 800, .times = 1}).ok());
  window->invoke_open_person(1);
  EXPECT_EQ(window->screen(), "person");
  EXPECT_TRUE(window->person_loading());
  window->invoke_open_person(2);
  ASSERT_TRUE(until([&] { return !window->person_loading(); }));
  EXPECT_EQ(window->person_name(), "Bob");
  EXPECT_EQ(window->person_meta(), "1950");
  EXPECT_FALSE(window->person_female());
  pump(1200ms);
  EXPECT_EQ(window->person_name(), "Bob");

  // A whole person; the shows' credits failing leave that grid alone empty.
  window->invoke_detail_back();  // to person 1
  ASSERT_TRUE(until([&] { return !window->person_loading(); }));
  EXPECT_EQ(window->person_name(), "Anna");
  EXPECT_EQ(window->person_meta(), "Praha  \u00B7  1950 \u2013 2020");
  EXPECT_TRUE(window->person_female());
  EXPECT_TRUE(window->person_has_photo());
  EXPECT_EQ(window->person_photo().width(), 185);
  EXPECT_EQ(window->person_movies_model().size(), 24u);  // of 30
  EXPECT_EQ(window->person_shows_model().size(), 1u);
  EXPECT_EQ(window->person_status(), "");
  ASSERT_TRUE(world->svc.set_fault("/api/person/1/show", {.status = 404}).ok());
  window->invoke_open_person(1);
  ASSERT_TRUE(until([&] { return !window->person_loading(); }));
  EXPECT_EQ(window->person_movies_model().size(), 24u);
  EXPECT_EQ(window->person_shows_model().size(), 0u);

  // A failed person says so; its texts stay empty.
  ASSERT_TRUE(world->svc.set_fault("/api/person/2", {.status = 404}).ok());
  window->invoke_open_person(2);
  ASSERT_TRUE(until([&] { return !window->person_loading(); }));
  EXPECT_TRUE(window->person_status().starts_with("person: ")) << window->person_status();
  EXPECT_EQ(window->person_name(), "");
  EXPECT_EQ(window->person_movies_model().size(), 0u);
  // In Czech the line is Czech, its cause too.
  const std::string english_cause = window->person_status().substr(8);
  ASSERT_TRUE(english_cause.starts_with("HTTP 404 on person/2")) << english_cause;
  catalogue->backend->ui_lang.set("cs");
  catalog::run_person(catalogue, window->as_weak(), 2, catalog::begin_person(*catalogue, *window));
  ASSERT_TRUE(until([&] { return !window->person_loading(); }));
  EXPECT_EQ(window->person_status(), "osoba: chyba HTTP 404 u person/2" + english_cause.substr(20));
  catalogue->backend->ui_lang.set("en");
  window->invoke_open_person(1);
  EXPECT_EQ(window->person_status(), "");

  // Back to the title the cast card was on.
  for (int i = 0; i < 4; ++i) window->invoke_detail_back();
  EXPECT_EQ(window->screen(), "detail");
  EXPECT_EQ(window->detail_id(), 7);
}

TEST_F(DetailE2e, MyListRevertsOnItsPageAndSendsOneRequestAtATime) {
  // A failing add reverts on its own page...
  ASSERT_TRUE(world->svc.set_fault("/api/watchlist/movie/9/add", {.status = 500, .method = "PUT"}).ok());
  open(9, "movie");
  ASSERT_TRUE(loaded());
  window->invoke_toggle_watchlist();
  EXPECT_TRUE(window->detail_in_list());
  ASSERT_TRUE(until([&] { return !window->detail_in_list(); }));
  // ...and nowhere else: the show is in My List and stays so.
  ASSERT_TRUE(world->svc.set_fault("/api/watchlist/movie/9/add", {.status = 500, .delay_ms = 800, .method = "PUT"}).ok());
  window->invoke_toggle_watchlist();
  open(7, "show");
  ASSERT_TRUE(loaded());
  ASSERT_TRUE(window->detail_in_list());
  ASSERT_TRUE(until([&] { return count_of("PUT", "/api/watchlist/movie/9/add") == 2; }));
  pump(1200ms);
  EXPECT_TRUE(window->detail_in_list());
  EXPECT_EQ(window->detail_id(), 7);

  // Five quick clicks: one request at a time; the service ends as shown.
  ASSERT_TRUE(world->svc.clear_faults().ok());
  ASSERT_TRUE(world->svc.set_fault("/api/watchlist/movie/10/", {.delay_ms = 300, .method = "PUT"}).ok());
  ASSERT_TRUE(world->svc.set_fault("/api/watchlist/movie/10/", {.delay_ms = 300, .method = "DELETE"}).ok());
  open(10, "movie");
  ASSERT_TRUE(loaded());
  ASSERT_TRUE(world->svc.clear_requests().ok());
  window->invoke_toggle_watchlist();
  window->invoke_toggle_watchlist();
  EXPECT_FALSE(window->detail_in_list());
  // The remove goes out once the add is answered; three more clicks meanwhile.
  ASSERT_TRUE(until([&] { return count_of("DELETE", "/api/watchlist/movie/10/remove") == 1; }));
  for (int i = 0; i < 3; ++i) window->invoke_toggle_watchlist();
  EXPECT_TRUE(window->detail_in_list());
  ASSERT_TRUE(until([&] { return !catalogue->pages->my_list["movie:10"].busy; }));
  EXPECT_TRUE(window->detail_in_list());
  EXPECT_TRUE(in_service_list("movie", 10));
  std::vector<localsvc::LoggedRequest> sent;
  for (auto& q : logged())
    if (q.target.starts_with("/api/watchlist/movie/10/") && q.method != "GET") sent.push_back(q);
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent.back().method, "PUT");
  for (std::size_t i = 1; i < sent.size(); ++i) {
    EXPECT_NE(sent[i].method, sent[i - 1].method);
    // Not sent before the previous answer, which the service held back.
    EXPECT_GE(sent[i].time_ms - sent[i - 1].time_ms, 250) << i;
  }
}

TEST_F(DetailE2e, MarkWatchedRemoveProgressAndHistory) {
  // A show is never marked.
  open(7, "show");
  ASSERT_TRUE(loaded());
  window->invoke_mark_watched();
  pump(200ms);
  EXPECT_EQ(count_of("POST", "/api/progress/save"), 0u);
  EXPECT_FALSE(catalogue->backend->home_stale.load());

  // Marked, the page reloads with the report's body as sent.
  open(8, "movie");
  ASSERT_TRUE(loaded());
  window->invoke_toggle_watch_history();
  ASSERT_TRUE(until([&] { return !window->detail_history_loading(); }));
  window->invoke_mark_watched();
  EXPECT_TRUE(catalogue->backend->home_stale.load());
  ASSERT_TRUE(until([&] { return count_of("GET", "/api/movie/8/detail") == 2; }));
  EXPECT_FALSE(window->detail_history_open());
  EXPECT_EQ(window->detail_history_model().size(), 0u);
  for (auto& q : logged()) {
    if (q.target == "/api/progress/save") {
      EXPECT_EQ(q.body, R"({"finished":true,"media":{"id":8,"type":"movie"},"value":100.0})");
    }
  }
  ASSERT_TRUE(until([&] { return !window->detail_watched_info().empty(); }));
  EXPECT_EQ(window->detail_watched_info(), "Watched today");

  // Marked and left before the answer: no reload.
  ASSERT_TRUE(world->svc.set_fault("/api/progress/save", {.delay_ms = 600, .method = "POST"}).ok());
  window->invoke_mark_watched();
  window->invoke_detail_back();
  ASSERT_TRUE(until([&] { return count_of("POST", "/api/progress/save") == 2; }));
  pump(1000ms);
  EXPECT_EQ(count_of("GET", "/api/movie/8/detail"), 2u);

  // History: open, close, open is one request; of 60 views and more the first 50.
  open(8, "movie");
  ASSERT_TRUE(loaded());
  ASSERT_TRUE(world->svc.clear_requests().ok());
  window->invoke_toggle_watch_history();
  EXPECT_TRUE(window->detail_history_loading());
  window->invoke_toggle_watch_history();
  window->invoke_toggle_watch_history();
  ASSERT_TRUE(until([&] { return window->detail_history_model().size() > 0; }));
  EXPECT_EQ(window->detail_history_model().size(), 50u);
  window->invoke_toggle_watch_history();
  window->invoke_toggle_watch_history();
  EXPECT_EQ(count_of("GET", "/api/progress/watched/movie/8?page=1&pageSize=50"), 1u);
  const auto& row = window->detail_history_model().at(49);
  EXPECT_FALSE(row.text.empty());
  EXPECT_EQ(row.time.size(), 5u);

  // Removing progress leaves the page at once; a late failure changes
  // nothing on the page shown since, the movie that shares the show's id.
  ASSERT_TRUE(world->svc.set_fault("/api/progress/", {.status = 500, .delay_ms = 500, .method = "DELETE"}).ok());
  open(7, "movie");
  ASSERT_TRUE(loaded());
  open(7, "show");
  ASSERT_TRUE(loaded());
  ASSERT_TRUE(window->detail_has_progress());
  window->invoke_remove_progress();
  EXPECT_EQ(window->detail_kind(), "movie");  // back to the movie at once
  EXPECT_EQ(window->detail_id(), 7);
  EXPECT_FALSE(window->detail_has_progress());
  ASSERT_TRUE(loaded());
  ASSERT_TRUE(until([&] { return count_of("DELETE", "/api/progress/show/7") == 1; }));
  pump(900ms);
  EXPECT_FALSE(window->detail_has_progress());
}

// The show's progress lives in its episodes: removing it from the page
// removes theirs at the service, and the page opened again has no
// "Continue" left, whichever season the episodes were in.
TEST_F(DetailE2e, RemovingAShowsProgressTakesEveryEpisodesWithIt) {
  auto saved = world->rt.block_on(catalogue->api().progress_save("episode", 1102, 30, false));
  ASSERT_TRUE(saved.ok()) << saved.error().full();
  open(7, "movie");  // the page the removal goes back to
  ASSERT_TRUE(loaded());
  open(7, "show");
  ASSERT_TRUE(loaded());
  EXPECT_EQ(window->detail_play_label(), "Continue Season 1, Episode 1");
  ASSERT_TRUE(window->detail_has_progress());

  window->invoke_remove_progress();
  // The service answers in the order it took the requests.
  ASSERT_TRUE(until([&] { return count_of("DELETE", "/api/progress/show/7") == 1; }));
  ASSERT_TRUE(loaded());
  open(7, "show");
  ASSERT_TRUE(loaded());
  EXPECT_FALSE(window->detail_has_progress());
  EXPECT_FALSE(window->detail_play_label().starts_with("Continue")) << window->detail_play_label();

  // The data set's progress back, for the tests that read it.
  auto restored = world->rt.block_on(catalogue->api().progress_save("episode", kBigSeasonFirstSeen, 40, false));
  ASSERT_TRUE(restored.ok()) << restored.error().full();
  // The page's fades end before the window goes (one torn down mid-fade
  // crashes the next test's window).
  pump(1000ms);
}

TEST_F(DetailE2e, PostersOfAMovieAndAShowOfOneIdStayTheirOwn) {
  // Rows made for one order, then shown in the other before the posters
  // arrive: a poster belongs to the row of its own kind, or to none.
  auto& model = window->detail_similar_model();
  std::vector<catalog::RawItem> items = {{"movie", "M", std::nullopt, "/m1007.jpg", "", 7},
                                         {"show", "S", std::nullopt, "/c1007.jpg", "", 7}};
  catalog::set_items(model, items);
  std::vector<ui::CatalogItem> swapped = {catalog::to_catalog_item(items[1]), catalog::to_catalog_item(items[0])};
  model.set_rows(swapped);
  ASSERT_TRUE(until([&] { return count_of("GET", "/img/w342/") == 2; }));
  pump(500ms);
  EXPECT_FALSE(model.at(0).has_poster);
  EXPECT_FALSE(model.at(1).has_poster);
}

TEST_F(DetailE2e, LeavingThePlayerReloadsTheShowAtThePlayedSeason) {
  auto c = catalogue;
  playback::TitlePages pages{
      .begin = [c](ui::AppWindow& w, std::int32_t id, const std::string& kind) { catalog::begin_detail(*c, w, id, kind); },
      .run = [c](backend::BackendPtr, ui::WeakWindow w, std::string kind, std::int32_t id,
                 std::optional<std::int32_t> season) {
        return catalog::detail_task(c, std::move(w), id, std::move(kind), season, c->pages->page_gen.load());
      }};
  playback::register_back_handler(*window, {.b = c->backend,
                                            .ex = world->rt.executor(),
                                            .pages = pages,
                                            .keep_awake = [](bool) {},
                                            .save = [](const AppState&) { return player::ok_status(); }});
  open(7, "show");
  ASSERT_TRUE(loaded());
  ASSERT_EQ(window->selected_season(), kBigSeason);
  // An episode of season 11 played; the progress still names season 12.
  c->backend->playing_item.with([](std::optional<backend::PlayingItem>& p) { p = backend::PlayingItem{"episode", 1102}; });
  window->set_screen("player");
  window->invoke_back();
  EXPECT_EQ(window->screen(), "detail");
  EXPECT_TRUE(window->detail_loading());
  ASSERT_TRUE(loaded());
  EXPECT_EQ(window->detail_title(), "Seven Show");
  EXPECT_EQ(window->selected_season(), 11);
  EXPECT_EQ(window->episodes_model().size(), 3u);
}

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  int rc = RUN_ALL_TESTS();
  delete world;
  return rc;
}

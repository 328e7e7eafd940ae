// The player event pump and leaving the player, end to end: events sent on
// the bus of a real player (made as start-up makes it, on lavapipe), the
// application's window (offscreen), the service API and the progress worker
// against the local service over TLS, whose request log shows what went out
// and in which order.
#include "utils/log.h"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QElapsedTimer>
#include <QEventLoop>
#include <QTimer>
#include <gtest/gtest.h>

#include "api/api_facade.h"
#include "catalog/nav_history.h"
#include "catalog/navigation.h"
#include "gpu/gpu.h"
#include "net/http_error.h"
#include "party/party.h"
#include "playback/back.h"
#include "playback/event_pump.h"
#include "playback/player_setup.h"
#include "playback/progress.h"
#include "playback/skip.h"
#include "rt/runtime.h"
#include "rt/timeout.h"
#include "storage/app_state.h"
#include "storage/storage.h"
#include "support/qt_spin.h"
#include "support/gpu_main.h"
#include "support/shared_gpu.h"
#include "utils/json.h"
#include "tools/local-service/testing/local_service.h"
#include "window/app_window.h"

using namespace std::chrono_literals;

namespace {

using playback::testing::shared_gpu;
using playback::testing::spin_for;
namespace ev = player::player::events;
using player::player::BufferingReason;
using player::player::PlayerEvent;

// Most waits here are for one UI round trip or one request.
template <typename Pred>
bool spin_until(Pred&& done, int timeout_ms = 5000) {
  return playback::testing::spin_until(done, timeout_ms);
}

// Stands in for signing in: the token is a constant and a refresh succeeds without changing it, so
// no token request mixes into the request log the tests compare.
struct TokenOnly : TokenSource {
  player::rt::AsyncMutex mu;
  player::rt::Task<player::Result<std::string>> ensure_token() override { co_return std::string("tok-1"); }
  player::rt::Task<player::Status> refresh() override { co_return player::ok_status(); }
  player::rt::AsyncMutex& refresh_lock() override { return mu; }
};

// The watch party's seam, recording what playback control asks of it.
struct RecordingParty : party::Party {
  // Atomics, because the coroutines may run on a runtime thread while the test's thread polls the
  // values. A next_from of 0 means the room has not been asked for an episode.
  std::atomic<bool> on{true};
  std::atomic<int> leaves{0};
  std::atomic<int32_t> next_from{0};
  bool active() const override { return on.load(); }
  void send(party::Ctl) override {}
  player::rt::Task<void> leave() override {
    ++leaves;
    co_return;
  }
  player::rt::Task<void> next_episode(int32_t id) override {
    next_from = id;
    co_return;
  }
  std::optional<party::TimelineState> timeline() const override { return std::nullopt; }
};

// One call of the window's open handler. The fixture only records it, so a test sees which title
// would be opened without the open flow running.
struct Opened {
  int32_t id;
  std::string kind;
};

// The arguments one title page load was started with. An empty season means that no season was
// passed on.
struct DetailLoad {
  std::string kind;
  int32_t id;
  std::optional<int32_t> season;
};

// Each test gets its own window, player, backend, pump and worker, and the local service is shared
// by the suite. The test body runs on the window's thread, so changes the pump posts to the window
// appear only while spin_for or spin_until runs the event loop; rt->block_on does not run it.
class PumpBack : public ::testing::Test {
 public:
  static void SetUpTestSuite() {
    // The service is started once for all tests of the fixture. What a test leaves behind there,
    // its faults and logged requests, is cleared in SetUp.
    auto s = localsvc::LocalService::start({.extra_args = {"--catalogue", QM_TEST_CATALOGUE_FILE}});
    ASSERT_TRUE(s.ok()) << s.error().full();
    svc = new localsvc::LocalService(std::move(s).value());
  }
  static void TearDownTestSuite() {
    delete svc;
    svc = nullptr;
  }

  void SetUp() override {
    // A delay set by an earlier test, such as the 300 ms on the progress save, would otherwise
    // still apply here.
    ASSERT_TRUE(svc->clear_faults().ok());
    auto made = ui::AppWindow::create();
    ASSERT_TRUE(made.ok()) << made.error().full();
    win = std::move(made).value();
    auto created = playback::create_player(*rt, shared_gpu());
    ASSERT_TRUE(created.ok()) << created.error().full();
    app = std::move(created).value();

    b = std::make_shared<backend::Backend>();
    b->ui_lang.set("en");
    b->app_state = std::make_shared<player::rt::AsyncLocked<AppState>>();
    (*b->app_state->try_lock())->device_id = "dev-pump";
    auto bal = http::build_balancer(net->context());
    ASSERT_TRUE(bal.ok());
    // This copies the balancer out of the result and has to stay above the client's creation,
    // which moves the value out of the same result.
    b->host_balancer = std::make_shared<balancer::Balancer>(bal.value());
    ApiClientConfig c;
    c.base_url = svc->url("localhost", "/api/");
    c.save_state = [](const AppState&) { return player::ok_status(); };
    b->api_client = ApiClient::create(std::move(bal).value(), std::make_shared<TokenOnly>(), b->app_state, std::move(c));
    b->rest_api = std::make_shared<Api>(b->api_client);
    b->player_handle = std::make_shared<player::player::Player>(app->player->clone());
    // The sending end goes into the backend, where playback code queues its reports, and the
    // receiving end moves into the worker, which posts them through rest_api. rest_api must
    // therefore be set before the worker is spawned.
    auto [tx, rx] = player::rt::unbounded_channel<backend::ProgressMsg>();
    b->progress_tx = std::make_shared<backend::ProgressSender>(std::move(tx));
    worker = rt->spawn(progress::progress_worker(progress::api_poster(b->rest_api), std::move(rx), b));
    // subscribe() runs here on the test's thread, before the pump's task gets going, so events
    // sent right after SetUp wait in the subscription and are not missed. The notice period is
    // shortened to kNotice so that the stall test can wait it out.
    pump = rt->spawn(playback::player_event_pump(app->player->bus()->subscribe(), b, win->as_weak(),
                                                 {.stall_notice = std::chrono::milliseconds(kNotice),
                                                  .keep_awake = [this](bool on) { pump_awake.push_back(on); }}));

    win->on_open([this](int32_t id, const std::string& kind) { opened.push_back({id, kind}); });
    playback::TitlePages pages;
    pages.begin = [](ui::AppWindow& w, int32_t, const std::string&) { w.set_screen("detail"); };
    // Replaces the real page load. The entry is recorded only after the GET has come back, so a
    // test that waits for details to fill knows that this request is already in the log.
    pages.run = [this](backend::BackendPtr, ui::WeakWindow, std::string kind, int32_t id,
                       std::optional<int32_t> season) -> player::rt::Task<void> {
      // A title page's first GET, so the request log shows when it began.
      auto detail = b->rest_api->movie_detail(1001);
      (void)co_await std::move(detail);
      details.push_back({kind, id, season});
    };
    // The hooks record the keep-awake calls and the saved state instead of touching the system or
    // the disk. Tests that need the real state file or the tab reload register the handler again
    // with other hooks.
    playback::register_back_handler(
        *win, {.b = b,
               .ex = rt->executor(),
               .pages = pages,
               .refresh_home = catalog::refresh_home,
               .keep_awake = [this](bool on) { awake.push_back(on); },
               .save = [this](const AppState& s) {
                 saved.push_back(s);
                 return player::ok_status();
               }});
    win->set_screen("player");
    win->set_tab("movies");  // the home rows reload only where a test asks for it
    // Comes last, so that the log a test reads starts with the test's own requests.
    ASSERT_TRUE(svc->clear_requests().ok());
  }

  void TearDown() override {
    // The tasks are stopped before anything they use is taken down. Each join is limited to one
    // second, so a task that does not end delays the run but cannot hang it.
    pump.abort();
    (void)rt->block_on(player::rt::timeout(1s, pump.join()));
    worker.abort();
    (void)rt->block_on(player::rt::timeout(1s, worker.join()));
    b->player_handle.reset();
    b.reset();
    // Lets window changes that were already posted run while the window still exists.
    spin_for(20);
    // The order matters from here on: the player and the network scope were made from the runtime,
    // so they go before it, and the window goes last because the tasks and their posts refer to
    // it.
    app.reset();
    net.reset();
    rt.reset();
    win.reset();
  }

  void send(PlayerEvent e) { (void)app->player->bus()->send(std::move(e)); }

  // Every event sent before has been handled and its window changes applied:
  // the posts of one task reach the event loop in order.
  ::testing::AssertionResult settled() {
    // Every call uses a new height, so the first barrier waits for "1p" and the second for "2p".
    // With a repeated height the label would already match and the wait would end before the pump
    // had caught up.
    const uint32_t h = ++barrier_height;
    player::player::PlaybackStats s;
    s.video_size = std::pair<uint32_t, uint32_t>{1, h};
    // Stats serve as the barrier because they reach the window even while the pump drops positions
    // and ends, during an open or after the generation has moved on. Tests of those states depend
    // on that.
    send(ev::Stats{s});
    const std::string want = std::to_string(h) + "p";
    if (!spin_until([&] { return win->active_quality() == want; }))
      return ::testing::AssertionFailure() << "the pump never got to the barrier";
    return ::testing::AssertionSuccess();
  }

  // A title as the open flow leaves it: current, its generation prepared.
  void playing(std::string kind, int32_t id, uint64_t position_ms = 0, uint64_t duration_ms = 0) {
    b->playing_item.set(backend::PlayingItem{std::move(kind), id});
    // fetch_add returns the old value, so the + 1 makes both counters equal: from open_gen 4, both
    // become 5. The pump accepts the title's events only when they match and a Prepared has
    // arrived, which is why these stores come before the send below.
    b->prepared_gen = b->open_gen.fetch_add(1) + 1;
    b->opening = false;
    b->in_player = true;
    b->is_playing = true;
    win->set_playing(true);
    send(ev::Prepared{});
    // With a duration of 0 no position is sent at all, which is how a test gets a title whose
    // length is not known.
    if (duration_ms) position(position_ms, duration_ms);
    ASSERT_TRUE(settled());
  }
  void position(uint64_t p_ms, uint64_t d_ms) {
    send(ev::Position{std::chrono::milliseconds(p_ms), std::chrono::milliseconds(d_ms)});
  }

  std::vector<localsvc::LoggedRequest> requests() {
    // A failed query is reported as a test failure but yields an empty list, so the function can
    // be used inside a spin_until condition.
    auto r = svc->requests();
    EXPECT_TRUE(r.ok());
    return r.ok() ? *r : std::vector<localsvc::LoggedRequest>{};
  }
  std::vector<localsvc::LoggedRequest> saves() {
    std::vector<localsvc::LoggedRequest> out;
    for (auto& r : requests())
      if (r.target == "/api/progress/save") out.push_back(r);
    return out;
  }
  // Waits until the queued progress reports have been dealt with. Call it before saves(), or a
  // report still on its way would be missing from the list.
  void drain() { rt->block_on(progress::drain_progress(*b)); }

  // The last episode of the last season of a show (nothing follows it).
  int32_t last_episode_of(int32_t show) {
    // These lookups are logged by the service like any other request, so a caller that checks the
    // log has to clear it afterwards. A failed or empty answer gives 0, which callers must reject.
    auto seasons = rt->block_on(b->rest_api->show_seasons(show));
    EXPECT_TRUE(seasons.ok() && !seasons->empty());
    if (!seasons.ok() || seasons->empty()) return 0;
    auto episodes = rt->block_on(b->rest_api->season_episodes(seasons->back().id));
    EXPECT_TRUE(episodes.ok() && !episodes->empty());
    return episodes.ok() && !episodes->empty() ? episodes->back().id : 0;
  }

  // In milliseconds. It has to stay well above the 30 ms between the events of the stall test, or
  // the notice would appear before the event meant to cancel it.
  static constexpr int kNotice = 250;
  static inline localsvc::LocalService* svc = nullptr;
  std::unique_ptr<ui::AppWindow> win;
  // Must stay declared above net, whose initialiser calls rt->executor(); members are initialised
  // in the order of their declaration.
  std::unique_ptr<player::rt::Runtime> rt = std::make_unique<player::rt::Runtime>(3, 2);
  std::unique_ptr<player::net::NetScope> net = std::make_unique<player::net::NetScope>(rt->executor());
  std::unique_ptr<playback::AppPlayer> app;
  backend::BackendPtr b;
  player::rt::JoinHandle<void> worker;
  player::rt::JoinHandle<void> pump;
  uint32_t barrier_height = 0;
  std::vector<Opened> opened;
  std::vector<DetailLoad> details;
  std::vector<bool> awake;       // from leaving the player
  std::vector<bool> pump_awake;  // from the pump
  std::vector<AppState> saved;
};

TEST(PumpRules, WholeMillisecondsAndTheEarlyEnd) {
  // Part milliseconds are cut off, not rounded: 1,999,999 ns gives 1. A negative time gives 0,
  // where a plain conversion to unsigned would give a huge number.
  EXPECT_EQ(playback::whole_ms(std::chrono::nanoseconds(1'999'999)), 1u);
  EXPECT_EQ(playback::whole_ms(std::chrono::seconds(7200)), 7'200'000u);
  EXPECT_EQ(playback::whole_ms(std::chrono::nanoseconds(-5)), 0u);
  // The limit is 95% of the duration and is itself still early: 95,000 of 100,000 is early, 95,001
  // is not. A duration of 0 counts as early whatever the position, and a position past the end
  // does not.
  struct Case {
    uint64_t p, d;
    bool early;
  } cases[] = {{0, 0, true}, {5000, 0, true}, {90'000, 100'000, true}, {95'000, 100'000, true},
               {95'001, 100'000, false}, {96'000, 100'000, false}, {120'000, 100'000, false}};
  for (const auto& c : cases) EXPECT_EQ(playback::ended_early(c.p, c.d), c.early) << c.p << "/" << c.d;
}

TEST(BackRules, SeasonShownAfterPlayback) {
  // The played episode's season is used only when the page is a show, an episode was played and
  // its parent is known and not 0. Otherwise the page's own selection stands, where -1 means
  // nothing selected and 0 is a real choice.
  struct Case {
    const char* page;
    const char* played;
    std::optional<int32_t> parent;
    int32_t selected;
    std::optional<int32_t> want;
  } cases[] = {
      {"show", "episode", 30002, 1, 30002},         // the episode's season wins
      {"show", "episode", 0, 30001, 30001},         // no parent: the page's choice
      {"show", "episode", std::nullopt, -1, std::nullopt},  // lookup failed, nothing chosen
      {"movie", "movie", std::nullopt, -1, std::nullopt},
      {"movie", "movie", std::nullopt, 0, 0},
      {"movie", "episode", 30002, 2, 2},            // not a show's page
      {"show", "movie", 30002, 3, 3},
  };
  for (const auto& c : cases)
    EXPECT_EQ(playback::season_after_playback(c.page, c.played, c.parent, c.selected), c.want)
        << c.page << " " << c.played << " " << c.selected;
}

TEST_F(PumpBack, BufferingAndTheStallNotice) {
  // Only a stall starts the wait for the notice. Ready, Playing or buffering for another reason
  // calls it off, while a pause does not, since the data is still missing.
  struct Case {
    const char* name;
    std::vector<PlayerEvent> events;  // sent one after another, 30 ms apart
    bool buffering;                   // after all of them
    bool notice;                      // 2 notice-periods later
  } cases[] = {
      {"stall that lasts", {ev::Buffering{BufferingReason::Stall}}, true, true},
      {"stall then ready", {ev::Buffering{BufferingReason::Stall}, ev::Ready{}}, false, false},
      {"stall then playing", {ev::Buffering{BufferingReason::Stall}, ev::Playing{}}, false, false},
      {"stall then a seek", {ev::Buffering{BufferingReason::Stall}, ev::Buffering{BufferingReason::Seek}}, true,
       false},
      {"pause during a stall", {ev::Buffering{BufferingReason::Stall}, ev::Paused{}}, true, true},
      {"initial", {ev::Buffering{BufferingReason::Initial}}, true, false},
      {"seek", {ev::Buffering{BufferingReason::Seek}}, true, false},
      {"track switch", {ev::Buffering{BufferingReason::TrackSwitch}}, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Ends whatever the previous case left, for example the buffering that the "initial" case
    // never finishes.
    send(ev::Ready{});
    ASSERT_TRUE(settled());
    for (const auto& e : c.events) {
      send(e);
      spin_for(30);
    }
    ASSERT_TRUE(settled());
    EXPECT_EQ(win->player_buffering(), c.buffering);
    // 500 ms against a notice period of 250 ms, so a notice that is due has appeared and one that
    // was cancelled wrongly late would show as well.
    spin_for(2 * kNotice);
    EXPECT_EQ(win->player_net_wait(), c.notice);
    if (c.notice) {
      // Playback going on again must clear both flags; this also keeps the notice out of the next
      // case.
      send(ev::Playing{});
      ASSERT_TRUE(settled());
      EXPECT_FALSE(win->player_net_wait());
      EXPECT_FALSE(win->player_buffering());
    }
  }
}

TEST_F(PumpBack, PositionsFillTheSeekRowAndTheSkipPrompt) {
  // The markers are set for the same kind and id that is played below, before any position
  // arrives, as the prompt is worked out from the skip state at each position.
  b->skip_state->with([](skip::SkipState& s) {
    skip::reset(s, "episode", 400001);
    s.markers = {skip::SkipMarker{"intro", 60'000, 120'000}};
  });
  playing("episode", 400001);
  // 65.5 s lies inside the intro from 60 s to 120 s, so the prompt shows with 120 as its end. The
  // texts use whole seconds: 65.5 s becomes 1:05 and 1,500 s becomes 25:00.
  position(65'500, 1'500'000);
  ASSERT_TRUE(settled());
  EXPECT_EQ(b->position_ms.load(), 65'500u);
  EXPECT_EQ(b->duration_ms.load(), 1'500'000u);
  EXPECT_FLOAT_EQ(win->position(), 65.5f);
  EXPECT_FLOAT_EQ(win->duration(), 1500.0f);
  EXPECT_EQ(win->position_text(), "1:05");
  EXPECT_EQ(win->duration_text(), "25:00");
  EXPECT_FALSE(win->skip_label().empty());
  EXPECT_FLOAT_EQ(win->skip_end(), 120.0f);
  EXPECT_FALSE(win->skip_is_next());

  // Skipped towards 120 s: no prompt while the target is more than 2 s ahead.
  b->skip_state->with([](skip::SkipState& s) { s.skipped_to = 120'000; });
  // Still inside the intro, but the skip target of 120 s is 20 s ahead, so the player has yet to
  // arrive there and the prompt must not come back.
  position(100'000, 1'500'000);
  ASSERT_TRUE(settled());
  EXPECT_EQ(win->skip_label(), "");
  EXPECT_FLOAT_EQ(win->skip_end(), 120.0f);  // kept
  EXPECT_EQ(win->position_text(), "1:40");
}

TEST_F(PumpBack, EventsOfThePreviousTitleDoNotReachTheNextOne) {
  // Leaves 3,000 s in the window, shown as 50:00, which the check further down uses to see that no
  // later position got through.
  playing("movie", 1001, 3'000'000, 6'000'000);
  EXPECT_EQ(b->position_ms.load(), 3'000'000u);

  // A new open: the handler moves the generation on; until the new title's
  // Prepared, what the old one left queued is dropped (also once the open
  // task has ended). A Prepared the old open left queued does not count.
  b->open_gen.fetch_add(1);
  b->opening = true;
  b->playing_item.set(backend::PlayingItem{"movie", 1002});
  b->position_ms = 0;
  b->duration_ms = 0;
  position(5'900'000, 6'000'000);
  // prepared_gen still holds the old generation here, so this event must not open the way for the
  // positions and the end that follow.
  send(ev::Prepared{});
  b->opening = false;
  position(5'950'000, 6'000'000);
  send(ev::EndOfStream{});
  ASSERT_TRUE(settled());
  // The 0 stored above is untouched, and the window keeps 50:00 because the test reset only the
  // backend's values. An old position let through would have changed both.
  EXPECT_EQ(b->position_ms.load(), 0u);
  EXPECT_EQ(win->position_text(), "50:00");
  EXPECT_EQ(win->screen(), "player");
  drain();
  // Had the old title's end been handled, it would have been reported under movie 1002, the
  // current item by now.
  EXPECT_TRUE(saves().empty());

  b->prepared_gen = b->open_gen.load();  // the new open task, just before preparing
  send(ev::Prepared{});
  position(10'000, 4'000'000);
  ASSERT_TRUE(settled());
  EXPECT_EQ(b->position_ms.load(), 10'000u);
  EXPECT_EQ(win->position_text(), "0:10");
}

TEST_F(PumpBack, WhileOpeningPositionsAndTheEndAreIgnored) {
  playing("movie", 1001, 1'000'000, 6'000'000);
  // The generations still match in this test, so the opening flag alone has to hold the events
  // back.
  b->opening = true;
  position(5'999'000, 6'000'000);
  send(ev::EndOfStream{});
  ASSERT_TRUE(settled());
  EXPECT_EQ(b->position_ms.load(), 1'000'000u);
  EXPECT_EQ(win->screen(), "player");
  // With 1,000,000 of 6,000,000 ms stored, an end that got through would count as early and raise
  // the error page.
  EXPECT_FALSE(win->player_error());
}

TEST_F(PumpBack, APumpThatFellBehindSkipsWhatItMissedAndEndsWithTheBus) {
  // Sets is_playing, which the Error event would clear; finding it still set below shows that the
  // event had no effect.
  playing("movie", 1001);
  // A bus of 4 that gets 6 events before its pump reads one: the first two
  // are lost and have no effect.
  auto tx = std::make_unique<player::rt::BroadcastSender<PlayerEvent>>(4);
  auto rx = tx->subscribe();
  (void)tx->send(ev::Error{{}, "lost"});
  // Of the six events, Error and height 301 fall out and 302 to 305 remain. The pump is spawned
  // only after all sends, so the overrun does not depend on timing.
  for (uint32_t h = 301; h <= 305; ++h) {
    player::player::PlaybackStats stats;
    stats.video_size = std::pair<uint32_t, uint32_t>{1, h};
    (void)tx->send(ev::Stats{stats});
  }
  auto behind = rt->spawn(playback::player_event_pump(std::move(rx), b, win->as_weak(), {}));
  ASSERT_TRUE(spin_until([&] { return win->active_quality() == "305p"; }));
  EXPECT_FALSE(win->player_error());
  EXPECT_NE(win->player_status(), "lost");
  EXPECT_TRUE(b->is_playing.load());
  // Drops the bus's only sender. The pump has to take this as the end and return, or its task
  // would wait for events for good.
  tx.reset();
  auto ended = rt->block_on(player::rt::timeout(2s, behind.join()));
  EXPECT_TRUE(ended.has_value()) << "the pump outlived its bus";
}

TEST_F(PumpBack, SubtitleFailureClearsOnlyTheSelectedTrack) {
  // A selection of -1 means no subtitles. Side-loaded tracks have negative ids, sent through an
  // unsigned field, so -2 must be read back as signed to match 1,000,001; -3 maps to 1,000,002 and
  // leaves that selection alone.
  struct Case {
    int32_t selected;
    uint32_t failed;
    int32_t after;
  } cases[] = {
      {5, 5, -1},
      {5, 6, 5},
      {-1, 5, -1},
      {1'000'001, static_cast<uint32_t>(-2), -1},  // side-loaded: 999999 - (-2)
      {1'000'001, static_cast<uint32_t>(-3), 1'000'001},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.failed);
    win->set_selected_subtitle(c.selected);
    // Emptied each time, as all cases expect the same text and an old toast would pass for a new
    // one.
    win->set_player_toast("");
    send(ev::SubtitleTrackFailed{c.failed, {}, "404"});
    ASSERT_TRUE(settled());
    EXPECT_EQ(win->selected_subtitle(), c.after);
    EXPECT_EQ(win->player_toast(), "Subtitles could not be loaded");
  }
  b->ui_lang.set("cs");
  send(ev::SubtitleTrackFailed{7, {}, "404"});
  ASSERT_TRUE(settled());
  EXPECT_EQ(win->player_toast(), "Titulky se nepodařilo načíst");
}

TEST_F(PumpBack, StatsWithoutAFrameSizeLeaveTheQuality) {
  ASSERT_TRUE(settled());
  const std::string before = win->active_quality();
  send(ev::Stats{});
  // settled() cannot be used here: its barrier writes a quality label of its own and would hide
  // whether the empty Stats changed it.
  spin_for(50);
  EXPECT_EQ(win->active_quality(), before);
  player::player::PlaybackStats s;
  s.video_size = std::pair<uint32_t, uint32_t>{1920, 1080};
  send(ev::Stats{s});
  EXPECT_TRUE(spin_until([&] { return win->active_quality() == "1080p"; }));
}

TEST_F(PumpBack, PlayerErrorReportsProgressAndStopsThePlayState) {
  playing("movie", 1002, 2'370'000, 4'740'000);
  send(ev::Error{player::player::PlayerErrorKind::Kind::Decoder, "decoder configure: no device"});
  ASSERT_TRUE(settled());
  EXPECT_EQ(win->player_status(), "decoder configure: no device");
  EXPECT_TRUE(win->player_error());
  EXPECT_TRUE(win->player_loading());
  EXPECT_FALSE(win->playing());
  EXPECT_FALSE(b->is_playing.load());
  EXPECT_EQ(pump_awake, std::vector<bool>{false});  // the display may sleep under the overlay
  drain();
  auto sent = saves();
  ASSERT_EQ(sent.size(), 1u);
  // The value is the position in percent: 2,370,000 of 4,740,000 ms is 50.0. The body is compared
  // as a whole, so the order of its keys counts too.
  EXPECT_EQ(sent[0].body, R"({"finished":false,"media":{"id":1002,"type":"movie"},"value":50.0})");
}

// The give-up text's counters and earlier failures stay in the log; the
// page shows the cause, in the interface's language.
TEST_F(PumpBack, PlayerErrorShowsTheCauseInTheInterfacesLanguage) {
  const std::string gave_up =
      "segment download gave up after 30s: HTTP request failed: Empty reply from server | gave up after 4 "
      "failure(s); decoded 0 dropped 0 frames; decoder \"h264\" | #1 at 0s: decode: x";
  for (const bool cs : {false, true}) {
    b->ui_lang.set(cs ? "cs" : "en");
    // Cleared so that the second round cannot pass on the first round's text.
    win->set_player_status("");
    playing("movie", 1002, 2'370'000, 4'740'000);
    send(ev::Error{player::player::PlayerErrorKind::Kind::Network, gave_up});
    ASSERT_TRUE(settled());
    // Everything from the first " | " on is dropped. The download part before it is replaced by a
    // plain sentence without the 30 s, and the causes behind it are kept and, in Czech, translated
    // one by one.
    EXPECT_EQ(win->player_status(),
              cs ? "část videa se nepodařilo stáhnout: požadavek HTTP se nezdařil: prázdná odpověď serveru"
                 : "a part of the video could not be downloaded: HTTP request failed: Empty reply from server");
    EXPECT_TRUE(win->player_error());
    drain();
  }
}

TEST_F(PumpBack, EndOfAMovie) {
  // 5,760,000 of 6,000,000 ms is 96%, past the 95% limit, so the movie is finished. 5,400,000 is
  // 90%, so the same event is taken for a broken connection.
  struct Case {
    uint64_t p, d;
    bool finished;
  } cases[] = {{5'760'000, 6'000'000, true}, {5'400'000, 6'000'000, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.p);
    ASSERT_TRUE(svc->clear_requests().ok());
    // What the first case reported must not count for the second one, which expects a report of
    // its own.
    b->progress_finished = false;
    b->last_progress.set(std::nullopt);
    win->set_screen("player");
    win->set_player_error(false);
    win->set_player_loading(false);
    playing("movie", 1003, c.p, c.d);
    send(ev::EndOfStream{});
    if (c.finished) {
      // Reported finished, then back out of the player.
      ASSERT_TRUE(spin_until([&] { return win->screen() == "catalog"; }));
      EXPECT_FALSE(win->player_error());
      EXPECT_TRUE(b->home_stale.load());
    } else {
      ASSERT_TRUE(settled());
      spin_for(100);
      EXPECT_EQ(win->screen(), "player");
      EXPECT_EQ(win->player_status(), "Playback was interrupted — check your connection");
      EXPECT_TRUE(win->player_error());
      EXPECT_TRUE(win->player_loading());
      EXPECT_FALSE(win->playing());
      EXPECT_FALSE(b->is_playing.load());
      // The list is not cleared between the cases, so a single entry also shows that the finished
      // movie did not call the pump's hook; leaving the player uses the other one.
      EXPECT_EQ(pump_awake, std::vector<bool>{false});
    }
    drain();
    auto sent = saves();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].body.find(R"("finished":true)") != std::string::npos, c.finished) << sent[0].body;
  }
  // An end without a known duration is an interruption too, in Czech here.
  b->ui_lang.set("cs");
  win->set_screen("player");
  // No duration is given, so no position is sent before the end.
  playing("movie", 1004);
  send(ev::EndOfStream{});
  ASSERT_TRUE(settled());
  EXPECT_EQ(win->player_status(), "Přehrávání bylo přerušeno — zkontrolujte připojení");
}

TEST_F(PumpBack, EndOfAnEpisodeOpensTheNextOneFromItsStart) {
  // 97.5% of the episode, which is past the limit. The report checked below still says 100.0, as a
  // finished title is sent as complete and not at its last position.
  playing("episode", 400001, 1'950'000, 2'000'000);
  send(ev::EndOfStream{});
  ASSERT_TRUE(spin_until([&] { return !opened.empty(); }));
  EXPECT_EQ(opened[0].id, 400002);
  EXPECT_EQ(opened[0].kind, "episode");
  // Stays set here because the open handler only records the call and no open follows.
  EXPECT_TRUE(b->next_episode_pending.load());
  EXPECT_EQ(win->screen(), "player");
  // The episode, then its successor within its season.
  std::vector<std::string> gets;
  for (const auto& r : requests())
    if (r.method == "GET") gets.push_back(r.target);
  // The order is fixed by the data: the first answer names the season, 30001, which the second
  // request needs in its path.
  EXPECT_EQ(gets, (std::vector<std::string>{"/api/episode/400001", "/api/episode/next/30001/400001"}));
  drain();
  auto sent = saves();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].body, R"({"finished":true,"media":{"id":400001,"type":"episode"},"value":100.0})");
}

TEST_F(PumpBack, EndOfTheLastEpisodeLeavesThePlayer) {
  const int32_t last = last_episode_of(2002);
  ASSERT_GT(last, 0);
  // Removes the lookups that last_episode_of has just made from the log.
  ASSERT_TRUE(svc->clear_requests().ok());
  playing("episode", last, 1'950'000, 2'000'000);
  send(ev::EndOfStream{});
  ASSERT_TRUE(spin_until([&] { return win->screen() == "catalog"; }));
  EXPECT_TRUE(opened.empty());
  EXPECT_FALSE(b->in_player.load());
}

TEST_F(PumpBack, NothingHappensWhenTheUserMovedOnBeforeTheLookup) {
  // Holds the episode lookup for 400 ms, which leaves time to move on after the end has been
  // handled and before the answer arrives.
  ASSERT_TRUE(svc->set_fault("/api/episode/400001", {.delay_ms = 400}).ok());
  // The last case changes only the generation, with the same kind and id still current, so
  // comparing the playing item alone would not be enough.
  struct Case {
    const char* name;
    std::function<void(PumpBack&)> move_on;
  } cases[] = {
      {"left the player", [](PumpBack& t) { t.win->invoke_back(); }},
      {"opened another title", [](PumpBack& t) {
         t.b->open_gen.fetch_add(1);
         t.b->playing_item.set(backend::PlayingItem{"movie", 1001});
       }},
      {"opened the same title again", [](PumpBack& t) { t.b->open_gen.fetch_add(1); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    win->set_screen("player");
    b->progress_finished = false;
    playing("episode", 400001, 1'950'000, 2'000'000);
    send(ev::EndOfStream{});
    ASSERT_TRUE(settled());
    c.move_on(*this);
    // Taken after moving on, since going back has already changed the screen; only a change caused
    // by the late answer counts.
    const std::string screen = win->screen();
    // Twice the delay of the lookup, so its answer has arrived and been dropped by the time of the
    // checks.
    spin_for(800);
    EXPECT_TRUE(opened.empty());
    EXPECT_EQ(win->screen(), screen);
  }
}

TEST_F(PumpBack, EndInsideAPartyAsksTheRoom) {
  auto room = std::make_shared<RecordingParty>();
  ASSERT_TRUE(b->party_cell.set(room));
  playing("episode", 400001, 1'950'000, 2'000'000);
  send(ev::EndOfStream{});
  // The room is given the id of the episode that ended, not of the next one. Choosing the
  // successor is left to it, hence no episode lookup in the log below.
  ASSERT_TRUE(spin_until([&] { return room->next_from.load() == 400001; }));
  drain();
  spin_for(100);
  EXPECT_TRUE(opened.empty());
  EXPECT_EQ(win->screen(), "player");
  auto sent = saves();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_NE(sent[0].body.find(R"("finished":true)"), std::string::npos);
  for (const auto& r : requests()) EXPECT_EQ(r.target.find("/api/episode"), std::string::npos) << r.target;

  // Leaving inside the party leaves the room.
  win->invoke_back();
  EXPECT_TRUE(spin_until([&] { return room->leaves.load() == 1; }));
  // With the party no longer active, a second back must not leave the room again, so the count
  // stays at 1.
  room->on = false;
  win->set_screen("player");
  win->invoke_back();
  spin_for(100);
  EXPECT_EQ(room->leaves.load(), 1);
}

TEST_F(PumpBack, BackToTheHomeTabReloadsItAfterTheReport) {
  // The report is answered slowly: the home rows must still wait for it.
  ASSERT_TRUE(svc->set_fault("/api/progress/save", {.delay_ms = 300}).ok());
  win->set_tab("home");
  playing("movie", 1005, 3'000'000, 6'000'000);
  win->invoke_back();
  // Checked without running the event loop: the screen and the play state change at once, and the
  // report and the reload follow in the background.
  EXPECT_EQ(win->screen(), "catalog");
  EXPECT_FALSE(b->in_player.load());
  EXPECT_FALSE(b->is_playing.load());
  EXPECT_FALSE(win->playing());
  EXPECT_EQ(awake, std::vector<bool>{false});
  ASSERT_TRUE(spin_until([&] { return requests().size() >= 2; }));
  auto all = requests();
  ASSERT_EQ(all[0].target, "/api/progress/save");
  EXPECT_EQ(all[1].method, "GET");
  // The save is held for 300 ms, so a reload starting at least that long after it must have waited
  // for the answer. Sent earlier, it could fetch rows without the new position.
  EXPECT_GE(all[1].time_ms, all[0].time_ms + 300) << all[1].target;
  EXPECT_FALSE(b->home_stale.load());
}

TEST_F(PumpBack, BackToAnotherTabKeepsTheStaleMark) {
  win->set_tab("movies");
  playing("movie", 1005, 3'000'000, 6'000'000);
  win->invoke_back();
  EXPECT_EQ(win->screen(), "catalog");
  drain();
  spin_for(200);
  auto all = requests();
  // Just the report: the home rows are not fetched while another tab is shown, and the mark stays
  // set for when they are next needed.
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].target, "/api/progress/save");
  EXPECT_TRUE(b->home_stale.load());
}

// As start-up wires it: the tab shown reloads what the progress report made
// stale, once the report has reached the service; no tab change asks for it.
TEST_F(PumpBack, BackToTheCatalogueReloadsTheTabShownAfterTheReport) {
  auto c = std::make_shared<catalog::Catalogue>(b, rt->executor());
  catalog::register_catalog_handlers(*win, c);
  playback::register_back_handler(
      *win, {.b = b,
             .ex = rt->executor(),
             .refresh_home = catalog::refresh_home,
             .reload_tab = [c](ui::AppWindow& w) { catalog::reload_current_tab(c, w); },
             .keep_awake = [](bool) {},
             .save = [](const AppState&) { return player::ok_status(); }});
  ASSERT_TRUE(svc->set_fault("/api/progress/save", {.delay_ms = 300}).ok());
  // Only the tab shown is reloaded, so the home mark stays set after My List and is cleared when
  // home itself is the tab.
  struct Case {
    const char* tab;
    const char* first_get;  // prefix of the reload's first request
    bool home_stale_after;
  } cases[] = {{"mylist", "/api/watchlist/items?page=1", true}, {"home", "/api/", false}};
  uint64_t position_ms = 3'000'000;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.tab);
    ASSERT_TRUE(svc->clear_requests().ok());
    // My List was loaded before playing: one page, the last.
    b->loaded_grids.with([](auto& g) { g.insert("mylist:"); });
    b->grid_pages.with([](auto& p) { p["mylist"] = backend::GridPage{1, true, false}; });
    b->home_stale.store(false);
    win->set_tab(k.tab);
    win->set_screen("player");
    position_ms += 60'000;  // a new position, so a new report
    playing("movie", 1005, position_ms, 6'000'000);
    win->invoke_back();
    EXPECT_EQ(win->screen(), "catalog");
    ASSERT_TRUE(spin_until([&] { return requests().size() >= 2; }));
    auto all = requests();
    ASSERT_EQ(all[0].target, "/api/progress/save");
    EXPECT_TRUE(all[1].target.starts_with(k.first_get)) << all[1].target;
    EXPECT_EQ(all[1].method, "GET");
    EXPECT_GE(all[1].time_ms, all[0].time_ms + 300) << all[1].target;
    EXPECT_EQ(b->home_stale.load(), k.home_stale_after);
    // The reload has to finish before the next case clears the log, or its remaining requests
    // would be counted there.
    ASSERT_TRUE(spin_until([&] { return !win->mylist_loading(); }));
    spin_for(200);
  }
}

TEST_F(PumpBack, BackToAShowPageShowsThePlayedEpisodesSeason) {
  ASSERT_TRUE(svc->set_fault("/api/progress/save", {.delay_ms = 300}).ok());
  catalog::nav_push(*b, backend::NavDetail{"show", 2001});
  // The page has the first season selected while the episode belongs to the second, so the two
  // possible answers differ.
  win->set_selected_season(30001);
  playing("episode", 400010, 1'000'000, 2'000'000);  // an episode of the second season
  win->invoke_back();
  EXPECT_EQ(win->screen(), "detail");
  ASSERT_TRUE(spin_until([&] { return !details.empty(); }));
  EXPECT_EQ(details[0].kind, "show");
  EXPECT_EQ(details[0].id, 2001);
  // The expected season is asked from the service instead of being written into the test. This
  // request is logged too, but after the ones compared below.
  auto episode = rt->block_on(b->rest_api->episode(400010));
  ASSERT_TRUE(episode.ok());
  EXPECT_EQ(details[0].season, episode->parent_id);
  EXPECT_NE(details[0].season, 30001);
  // The report went first; the page's GETs only after its answer.
  auto all = requests();
  // The report, the episode lookup that finds the season, and then the page's own GET.
  ASSERT_GE(all.size(), 3u);
  EXPECT_EQ(all[0].target, "/api/progress/save");
  EXPECT_EQ(all[1].target, "/api/episode/400010");
  EXPECT_GE(all[1].time_ms, all[0].time_ms + 300);
  EXPECT_EQ(catalog::nav_peek(*b).has_value(), true);  // the history is kept
}

TEST_F(PumpBack, BackToAMoviePagePassesTheChosenSeasonOnlyWhenSet) {
  catalog::nav_push(*b, backend::NavDetail{"movie", 1001});
  // -1 stands for no selection and is passed on as an empty season, while 0 is a real value and
  // must not be lost as if it were empty.
  for (int32_t selected : {-1, 0}) {
    SCOPED_TRACE(selected);
    // Emptied so that the wait below is for this round's load and not the previous one.
    details.clear();
    win->set_screen("player");
    win->set_selected_season(selected);
    playing("movie", 1001, 1'000'000, 6'000'000);
    win->invoke_back();
    ASSERT_TRUE(spin_until([&] { return !details.empty(); }));
    EXPECT_EQ(details[0].season, selected >= 0 ? std::optional<int32_t>(selected) : std::nullopt);
  }
  catalog::nav_clear(*b);
  // The newest history entry decides where back leads; for a person it is that screen and not a
  // title page.
  catalog::nav_push(*b, backend::NavPerson{77});
  win->set_screen("player");
  win->invoke_back();
  EXPECT_EQ(win->screen(), "person");
}

TEST_F(PumpBack, BackLeavesFullScreenStopsThePlayerAndKeepsTheVolume) {
  // The state file is written for real (the harness's own home folder).
  playback::register_back_handler(*win, {.b = b, .ex = rt->executor(), .keep_awake = [](bool) {}});
  auto path = storage::state_path();
  ASSERT_TRUE(path.ok()) << path.error().full();
  EXPECT_FALSE(app->player->stop_signal()->is_set());
  win->window()->show();
  ASSERT_TRUE(spin_until([&] { return win->window()->isVisible(); }));
  struct Case {
    bool fullscreen;
    float volume;
  } cases[] = {{true, 0.35f}, {false, 0.8f}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fullscreen);
    // Removed before each round, so its presence afterwards proves that this back wrote it.
    std::filesystem::remove(*path);
    win->set_screen("player");
    b->fullscreen = c.fullscreen;
    win->window()->setWindowStates(c.fullscreen ? Qt::WindowFullScreen : Qt::WindowNoState);
    b->audio_volume.set(c.volume);
    // Follows the full-screen flag only to give the two rounds different values, so a file that
    // ignored the setting would fail one of them.
    b->audio_muted = c.fullscreen;
    win->invoke_back();
    EXPECT_FALSE(b->fullscreen.load());
    EXPECT_FALSE(win->window()->windowStates() & Qt::WindowFullScreen);
    ASSERT_TRUE(spin_until([&] { return std::filesystem::exists(*path); }));
    std::ifstream f(*path);
    std::stringstream text;
    text << f.rdbuf();
    auto v = player::json::parse(text.str());
    ASSERT_TRUE(v.ok()) << text.str();
    ASSERT_NE(v->find("preferred_volume"), nullptr) << text.str();
    EXPECT_FLOAT_EQ(static_cast<float>(v->find("preferred_volume")->as_number()), c.volume);
    ASSERT_NE(v->find("preferred_muted"), nullptr) << text.str();
    EXPECT_EQ(v->find("preferred_muted")->as_bool(), c.fullscreen);
  }
  // The back handler has only the backend's clone of the player, so seeing the signal through
  // app->player also shows that the two share it. The stop happens in the background, hence the
  // wait.
  EXPECT_TRUE(spin_until([&] { return app->player->stop_signal()->is_set(); }));
}

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  // The arguments are parsed before this, as the run depends on flags such as the test filter. Its
  // result becomes the exit code of the program.
  return playback::testing::run_offscreen_on_shared_gpu("playback_pump_tests");
}

// Opening titles end to end: the open and retry callbacks of the real window
// drive a real player (software HEVC decoder unless a test wants the
// production decoders) against the local service over TLS with the
// generated catalogue and media; the Link API resolves the manifest's link
// reference. Runs under Xvfb on lavapipe with the null audio sink.
#include "utils/log.h"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <QElapsedTimer>
#include <QEventLoop>
#include <QGuiApplication>
#include <QQuickWindow>
#include <QTimer>
#include <gtest/gtest.h>

#include "api/api_facade.h"
#include "backend/backend.h"
#include "backend/progress.h"
#include "gpu/gpu.h"
#include "net/http_error.h"
#include "net/http_client.h"
#include "playback/frame_handoff.h"
#include "playback/event_pump.h"
#include "playback/open.h"
#include "playback/player_setup.h"
#include "playback/progress.h"
#include "player/player.h"
#include "rt/unbounded_channel.h"
#include "rt/runtime.h"
#include "rt/sleep.h"
#include "rt/timeout.h"
#include "storage/app_state.h"
#include "support/gpu_main.h"
#include "support/software_hevc_decoder.h"
#include "support/player_window.h"
#include "support/qt_spin.h"
#include "support/real_player.h"
#include "support/shared_gpu.h"
#include "support/test_media.h"
#include "tools/local-service/testing/local_service.h"
#include "window/app_window.h"
#include "window/ui_post.h"

namespace {

using namespace playback::testing;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using player::rt::Task;

std::mutex g_log_mutex;
std::vector<std::string> g_log;

std::vector<std::string> log_lines() {
  std::lock_guard lock(g_log_mutex);
  return g_log;
}
bool logged(std::string_view text) {
  for (const auto& l : log_lines())
    if (l.find(text) != std::string::npos) return true;
  return false;
}
void clear_log() {
  std::lock_guard lock(g_log_mutex);
  g_log.clear();
}

std::string read_text(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// The generated title with only what the software decoder and the audio
// output take: HEVC video, AAC audio (the Czech one behind a link reference).
fs::path hevc_media() {
  static const fs::path dir = [] {
    fs::path d = fs::temp_directory_path() / ("open-media-" + std::to_string(::getpid()));
    fs::create_directories(d / "title");
    const fs::path src = media_dir() / "title";
    for (const char* f : {"vhevc_360.mp4", "a_en_aac.mp4", "a_cs_aac.mp4", "s_en.vtt", "s_cs.vtt"})
      fs::copy_file(src / f, d / "title" / f, fs::copy_options::overwrite_existing);
    fs::copy_file(media_dir() / "links.json", d / "links.json", fs::copy_options::overwrite_existing);
    std::string mpd = read_text(src / "manifest.mpd");
    mpd = std::regex_replace(mpd, std::regex(R"(<AdaptationSet id="1"[\s\S]*?</AdaptationSet>)"), "");
    mpd = std::regex_replace(mpd, std::regex(R"(<Representation[^>]*codecs="ec-3"[^>]*>[\s\S]*?</Representation>)"), "");
    std::ofstream(d / "title" / "manifest.mpd", std::ios::binary) << mpd;
    return d;
  }();
  return dir;
}

struct TokenOnly : TokenSource {
  player::rt::AsyncMutex mu;
  Task<player::Result<std::string>> ensure_token() override { co_return std::string("tok-open"); }
  Task<player::Status> refresh() override { co_return player::ok_status(); }
  player::rt::AsyncMutex& refresh_lock() override { return mu; }
};

// A play task that pays no heed to the player's stop.
Task<void> hung_task() {
  auto sleeping = player::rt::sleep(60s);
  co_await std::move(sleeping);
}

class OpenE2e : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto s = localsvc::LocalService::start(
        {.media_dir = hevc_media().string(), .extra_args = {"--catalogue", QM_TEST_CATALOGUE_FILE}});
    ASSERT_TRUE(s.ok()) << s.error().full();
    svc = new localsvc::LocalService(std::move(s).value());
    make_player();
  }
  static void TearDownTestSuite() {
    app.reset();
    net.reset();
    rt.reset();
    window.reset();
    delete svc;
    svc = nullptr;
  }

  // One window, runtime and player for the whole run, as the program has.
  static void make_player() {
    rt = std::make_unique<player::rt::Runtime>(0, 16);
    net = std::make_unique<player::net::NetScope>(rt->executor());
    auto made = playback::testing::windowed_test_player(*rt, shared_gpu());
    ASSERT_TRUE(made.ok()) << made.error().full();
    window = std::move(made->window);
    app = std::move(made->owner);
    window->window()->resize(640, 400);
    window->window()->show();
  }

  // The title's manifest as the service would give it, with the media on
  // their own host (127.0.0.1) beside the API (localhost), as in the field.
  static std::string manifest_body() {
    std::string mpd = read_text(hevc_media() / "title/manifest.mpd");
    return std::regex_replace(mpd, std::regex(R"(<BaseURL>([A-Za-z0-9_]+\.))"),
                              "<BaseURL>" + svc->url("127.0.0.1", "/media/title/") + "$1");
  }
  static void serve_manifest() {
    ASSERT_TRUE(svc->set_fault("/api/manifest/", {.status = 200, .body = manifest_body()}).ok());
  }

  void SetUp() override {
    ASSERT_TRUE(svc->clear_faults().ok());
    serve_manifest();
    ASSERT_TRUE(svc->clear_requests().ok());
    clear_log();
    player::player::Player& p = *app->player;
    b = std::make_shared<backend::Backend>();
    b->app_state = std::make_shared<player::rt::AsyncLocked<AppState>>();
    (*b->app_state->try_lock())->device_id = "dev-open";
    auto balancer = http::build_balancer(net->context());
    ASSERT_TRUE(balancer.ok());
    ApiClientConfig c;
    c.base_url = svc->url("localhost", "/api/");
    c.save_state = [](const AppState&) { return player::ok_status(); };
    b->api_client = ApiClient::create(std::move(balancer).value(), token, b->app_state, std::move(c));
    b->rest_api = std::make_shared<Api>(b->api_client);
    b->player_handle = std::make_shared<player::player::Player>(p.clone());
    auto [tx, rx] = player::rt::unbounded_channel<backend::ProgressMsg>();
    b->progress_tx = std::make_shared<backend::ProgressSender>(std::move(tx));
    worker = rt->spawn(progress::progress_worker(progress::api_poster(b->rest_api), std::move(rx), b));
    playback::open::register_open_handlers(*window, b, rt->executor(), {.token = token});
    window->on_back([this] { ++backs; });
  }

  void TearDown() override {
    if (b) {
      rt->block_on(b->player_handle->stop());
      if (auto t = b->open_task.take()) (void)rt->block_on(player::rt::timeout(5s, t->join()));
      worker.abort();
      (void)rt->block_on(player::rt::timeout(1s, worker.join()));
      window->on_open({});
      window->on_retry_playback({});
      spin_until([&] { return b.use_count() == 1; }, 3000);  // the title-line and marker tasks
      b.reset();
    }
    window->on_back({});
  }

  void open(int32_t id, const std::string& kind) { window->invoke_open(id, kind); }
  // Until the first frame took the loading overlay down, or an error showed.
  bool wait_started(int ms = 60000) {
    return spin_until([&] { return !window->player_loading() || window->player_error(); }, ms);
  }
  // Until the open told the player to play (the first frame may come later).
  bool wait_playing(int ms = 30000) {
    return spin_until([&] { return (window->playing() && !b->opening) || window->player_error(); }, ms);
  }
  bool wait_error(int ms = 20000) {
    return spin_until([&] { return window->player_error() && !b->opening; }, ms);
  }
  std::string status() const { return window->player_status(); }
  std::vector<std::string> targets(std::string_view prefix) {
    std::vector<std::string> out;
    auto r = svc->requests();
    EXPECT_TRUE(r.ok());
    if (r.ok())
      for (const auto& q : *r)
        if (q.target.starts_with(prefix)) out.push_back(q.target);
    return out;
  }
  int32_t first_movie() { return 1001; }
  std::string movie_title(int32_t id) {
    auto item = rt->block_on(b->rest_api->movie_detail(id));
    return item.ok() ? item->title.value_or("") : "";
  }

  static inline localsvc::LocalService* svc = nullptr;
  static inline std::unique_ptr<ui::AppWindow> window;
  static inline std::unique_ptr<player::rt::Runtime> rt;
  static inline std::unique_ptr<player::net::NetScope> net;
  static inline std::shared_ptr<playback::AppPlayer> app;
  std::shared_ptr<TokenOnly> token = std::make_shared<TokenOnly>();
  backend::BackendPtr b;
  player::rt::JoinHandle<void> worker;
  int backs = 0;
};

TEST_F(OpenE2e, MoviePlaysFromItsStoredProgress) {
  const int32_t id = first_movie();
  ASSERT_TRUE(rt->block_on(b->rest_api->progress_save("movie", id, 50, false)).ok());
  // An old notice and menus are gone as soon as the open starts.
  window->set_player_toast("old notice");
  window->set_selected_audio(7);
  open(id, "movie");
  EXPECT_EQ(window->screen(), "player");
  EXPECT_EQ(status(), "Starting…");
  EXPECT_TRUE(window->player_toast().empty());
  EXPECT_EQ(window->selected_audio(), -1);
  EXPECT_TRUE(b->opening);

  ASSERT_TRUE(wait_started()) << status();
  ASSERT_FALSE(window->player_error()) << status();
  EXPECT_TRUE(window->playing());
  EXPECT_TRUE(b->is_playing);
  EXPECT_TRUE(spin_until([&] { return !b->opening; }, 5000));
  EXPECT_TRUE(spin_until([&] { return window->now_playing() == movie_title(id); }, 5000));
  EXPECT_EQ(b->playing_item.get(), (backend::PlayingItem{"movie", id}));
  EXPECT_TRUE(b->in_player);
  EXPECT_TRUE(b->current_tracks.get().has_value());
  EXPECT_EQ(b->audio_lang.get(), "cs");  // the last audio set, behind the link reference
  EXPECT_GT(int(window->audio_tracks_model().size()), 0);
  EXPECT_GT(int(window->video_tracks_model().size()), 1);
  EXPECT_EQ(window->selected_video(), -1);
  EXPECT_TRUE(b->open_flag);
  EXPECT_TRUE(logged(fmt::format("open {}", svc->url("localhost", fmt::format("/api/manifest/movie/{}", id)))));
  EXPECT_TRUE(logged("resume movie at 50.0% (3s)"));

  // The manifest went with the manifest query; the link reference cost one Link call.
  const auto manifests = targets(fmt::format("/api/manifest/movie/{}", id));
  ASSERT_EQ(manifests.size(), 1u);
  EXPECT_EQ(manifests[0], fmt::format("/api/manifest/movie/{}?switching=false&hdr=true&dolbyVision=false", id));
  EXPECT_EQ(targets("/api/Link/41/").size(), 1u);
}

// The episode of a show: its progress when it names one, else the first
// episode of the lowest-numbered season with episodes.
TEST_F(OpenE2e, ShowResolution) {
  const int32_t show = 2001;
  auto first_of = [&](int32_t season) {
    auto eps = rt->block_on(b->rest_api->season_episodes(season));
    return eps.ok() && !eps->empty() ? eps->front().id : -1;
  };
  const std::string seasons =
      R"({"items":[{"id":30003,"type":"season","number":3},{"id":30001,"type":"season"},)"
      R"({"id":30002,"type":"season","number":2},{"id":30004,"type":"season","number":2}]})";
  const std::string empty = R"({"items":[]})";
  auto progress = [](int32_t episode) {
    return fmt::format(R"({{"showId":2001,"seasonId":30001,"seasonNumber":1,"episodeId":{},"episodeNumber":1}})", episode);
  };
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, localsvc::Fault>> faults;
    int32_t want;  // 0: the error below
    std::string error;
  };
  const std::vector<Case> cases = {
      {"progress names an episode", {{"/api/progress/show/", {.status = 200, .body = progress(400002)}}}, 400002, ""},
      {"episodeId 0: lowest season; equal numbers keep the service's order",
       {{"/api/progress/show/", {.status = 200, .body = progress(0)}}, {"/api/show/", {.status = 200, .body = seasons}}},
       first_of(30002), ""},
      {"negative episodeId, first season empty: the next one",
       {{"/api/progress/show/", {.status = 200, .body = progress(-4)}},
        {"/api/show/", {.status = 200, .body = seasons}},
        {"/api/season/30002/", {.status = 200, .body = empty}}},
       first_of(30004), ""},
      {"progress fails, numbered seasons fail: the unnumbered one last",
       {{"/api/progress/show/", {.status = 500}},
        {"/api/show/", {.status = 200, .body = seasons}},
        {"/api/season/30002/", {.status = 404}},
        {"/api/season/30004/", {.status = 200, .body = empty}},
        {"/api/season/30003/", {.status = 200, .body = "junk"}}},
       first_of(30001), ""},
      {"no season has episodes",
       {{"/api/progress/show/", {.status = 404}}, {"/api/show/", {.status = 200, .body = seasons}},
        {"/api/season/", {.status = 200, .body = empty}}},
       0, "This series has no episodes to play"},
      {"seasons fail", {{"/api/progress/show/", {.status = 404}}, {"/api/show/", {.status = 503}}}, 0, "seasons: "},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(svc->clear_faults().ok());
    serve_manifest();
    for (const auto& [prefix, f] : c.faults) ASSERT_TRUE(svc->set_fault(prefix, f).ok());
    auto got = rt->block_on(playback::open::episode_for_show(b->rest_api, show, false));
    if (c.want != 0) {
      ASSERT_TRUE(got.ok()) << c.name << ": " << got.error().full();
      EXPECT_EQ(*got, c.want) << c.name;
    } else {
      ASSERT_FALSE(got.ok()) << c.name;
      EXPECT_TRUE(got.error().what().starts_with(c.error)) << c.name << ": " << got.error().full();
    }
    if (c.error == "This series has no episodes to play") {
      auto cs = rt->block_on(playback::open::episode_for_show(b->rest_api, show, true));
      ASSERT_FALSE(cs.ok());
      EXPECT_EQ(cs.error().what(), "Seriál nemá žádné epizody k přehrání");
    }
  }
}

// Each failure reaches the error overlay with its text; "Try again" opens
// the failed title again, and with nothing opened it goes back.
TEST_F(OpenE2e, FailuresReachTheOverlayAndRetryReopens) {
  const int32_t id = first_movie();
  window->invoke_retry_playback();
  EXPECT_EQ(backs, 1);

  struct Case {
    const char* prefix;
    localsvc::Fault fault;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"/api/manifest/", {.status = 404, .body = "gone"}, "open_url: "},
      {"/api/manifest/", {.status = 200, .body = "<MPD"}, "open_url: "},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(svc->set_fault(c.prefix, c.fault).ok());
    clear_log();
    open(id, "movie");
    ASSERT_TRUE(wait_error()) << c.text << " / " << status();
    EXPECT_TRUE(status().starts_with(c.text)) << status();
    EXPECT_TRUE(window->player_loading());
    EXPECT_FALSE(window->playing());
    EXPECT_TRUE(logged("open: " + c.text)) << c.text;
    EXPECT_EQ(b->playing_item.get(), (backend::PlayingItem{"movie", id}));
  }
  ASSERT_TRUE(svc->clear_faults().ok());
  serve_manifest();
  ASSERT_TRUE(svc->clear_requests().ok());
  window->invoke_retry_playback();
  EXPECT_FALSE(window->player_error());
  ASSERT_TRUE(wait_playing()) << status();
  EXPECT_FALSE(window->player_error()) << status();
  EXPECT_EQ(targets("/api/manifest/movie/").size(), 1u);
  EXPECT_EQ(backs, 1);

  // A show without episodes fails before the bookkeeping: the movie stays current.
  ASSERT_TRUE(svc->set_fault("/api/progress/show/", {.status = 404}).ok());
  ASSERT_TRUE(svc->set_fault("/api/season/", {.status = 200, .body = R"({"items":[]})"}).ok());
  open(2001, "show");
  ASSERT_TRUE(wait_error());
  EXPECT_EQ(status(), "This series has no episodes to play");
  EXPECT_EQ(b->playing_item.get(), (backend::PlayingItem{"movie", id}));
}

// Failures after the manifest loaded: the track model cannot be built (the
// Link API refuses the audio's reference, the video's index is gone), or the
// player refuses to start (no audio to play).
TEST_F(OpenE2e, PrepareAndPlayFailuresReachTheOverlay) {
  const int32_t id = first_movie();
  const std::string no_audio =
      std::regex_replace(manifest_body(), std::regex(R"(<AdaptationSet[^>]*contentType="audio"[\s\S]*?</AdaptationSet>)"), "");
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, localsvc::Fault>> faults;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"video index gone", {{"/media/title/vhevc_360.mp4", {.status = 404}}}, "prepare: tracks: video sidx"},
      {"Link API refuses", {{"/api/Link/", {.status = 404, .body = "no such link"}}}, "prepare: tracks: audio sidx"},
      {"no audio adaptation", {{"/api/manifest/", {.status = 200, .body = no_audio}}}, "play: Audio Track not set"},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(svc->clear_faults().ok());
    serve_manifest();
    for (const auto& [prefix, f] : c.faults) ASSERT_TRUE(svc->set_fault(prefix, f).ok());
    b->open_flag = false;  // a new interceptor: no link or failure remembered from the case before
    clear_log();
    open(id, "movie");
    ASSERT_TRUE(wait_error(30000)) << c.name << ": " << status();
    EXPECT_TRUE(status().starts_with(c.text)) << c.name << ": " << status();
    EXPECT_EQ(status().find("title-a-cs-aac"), std::string::npos) << status();  // the signed reference
    EXPECT_TRUE(window->player_loading()) << c.name;
    EXPECT_FALSE(window->playing()) << c.name;
    EXPECT_FALSE(b->is_playing) << c.name;
    EXPECT_TRUE(logged("open: " + c.text)) << c.name;
    EXPECT_EQ(b->playing_item.get(), (backend::PlayingItem{"movie", id})) << c.name;
  }
}

// The production decoders without a device (no VA-API here): the play task's
// error replaces the loading overlay, and the title no longer counts as
// playing nor keeps the display awake.
TEST_F(OpenE2e, HeadlessProductionDecoderErrorShowsAndLetsTheDisplaySleep) {
  player::player::Player& p = *app->player;
  p.set_decoder_factory_override({});
  struct RestoreDecoder {
    player::player::Player& p;
    ~RestoreDecoder() {
      p.set_decoder_factory_override([] { return std::make_unique<player::testing::SoftwareHevcDecoder>(); });
    }
  } restore{p};
  std::vector<bool> awake;  // the pump's inhibitor calls, on the UI thread
  auto pump = rt->spawn(playback::player_event_pump(p.bus()->subscribe(), b, window->as_weak(),
                                                    {.keep_awake = [&](bool on) { awake.push_back(on); }}));
  open(first_movie(), "movie");
  ASSERT_TRUE(spin_until([&] { return window->player_error() && !b->opening; }, 60000)) << status();
  spin_for(1000);  // whatever else the failing pipeline reports has arrived
  pump.abort();
  (void)rt->block_on(player::rt::timeout(1s, pump.join()));
  EXPECT_TRUE(status().starts_with("decoder configure (VAAPI (FFmpeg)): av_hwdevice_ctx_create failed")) << status();
  EXPECT_TRUE(window->player_error());
  EXPECT_TRUE(window->player_loading());
  EXPECT_FALSE(window->playing());
  EXPECT_FALSE(b->is_playing);
  ASSERT_FALSE(awake.empty());
  EXPECT_FALSE(awake.back());
}

// Two opens 50 ms apart: only the second one's title line, menus and item,
// even when the first one's title answer comes last.
TEST_F(OpenE2e, OnlyTheLatestOpenShows) {
  const int32_t a = first_movie(), b_id = 1002;
  ASSERT_TRUE(svc->set_fault(fmt::format("/api/movie/{}/detail", a), {.delay_ms = 1500}).ok());
  std::vector<std::string> titles;
  QObject listening;  // the connection ends with this test
  QObject::connect(window->qml_root(), &ui::RootObject::now_playingChanged, &listening,
                   [&] { titles.push_back(window->now_playing()); });
  open(a, "movie");
  spin_for(50);
  open(b_id, "movie");
  ASSERT_TRUE(wait_playing()) << status();
  EXPECT_FALSE(window->player_error()) << status();
  spin_for(2500);  // the first title's answer has come by now
  EXPECT_EQ(window->now_playing(), movie_title(b_id));
  for (const auto& t : titles) EXPECT_NE(t, movie_title(a));
  EXPECT_EQ(b->playing_item.get(), (backend::PlayingItem{"movie", b_id}));
  EXPECT_FALSE(b->opening);
  EXPECT_TRUE(window->playing());
  EXPECT_GT(int(window->audio_tracks_model().size()), 0);
}

// A play task that ignores the stop: the open waits 5 s, warns, aborts it and
// plays on its own pipeline.
TEST_F(OpenE2e, HungPreviousPlayTaskIsAbortedAfterFiveSeconds) {
  auto old = std::make_shared<backend::PlayTask>(rt->spawn(hung_task()));
  b->open_task.set(old);
  const auto start = std::chrono::steady_clock::now();
  open(first_movie(), "movie");
  ASSERT_TRUE(wait_playing(40000)) << status();
  EXPECT_FALSE(window->player_error()) << status();
  EXPECT_GE(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_TRUE(logged("open: the previous playback did not stop within 5 s"));
  EXPECT_TRUE(old->is_finished());
  EXPECT_NE(b->open_task.get(), old);
}

// A party start: paused at the room's position, no stored progress read.
TEST_F(OpenE2e, PartyStartIsPausedAtItsPosition) {
  const int32_t id = first_movie();
  b->pending_start_ms.set(2000);
  open(id, "movie");
  ASSERT_TRUE(spin_until([&] { return !b->opening && b->open_task.get() != nullptr; }, 30000)) << status();
  EXPECT_FALSE(window->player_error()) << status();
  EXPECT_FALSE(b->is_playing);
  EXPECT_FALSE(window->playing());
  EXPECT_TRUE(b->player_handle->slots().hold.is_held());
  EXPECT_FALSE(b->pending_start_ms.get());
  EXPECT_TRUE(targets(fmt::format("/api/progress/movie/{}", id)).empty());
}

// The next episode starts from 0; the same episode from its row resumes.
TEST_F(OpenE2e, NextEpisodeStartsFromTheBeginning) {
  const int32_t ep = 400002;
  ASSERT_TRUE(rt->block_on(b->rest_api->progress_save("episode", ep, 40, false)).ok());
  b->next_episode_pending = true;
  open(ep, "episode");
  ASSERT_TRUE(wait_playing()) << status();
  EXPECT_FALSE(b->next_episode_pending);
  EXPECT_TRUE(targets(fmt::format("/api/episode/{}/detail", ep)).empty());
  EXPECT_FALSE(logged("resume episode"));
  auto item = rt->block_on(b->rest_api->episode(ep));
  ASSERT_TRUE(item.ok());
  EXPECT_TRUE(spin_until([&] { return window->now_playing() ==
                                      playback::open::episode_line(item->number, item->title); }, 5000));

  open(ep, "episode");
  ASSERT_TRUE(spin_until([&] { return logged("resume episode at 40.0% (2.4s)"); }, 20000));
}

// Leaving while the open runs: nothing plays.
TEST_F(OpenE2e, LeavingDuringTheOpenStartsNothing) {
  ASSERT_TRUE(svc->set_fault("/api/manifest/", {.status = 200, .body = manifest_body(), .delay_ms = 500}).ok());
  open(first_movie(), "movie");
  spin_for(100);
  playback::open::supersede_open(*b);
  spin_for(3000);
  EXPECT_FALSE(b->is_playing);
  EXPECT_FALSE(window->playing());
  EXPECT_FALSE(b->opening);
  EXPECT_EQ(b->open_task.get(), nullptr);
  EXPECT_EQ(window->player_status(), "Starting…");
}

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  playback::testing::log_to_stderr(player::log::Level::Info, [](const player::log::Record& r) {
    std::lock_guard lock(g_log_mutex);
    g_log.emplace_back(r.message);
  });
  const int rc = playback::testing::run_on_shared_gpu(argc, argv, {.media = "", .drop_display = true});
  fs::remove_all(hevc_media());
  return rc;
}

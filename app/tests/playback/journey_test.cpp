// A user's way through the player, driven only by mouse and keys on the real
// window: sign in, the home page's rows, Play on the hero, the first frames,
// the controls coming and going with the pointer, pause and resume, seeks by
// the arrow keys, a track menu opened and closed, and Escape back to the
// home page. Everything behind the window is what start-up wires: the back
// end from build_backend against the local service (catalogue, pictures,
// generated media), every handler start-up registers, the player made as
// start-up makes it (the software HEVC decoder stands in for VA-API), the
// progress worker and the event pump. Xvfb, lavapipe, PulseAudio null sink.
// Screens along the way go to QM_UI_SHOTS.
#include "utils/log.h"

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <QCursor>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QGuiApplication>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTest>
#include <QTimer>
#include <gtest/gtest.h>

#include "backend/backend.h"
#include "playback/ui_present.h"
#include "player/player.h"
#include "support/event_log.h"
#include "support/gpu_main.h"
#include "support/journey.h"
#include "support/test_media.h"
#include "window/app_window.h"

namespace {

using namespace playback::testing;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using player::player::PlayerEvent;
namespace events = player::player::events;

std::string read_text(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// Everything start-up builds for a run against the service: the window on
// the shared device, the runtime and its network scope, the player, the back
// end with its tasks, every handler.
class Journey : public ::testing::Test, protected playback::testing::JourneyWindow<> {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(start_service(
        {.media_dir = media_dir().string(),
         .extra_args = {"--catalogue", QM_TEST_CATALOGUE_FILE, "--images-dir", QM_TEST_IMAGES_DIR}}));
    // Every title plays the 40-second ladder (8-bit HEVC and AAC, which the
    // software decoder and the audio output take), its media on their own host.
    ASSERT_TRUE(svc->set_fault("/api/manifest/", {.status = 200, .body = ladder_manifest()}).ok());
    ASSERT_NO_FATAL_FAILURE(start_client(
        {.device_id = "dev-journey",
         .buffer = player::player::BufferConfig{
             .max_secs = 60, .min_secs = 60, .max_bytes = 268'435'456, .network_outage_secs = 120},
         .progress = true,
         .catalog = true}));
    run_player = app.player;
    bus.emplace(run_player->bus()->subscribe());
  }

  void TearDown() override {
    stop_client([&] {
      bus.reset();
      run_player.reset();
    });
  }

  std::string ladder_manifest() const {
    std::string mpd = read_text(media_dir() / "ladder/manifest.mpd");
    // The 10-bit set and E-AC-3 out: the pipeline here plays 8-bit HEVC and AAC.
    mpd = std::regex_replace(mpd, std::regex(R"(<AdaptationSet id="2"[\s\S]*?</AdaptationSet>)"), "");
    mpd = std::regex_replace(mpd, std::regex(R"(<Representation[^>]*codecs="ec-3"[^>]*>[\s\S]*?</Representation>)"), "");
    return std::regex_replace(mpd, std::regex(R"(<BaseURL>([A-Za-z0-9_]+\.))"),
                              "<BaseURL>" + svc->url("127.0.0.1", "/media/ladder/") + "$1");
  }

  // --- the screen ----------------------------------------------------------
  QQuickItem* page() const { return find("player_screen"); }
  bool controls_visible() const { return page() && page()->property("controls_visible").toBool(); }
  QString panel() const { return page() ? page()->property("panel").toString() : QString(); }
  bool cursor_hidden() const { return native()->cursor().shape() == Qt::BlankCursor; }

  // A pointer that really moves: two positions a few pixels apart.
  void wiggle(QPoint at) {
    QTest::mouseMove(native(), at);
    spin_for(30ms);
    QTest::mouseMove(native(), at + QPoint(6, 4));
    spin_for(30ms);
  }

  // --- the player ----------------------------------------------------------
  uint64_t position() const { return run_player->slots().position_ms->load(); }
  uint64_t rendered() const { return run_player->stats()->frames_rendered.load(); }
  uint64_t shown() const { return window->video_frame().serial; }

  // The home row of that title lists the title.
  bool row_lists(ui::AppWindow& w, std::string_view title, int32_t id, std::string_view kind) {
    for (const ui::Row& r : w.rows_model().rows())
      if (r.title == title && r.items)
        for (const ui::CatalogItem& c : r.items->rows())
          if (c.id == id && c.kind == kind) return true;
    return false;
  }

  std::shared_ptr<player::player::Player> run_player;
  std::optional<EventLog> bus;
};

TEST_F(Journey, HomePlayMouseAndKeysThenBack) {
  ui::AppWindow& w = *window;

  // Sign in by typing into the form.
  ASSERT_NO_FATAL_FAILURE(sign_in());
  ASSERT_TRUE(spin_until([&] { return w.rows_model().size() > 0 && w.hero_slides_model().size() > 0; }, 30s));
  EXPECT_EQ(w.tab(), "home");
  // The page and its hero slides are made by loaders a moment after the models fill.
  ASSERT_TRUE(spin_until([&] { return find("home_page") != nullptr && !all("slide_layer").empty(); }, 60s));
  shot("journey_1_home");
  constexpr std::string_view kContinue = "Continue Watching · Movies";

  // Play on the hero opens its slide.
  const int slide = w.hero_index();
  ASSERT_GE(slide, 0);
  const ui::HeroSlide hero = w.hero_slides_model().rows().at(slide);
  QQuickItem* play = find_in("hero_buttons", "play_button");
  ASSERT_NE(play, nullptr);
  ASSERT_TRUE(svc->clear_requests().ok());
  const uint64_t presents_before = hud::UI_PRESENT.presents.load();
  // Read at once: on a loaded machine the title may be playing by the time
  // the event loop has built its page.
  ASSERT_NO_FATAL_FAILURE(click_now(play));
  ASSERT_EQ(w.screen(), "player");
  EXPECT_TRUE(w.player_loading());
  ASSERT_TRUE(spin_until([&] { return page() != nullptr; }, 60s));
  EXPECT_NE(find("error_overlay"), nullptr);

  // The loading overlay gives way to the title's frames.
  ASSERT_TRUE(spin_until([&] { return !w.player_loading() || w.player_error(); }, 60s)) << w.player_status();
  ASSERT_FALSE(w.player_error()) << w.player_status();
  ASSERT_TRUE(spin_until([&] { return w.playing() && !b->opening; }, 60s)) << w.player_status();
  EXPECT_GT(shown(), 0u);
  EXPECT_TRUE(spin_until([&] { return hud::UI_PRESENT.presents.load() > presents_before; }, 60s))
      << "no frame presented";
  EXPECT_TRUE(spin_until([&] { return position() > 500; }, 60s)) << position();
  const auto item = b->playing_item.get();
  ASSERT_TRUE(item.has_value());
  if (hero.kind == "movie") {
    EXPECT_EQ(*item, (backend::PlayingItem{"movie", hero.id}));
  }
  const bool listed_before = row_lists(w, kContinue, item->id, item->kind);
  EXPECT_EQ(requests("/api/manifest/").size(), 1u);
  EXPECT_TRUE(spin_until([&] { return !w.now_playing().empty(); }, 60s));
  EXPECT_FALSE(w.audio_tracks_model().rows().empty());

  // Left alone, the controls and the cursor hide after the idle time; the
  // pointer brings them back, and they hide again.
  ASSERT_TRUE(spin_until([&] { return !controls_visible(); }, 60s)) << "the controls never hid";
  EXPECT_TRUE(cursor_hidden());
  shot("journey_2_playing_bare");
  QElapsedTimer idle;
  wiggle(QPoint(660, 400));
  idle.start();
  EXPECT_TRUE(controls_visible());
  EXPECT_FALSE(cursor_hidden());
  shot("journey_3_controls");
  ASSERT_TRUE(spin_until([&] { return !controls_visible(); }, 60s));
  EXPECT_GE(idle.elapsed(), 3000) << "hid before the idle time";
  EXPECT_TRUE(cursor_hidden());

  // Space pauses: the position stands and the play sign shows; Space again
  // plays on from there.
  bus->clear();
  key(Qt::Key_Space);
  EXPECT_FALSE(w.playing());
  EXPECT_TRUE(controls_visible());  // a key press is activity
  EXPECT_TRUE(spin_until([&] { return !bus->of<events::Paused>().empty(); }, 60s)) << "no Paused";
  spin_for(500ms);  // a frame already paced may still land
  const uint64_t held = position();
  spin_for(800ms);
  EXPECT_EQ(position(), held);
  EXPECT_NE(find_in("bottom_panel", "play_sign"), nullptr);
  EXPECT_TRUE(controls_visible()) << "the controls hid while paused";
  key(Qt::Key_Space);
  EXPECT_TRUE(w.playing());
  EXPECT_TRUE(spin_until([&] { return position() > held + 400; }, 60s)) << "still at " << position();
  EXPECT_LT(position(), held + 3000);
  EXPECT_NE(find_in("bottom_panel", "pause_sign"), nullptr);

  // Right and Left seek by ten seconds, each landing a new frame there.
  struct Seek {
    Qt::Key key;
    int64_t step_ms;
  };
  for (const Seek s : {Seek{Qt::Key_Right, 10'000}, Seek{Qt::Key_Left, -10'000}}) {
    SCOPED_TRACE(s.step_ms);
    bus->clear();
    const int64_t from = int64_t(position());
    const uint64_t drawn = rendered(), on_screen = shown();
    key(s.key);
    const int64_t target = std::max<int64_t>(0, from + s.step_ms);
    ASSERT_TRUE(spin_until([&] { return bus->began_seek(); }, 60s)) << "no seek";
    ASSERT_TRUE(spin_until([&] { return rendered() > drawn && shown() > on_screen && int64_t(position()) >= target - 300; },
                           10s))
        << "at " << position() << ", wanted " << target;
    EXPECT_LT(int64_t(position()), target + 2000);
    EXPECT_TRUE(w.playing());
  }

  // The subtitle menu opens with a click on its toggle and closes with a
  // click beside it, which does not pause.
  wiggle(QPoint(400, 300));
  ASSERT_TRUE(controls_visible());
  spin_for(300ms);  // the bars slide in
  click(find_in("top_bar", "toggle_subs"));
  EXPECT_EQ(panel(), "subs");
  ASSERT_TRUE(spin_until([&] { return find("picker_body") != nullptr; }, 60s));
  EXPECT_EQ(all("track_row").size(), w.subtitle_tracks_model().rows().size());
  EXPECT_GE(all("track_row").size(), 1u);  // "Off" at least
  shot("journey_4_subtitles");
  spin_for(4s);
  EXPECT_TRUE(controls_visible()) << "the controls hid over an open menu";
  click_at(QPoint(300, 420));
  EXPECT_EQ(panel(), "");
  EXPECT_EQ(find("picker_body"), nullptr);
  EXPECT_TRUE(w.playing()) << "closing the menu paused";

  // With the audio menu open, Escape only closes it.
  click(find_in("top_bar", "toggle_audio"));
  EXPECT_EQ(panel(), "audio");
  ASSERT_TRUE(spin_until([&] { return find("picker_body") != nullptr; }, 60s));
  EXPECT_EQ(all("track_row").size(), w.audio_tracks_model().rows().size());
  key(Qt::Key_Escape);
  EXPECT_EQ(panel(), "");
  EXPECT_EQ(w.screen(), "player");
  EXPECT_TRUE(w.playing());

  // Escape leaves: back on the home page, nothing plays, the position
  // reported, the home rows reloaded after the report.
  ASSERT_TRUE(svc->clear_requests().ok());
  spin_for(300ms);
  const uint64_t left_at = position();
  key(Qt::Key_Escape);
  EXPECT_EQ(w.screen(), "catalog");
  EXPECT_EQ(w.tab(), "home");
  EXPECT_EQ(page(), nullptr);
  EXPECT_FALSE(w.playing());
  EXPECT_FALSE(b->is_playing);
  EXPECT_FALSE(b->in_player);
  EXPECT_FALSE(cursor_hidden());
  ASSERT_TRUE(spin_until([&] { return !requests("/api/progress/save").empty(); }, 60s)) << "no progress report";
  const auto saves = requests("/api/progress/save");
  ASSERT_EQ(saves.size(), 1u);
  const std::regex body(R"re(\{"finished":false,"media":\{"id":(\d+),"type":"(\w+)"\},"value":([0-9.]+)\})re");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(saves[0].body, m, body)) << saves[0].body;
  EXPECT_EQ(std::stoi(m[1]), item->id);
  EXPECT_EQ(m[2].str(), item->kind);
  EXPECT_NEAR(std::stod(m[3]), double(left_at) / 40'000 * 100, 3.0) << saves[0].body;
  EXPECT_TRUE(spin_until([&] { return !requests("/api/recommendation/").empty(); }, 60s)) << "the home rows stayed";
  for (const auto& r : requests("/api/recommendation/")) EXPECT_GT(r.seq, saves[0].seq);
  if (item->kind == "movie") {
    EXPECT_FALSE(listed_before);
    EXPECT_TRUE(spin_until([&] { return row_lists(w, kContinue, item->id, item->kind); }, 60s))
        << "the played movie is not in the reloaded row";
  }
  spin_for(1s);  // the stop in the background
  const uint64_t frames = rendered(), pos = position();
  spin_for(800ms);
  EXPECT_EQ(rendered(), frames) << "frames still drawn after leaving";
  EXPECT_EQ(position(), pos);
  ASSERT_TRUE(spin_until([&] { return find("home_page") != nullptr; }, 60s));
  shot("journey_5_back_home");
}

// A closure still queued for the event loop when the client stops (here one
// holding the back end, as a tab's reload after the progress reports does)
// goes with the stop, while the runtime runs: the back end and the player
// are gone once the stop returns, not at the application's exit, when their
// network scope would post its closing to a runtime already destroyed.
TEST_F(Journey, StopDropsClosuresStillQueuedForTheWindow) {
  ASSERT_NO_FATAL_FAILURE(sign_in());
  const std::weak_ptr<backend::Backend> backend = app.b;
  const std::weak_ptr<player::player::Player> player = run_player;
  ASSERT_TRUE(ui::post_to_ui([held = app.b] { (void)held; }));
  stop_client([&] {
    bus.reset();
    run_player.reset();
  });
  EXPECT_TRUE(backend.expired()) << "the back end outlived the stop";
  EXPECT_TRUE(player.expired()) << "the player outlived the stop";
  // The next client of the binary can post again.
  bool ran = false;
  ASSERT_TRUE(ui::post_to_ui([&ran] { ran = true; }));
  EXPECT_TRUE(spin_until([&] { return ran; }, 60s));
}

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  playback::testing::log_to_stderr(player::log::Level::Info);
  return playback::testing::run_on_shared_gpu(argc, argv, {.media = "--ladder", .drop_display = true});
}

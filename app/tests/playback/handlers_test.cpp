// The player page's callbacks through the real window (offscreen): what each
// handler shows, over recording seams of the player.
#include <gtest/gtest.h>

#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "playback/handlers.h"
#include "window/ui_post.h"
#include "window/ui_test_app.h"

namespace {

namespace pt = player::tracks;

// Invokes the player page's callbacks on a real window, then checks the window's properties and
// the calls recorded by a fake player. SetUp wires that player, a backend and a snapshot counter
// into the handlers, and a worker thread runs the executor they are given. Tests call the handlers
// from their own thread; results that arrive through the event loop need spin_until, which keeps
// that loop turning. TearDown stops the worker before the window goes.
struct Player : transport::TransportPlayer, tracks::TrackPlayer {
  std::vector<std::string> calls;
  bool held = false;
  // True only when the call changes something: a first pause returns true, a second without a
  // resume between them returns false.
  bool pause_by_user() override { return !std::exchange(held, true); }
  bool resume_by_user() override { return std::exchange(held, false); }
  // Recorded in whole milliseconds, so a seek to 120 s reads "seek 120000".
  void seek(std::chrono::nanoseconds p) override { calls.push_back("seek " + std::to_string(p.count() / 1'000'000)); }
  uint64_t clock_position_ms() const override { return 0; }
  uint64_t last_position_ms() const override { return 0; }
  void set_volume(float v) override { calls.push_back("volume " + std::to_string(v)); }
  void resize(uint32_t w, uint32_t h) override { calls.push_back("resize " + std::to_string(w) + "x" + std::to_string(h)); }
  void clear_subtitle_track() override { calls.push_back("subs off"); }
  void set_subtitle_track(const pt::TextRepresenation& r) override { calls.push_back("subs " + std::to_string(r.id)); }
  void set_audio_track(const pt::AudioAdaptation&, const pt::AudioRepresentation& r) override {
    calls.push_back("audio " + std::to_string(r.id));
  }
  void set_abr_strategy(player::abr::AbrStrategy) override {}
  std::optional<uint32_t> current_video_id() const override { return std::nullopt; }
  void set_video_representation(const pt::VideoAdaptation&, const pt::VideoRepresenation&) override {}
  void restart_for_track_switch() override {}
};

class PlaybackHandlers : public ::testing::Test {
 protected:
  void SetUp() override {
    win = ui_test::make_window();
    ASSERT_TRUE(win);
    ui::install_ui_poster();
    b = std::make_shared<backend::Backend>();
    b->app_state = std::make_shared<player::rt::AsyncLocked<AppState>>();
    // The work guard keeps run() from returning while nothing is queued, so the thread is still
    // there when the handlers are registered.
    worker = std::thread([this] { io.run(); });
    wiring = playback::register_playback_handlers(*win, b, io.get_executor(),
                                                  {.transport = &p, .tracks = &p, .snapshot = [this] {
                                                     // Atomic because the handlers also have the worker's
                                                     // executor to run on, while the test thread reads
                                                     // the count.
                                                     ++snapshots;
                                                     return player::player::DebugSnapshot{};
                                                   }});
  }
  void TearDown() override {
    // The flag is global and outlives the fixture, so it is cleared for the next test. The worker
    // is joined before the window is destroyed, so nothing on that thread can run against a dead
    // window.
    hud::HUD_VISIBLE = false;
    wiring.hud_notify->notify_one();
    guard.reset();
    io.stop();
    worker.join();
    win.reset();
  }
  bool spin_until(const std::function<bool()>& done) {
    QDeadlineTimer t(3000);
    while (!done() && !t.hasExpired()) QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    // Asks once more after the loop, so a condition met in the last pass before the 3 s limit
    // still counts.
    return done();
  }
  std::unique_ptr<ui::AppWindow> win;
  backend::BackendPtr b;
  Player p;
  boost::asio::io_context io;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard{io.get_executor()};
  std::thread worker;
  std::atomic<int> snapshots{0};
  playback::Wiring wiring;
};

TEST_F(PlaybackHandlers, TransportAndMenusReachTheWindow) {
  // Matches the fake player, which starts out not held, so the first toggle pauses and the second
  // resumes.
  b->is_playing = true;
  win->invoke_toggle_play();
  EXPECT_FALSE(win->playing());
  win->invoke_toggle_play();
  EXPECT_TRUE(win->playing());
  // Starts muted to show that setting a volume also unmutes.
  win->set_muted(true);
  win->invoke_set_volume(0.5f);
  EXPECT_FALSE(win->muted());
  EXPECT_FLOAT_EQ(win->volume(), 0.5f);
  win->invoke_toggle_mute();
  EXPECT_TRUE(win->muted());
  EXPECT_FLOAT_EQ(win->volume(), 0.5f);  // the slider's own binding shows 0
  // A size of 0x0 is raised to 1x1 before it reaches the player.
  win->invoke_video_size_changed(0, 0);
  EXPECT_EQ(p.calls.back(), "resize 1x1");

  pt::Tracks t;
  pt::TextAdaptation forced;
  forced.language = "en";
  forced.roles = {"forced-subtitle"};
  forced.representations.resize(1);
  forced.representations[0].id = 9;
  t.text_adaptations = {forced};
  pt::AudioAdaptation a;
  a.lang = "en";
  a.representations.resize(1);
  a.representations[0].id = 3;
  t.audio_adaptations = {a};
  b->current_tracks.set(t);
  // With subtitles at -1, choosing the English audio still labels the forced English track, and
  // selecting -1 sends its id 9 instead of "subs off".
  win->set_selected_subtitle(-1);
  win->invoke_select_audio(3);
  EXPECT_EQ(win->selected_audio(), 3);
  EXPECT_EQ(win->subtitle_label(), "EN");
  win->invoke_select_subtitle(-1);
  EXPECT_EQ(p.calls.back(), "subs 9");
}

TEST_F(PlaybackHandlers, SkipButtonSeeksOrOpensTheNextEpisode) {
  std::vector<std::pair<int32_t, std::string>> opened;
  win->on_open([&](int32_t id, const std::string& kind) { opened.emplace_back(id, kind); });
  b->skip_state->with([](skip::SkipState& s) {
    skip::reset(s, "episode", 4);
    s.markers = {skip::SkipMarker{"intro", 60'000, 120'000}};
    s.next_episode = 5;
  });
  // 61 s lies inside the 60 to 120 s intro. The prompt gives its end in seconds, the seek in
  // milliseconds.
  const auto prompt = playback::skip_position_update(*b, 61'000, 1'200'000);
  playback::show_skip_prompt(*win, prompt);
  EXPECT_EQ(win->skip_label(), "Skip intro");
  EXPECT_FLOAT_EQ(win->skip_end(), 120.0f);
  win->invoke_skip_marker();
  EXPECT_EQ(win->skip_label(), "");
  EXPECT_EQ(p.calls.back(), "seek 120000");
  // The position moves with the press itself; the fake player's clock stays at 0.
  EXPECT_EQ(b->position_ms, 120'000u);

  // 20 s before the end and outside the intro, so the prompt offers the next episode.
  playback::show_skip_prompt(*win, playback::skip_position_update(*b, 1'180'000, 1'200'000));
  EXPECT_TRUE(win->skip_is_next());
  b->playing_item.set(backend::PlayingItem{"episode", 4});
  b->duration_ms = 1'200'000;
  win->invoke_skip_marker();
  // Exactly one entry: the earlier intro skip opened nothing.
  EXPECT_EQ(opened, (std::vector<std::pair<int32_t, std::string>>{{5, "episode"}}));
  EXPECT_TRUE(b->next_episode_pending);
  EXPECT_TRUE(b->home_stale);
  EXPECT_TRUE(b->progress_finished);
}

TEST_F(PlaybackHandlers, HudRowsAtOnceWhenSwitchedOn) {
  EXPECT_EQ(snapshots, 0);
  win->invoke_debug_hud_changed(true);
  // Asserted, since back() on an empty model would be invalid.
  ASSERT_TRUE(spin_until([&] { return win->debug_lines_model().size() > 0; }));
  EXPECT_EQ(win->debug_lines_model().rows().back().text, "d close   \u00b7   j save snapshot JSON");
  EXPECT_EQ(win->debug_lines_model().rows().back().tone, 7);
}

}  // namespace

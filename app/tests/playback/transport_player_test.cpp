// The page's transport callbacks through the real window into the real
// player: pause, resume, the seeks, volume and mute go through the handlers
// and the player seams to a Player playing the generated ladder from the
// local service over TLS (software HEVC, lavapipe, PulseAudio's null sink),
// its frames handed to the window as the application hands them.
// Logging facade first, then Qt.
#include "utils/log.h"

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <QElapsedTimer>
#include <QEventLoop>
#include <QGuiApplication>
#include <QQuickWindow>
#include <QTimer>
#include <gtest/gtest.h>

#include "gpu/gpu.h"
#include "local_service.h"
#include "playback/frame_handoff.h"
#include "playback/handlers.h"
#include "playback/player_seams.h"
#include "playback/player_setup.h"
#include "renderers/audio/audio_renderer.h"
#include "rt/runtime.h"
#include "rt/timeout.h"
#include "support/gpu_main.h"
#include "support/playing_window.h"
#include "window/app_window.h"
#include "window/ui_post.h"

namespace {

using namespace playback::testing;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using player::player::Player;
using player::player::PlayerEvent;
namespace events = player::player::events;

// The window on the player page, the player made as start-up makes it with
// its frames handed to the window, and the page's callbacks registered over
// the player seams. Plays the ladder's 8-bit 640x360 video with AAC audio.
class TransportOnPlayer : public ::testing::Test, protected playback::testing::PlayingWindow {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(make_window_and_player());
    handle = std::make_shared<Player>(player().clone());
    seams = std::make_unique<playback::PlayerSeams>(handle);
    b = std::make_shared<backend::Backend>();
    b->app_state = std::make_shared<player::rt::AsyncLocked<AppState>>();
    wiring = playback::register_playback_handlers(*window, b, rt->executor(),
                                                  {.transport = seams.get(), .tracks = seams.get()});
    ASSERT_NO_FATAL_FAILURE(show_player_page());
    const auto ladder_640_aac = [](Player& p, const player::tracks::Tracks& model) {
      const player::tracks::VideoAdaptation* video = nullptr;
      const player::tracks::VideoRepresenation* rep = nullptr;
      for (const auto& a : model.video_adaptations)
        for (const auto& r : a.representations)
          if (r.width == 640 && !rep && a.representations.size() > 1) {
            video = &a;
            rep = &r;
          }
      ASSERT_TRUE(rep) << "no 8-bit 640x360 representation in the ladder";
      p.set_video_track(*video, *rep);
      const player::tracks::AudioAdaptation& audio = model.audio_adaptations.at(0);
      const player::tracks::AudioRepresentation* aac = nullptr;
      for (const auto& r : audio.representations)
        if (r.codecs.rfind("mp4a", 0) == 0) aac = &r;
      ASSERT_TRUE(aac);
      p.set_audio_track(audio, *aac);
    };
    ASSERT_NO_FATAL_FAILURE(play("/media/ladder/manifest.mpd", ladder_640_aac, [&] {
      // What the event pump stores once the manifest is in.
      b->duration_ms = 40'000;
      b->is_playing = true;
      window->set_playing(true);
    }));
  }

  void TearDown() override {
    release([&] {  // the callbacks went with the window, then what they reached
      wiring = {};
      seams.reset();
      handle.reset();
    });
  }

  // Nothing moves for `d` (position, frames drawn, the window's picture)
  // once the frame the video loop was already pacing at the hold, if any,
  // has landed: at most one frame after `frames_at_hold`.
  ::testing::AssertionResult stays_still(uint64_t frames_at_hold, std::chrono::milliseconds d) {
    spin_until([&] { return rendered() > frames_at_hold; }, 1500ms);
    spin_for(300ms);  // and has reached the window
    const uint64_t p0 = position(), f0 = rendered(), s0 = serial();
    if (f0 > frames_at_hold + 1)
      return ::testing::AssertionFailure() << f0 - frames_at_hold << " frames drawn after the hold";
    spin_for(d);
    if (position() != p0 || rendered() != f0 || serial() != s0)
      return ::testing::AssertionFailure() << "moved: position " << p0 << " -> " << position() << ", frames " << f0
                                           << " -> " << rendered() << ", picture " << s0 << " -> " << serial();
    return ::testing::AssertionSuccess();
  }

  std::shared_ptr<Player> handle;
  std::unique_ptr<playback::PlayerSeams> seams;
  backend::BackendPtr b;
  playback::Wiring wiring;
};

// Pause holds the real play: no frame is drawn or shown, the position stands
// and the output is paused; resume carries on from there.
TEST_F(TransportOnPlayer, PauseHoldsThePlayAndResumeCarriesOn) {
  log->clear();
  const uint64_t frames_at_hold = rendered();
  window->invoke_toggle_play();
  EXPECT_FALSE(window->playing());
  EXPECT_FALSE(b->is_playing);
  EXPECT_TRUE(audio().paused());
  EXPECT_TRUE(spin_until([&] { return !log->of<events::Paused>().empty(); }, 2s)) << "no Paused event";
  EXPECT_TRUE(stays_still(frames_at_hold, 700ms));

  const uint64_t held_at = position();
  window->invoke_toggle_play();
  EXPECT_TRUE(window->playing());
  EXPECT_TRUE(b->is_playing);
  EXPECT_FALSE(audio().paused());
  EXPECT_TRUE(spin_until([&] { return position() > held_at + 400; }, 5s)) << "still at " << position();
  EXPECT_LT(position(), held_at + 3000) << "resumed somewhere else";
}

// Each seek of the page lands the first frame of the player's next
// generation at the target the rules made of the slider's value; the last
// one (past the end) ends the title rather than hanging.
TEST_F(TransportOnPlayer, SeeksLandWhereTheRulesPutThem) {
  struct Case {
    float secs;
    uint64_t target_ms;
  };
  const Case cases[] = {{12.3f, 12'300},
                        {-1.0f, 0},
                        {25.7f, 25'700},
                        {std::numeric_limits<float>::quiet_NaN(), 0},
                        {5.05f, 5'050}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.secs);
    log->clear();
    window->invoke_seek_to(c.secs);
    EXPECT_EQ(b->position_ms, c.target_ms);
    // The next generation starts (the last one's frames are all drawn by
    // then) and draws; Ready is not waited for, as it needs the audio output.
    ASSERT_TRUE(spin_until([&] { return log->began_seek(); }, 10s)) << "no new generation";
    const uint64_t drawn = rendered(), shown = serial();
    ASSERT_TRUE(spin_until([&] { return rendered() > drawn && serial() > shown; }, 10s)) << "nothing drawn and shown";
    EXPECT_GE(position(), c.target_ms);
    EXPECT_LT(position(), c.target_ms + 1500);
  }

  log->clear();
  window->invoke_seek_to(std::numeric_limits<float>::infinity());
  EXPECT_EQ(b->position_ms, 40'000u);
  EXPECT_TRUE(spin_until([&] { return !log->of<events::EndOfStream>().empty(); }, 10s)) << "no end of the title";
  EXPECT_TRUE(log->of<events::Error>().empty());
  auto join = play_task->join();
  EXPECT_TRUE(rt->block_on(player::rt::timeout(5s, std::move(join)))) << "the play task did not end";
  play_task.reset();
}

// After the end of the title (the play task finished), the page's seek
// still plays: a new generation from the target, running on.
TEST_F(TransportOnPlayer, ASeekAfterTheEndPlaysFromTheTarget) {
  window->invoke_seek_to(std::numeric_limits<float>::infinity());
  ASSERT_TRUE(spin_until([&] { return !log->of<events::EndOfStream>().empty(); }, 10s)) << "no end of the title";
  auto join = play_task->join();
  ASSERT_TRUE(rt->block_on(player::rt::timeout(5s, std::move(join)))) << "the play task did not end";

  log->clear();
  window->invoke_seek_to(10.0f);
  EXPECT_EQ(b->position_ms, 10'000u);
  ASSERT_TRUE(spin_until([&] { return log->began_seek(); }, 10s)) << "no new generation";
  const uint64_t shown = serial();
  ASSERT_TRUE(spin_until([&] { return position() > 10'500 && serial() > shown; }, 20s))
      << "position " << position() << ", picture " << shown << " -> " << serial();
  EXPECT_LT(position(), 20'000u);
  EXPECT_TRUE(log->of<events::Error>().empty());
}

// Seeking while paused shows the picture at the target and stays paused:
// the hold is a level the new generation sees, not an edge it missed.
TEST_F(TransportOnPlayer, SeekWhilePausedShowsTheTargetAndStaysPaused) {
  window->invoke_toggle_play();
  ASSERT_FALSE(window->playing());
  spin_for(200ms);
  const uint64_t before = serial();
  window->invoke_seek_to(20.5f);
  ASSERT_TRUE(spin_until([&] { return position() >= 20'500 && position() < 21'500 && serial() > before; }, 10s))
      << "position " << position() << ", picture " << before << " -> " << serial();
  EXPECT_TRUE(stays_still(rendered(), 700ms));
  EXPECT_TRUE(audio().paused());

  window->invoke_toggle_play();
  EXPECT_TRUE(spin_until([&] { return position() > 21'000; }, 5s)) << "still at " << position();
  EXPECT_FALSE(audio().paused());
}

// The slider and the mute button reach the audio output; a value the rules
// ignore leaves it alone.
TEST_F(TransportOnPlayer, VolumeAndMuteReachTheOutput) {
  window->invoke_set_volume(0.25f);
  EXPECT_FLOAT_EQ(audio().volume(), 0.25f);
  EXPECT_FLOAT_EQ(window->volume(), 0.25f);
  window->invoke_toggle_mute();
  EXPECT_TRUE(window->muted());
  EXPECT_FLOAT_EQ(audio().volume(), 0.0f);
  window->invoke_toggle_mute();
  EXPECT_FALSE(window->muted());
  EXPECT_FLOAT_EQ(audio().volume(), 0.25f);
  window->invoke_set_volume(std::numeric_limits<float>::quiet_NaN());
  EXPECT_FLOAT_EQ(audio().volume(), 0.25f);
  window->invoke_set_volume(7.0f);
  EXPECT_FLOAT_EQ(audio().volume(), 1.0f);
  EXPECT_FLOAT_EQ(window->volume(), 1.0f);
  rt->block_on(wiring.prefs->flush());  // the mute preference is written before the state goes
}

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  return playback::testing::run_on_shared_gpu(argc, argv, {.media = "--ladder", .fail_on_vulkan_errors = true});
}

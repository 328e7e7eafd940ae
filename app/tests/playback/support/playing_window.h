// The real player on the shared device playing a title of the local
// service's generated media into a window on the player page, for the tests
// that drive that player through the window's callbacks or the party's
// port. Link app_playback, player_test_support and local_service_fixture.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <QImage>
#include <gtest/gtest.h>

#include "local_service.h"
#include "playback/player_setup.h"
#include "player/player.h"
#include "renderers/audio/audio_renderer.h"
#include "rt/runtime.h"
#include "rt/timeout.h"
#include "support/event_log.h"
#include "support/qt_spin.h"
#include "support/real_player.h"
#include "support/shared_gpu.h"
#include "support/shot_support.h"
#include "support/test_media.h"
#include "window/app_window.h"

namespace playback::testing {

class PlayingWindow {
 protected:
  // Picks the tracks of the opened title (asserting what it needs).
  using ChooseTracks = std::function<void(player::player::Player&, const player::tracks::Tracks&)>;

  // The window and the player with its frames handed to it, the bus logged.
  void make_window_and_player() {
    ASSERT_TRUE(svc.ok()) << svc.error().full();
    auto made = windowed_test_player(*rt, shared_gpu());
    ASSERT_TRUE(made) << made.error().full();
    window = std::move(made->window);
    owner = std::move(made->owner);
    log.emplace(player().bus()->subscribe());
  }

  // The window on the player page at 640x400, shown.
  void show_player_page() {
    window->set_screen("player");
    window->window()->resize(640, 400);
    window->window()->show();
    ASSERT_TRUE(spin_until([&] { return window->window()->isExposed(); }, std::chrono::seconds(20)));
  }

  // Opens the service's `path` on the tracks `choose` picks (the first
  // ones by default), runs `before_play`, plays until frames show.
  void play(const std::string& path, const ChooseTracks& choose = {}, const std::function<void()>& before_play = {}) {
    player::player::Player& p = player();
    ASSERT_TRUE(rt->block_on(p.open_url(svc->url("127.0.0.1", path))).ok());
    ASSERT_TRUE(rt->block_on(p.prepare()).ok());
    auto model = p.get_tracks();
    ASSERT_TRUE(model.ok());
    if (choose) {
      choose(p, *model);
      if (::testing::Test::HasFatalFailure()) return;
    } else {
      ASSERT_FALSE(model->video_adaptations.empty());
      ASSERT_FALSE(model->audio_adaptations.empty());
      const auto& video = model->video_adaptations.at(0);
      const auto& audio = model->audio_adaptations.at(0);
      p.set_video_track(video, video.representations.at(0));
      p.set_audio_track(audio, audio.representations.at(0));
    }
    if (before_play) before_play();
    auto started = p.play();
    ASSERT_TRUE(started.ok());
    play_task.emplace(std::move(started).value());
    ASSERT_TRUE(spin_until([&] { return position() > 200 && serial() > 0; }, std::chrono::seconds(20)))
        << "the title never played";
  }

  // Stops the player and waits for its play task; then the window goes,
  // then what `drop` lets go of (what the window's callbacks reached), the
  // player and the runtime last.
  void release(const std::function<void()>& drop = {}) {
    if (owner) {
      (void)rt->block_on(player().stop());
      if (play_task) {
        auto join = play_task->join();
        (void)rt->block_on(player::rt::timeout(std::chrono::seconds(5), std::move(join)));
      }
      // A seek after the end of the title plays on a play task of its own.
      if (auto latest = player().slots().play_task.get()) {
        auto join = latest->join();
        (void)rt->block_on(player::rt::timeout(std::chrono::seconds(5), std::move(join)));
      }
    }
    window.reset();
    if (drop) drop();
    owner.reset();
    rt.reset();
  }

  player::player::Player& player() const { return *owner->player; }
  uint64_t position() const { return player().slots().position_ms->load(); }
  uint64_t serial() const { return window->video_frame().serial; }
  uint64_t rendered() const { return player().stats()->frames_rendered.load(); }
  player::renderers::audio::AudioRenderer& audio() const {
    return dynamic_cast<player::renderers::audio::AudioRenderer&>(*player().slots().audio);
  }

  // The window's picture once the newest frame has reached it, saved to
  // QM_UI_SHOTS as `name`.
  QImage shot(const std::string& name) {
    return shot_test::shot(*window, name, 300).convertToFormat(QImage::Format_RGB32);
  }

  player::Result<localsvc::LocalService> svc = localsvc::LocalService::start({.media_dir = media_dir().string()});
  std::unique_ptr<ui::AppWindow> window;
  std::unique_ptr<player::rt::Runtime> rt = std::make_unique<player::rt::Runtime>();
  std::shared_ptr<AppPlayer> owner;
  std::optional<player::rt::JoinHandle<void>> play_task;
  std::optional<EventLog> log;
};

}  // namespace playback::testing

/*
 * Sets up a window and a player on one GPU device, then opens, plays and stops a title with them.
 * make() has to succeed first, because the later steps dereference the window and the player it
 * creates. start() blocks the calling thread on the runtime while the title is opened and
 * prepared, then leaves the running playback in play_task for stop() to join.
 */
#include "window_player.h"

#include <cstdio>

#include "net/net_context.h"
#include "playback/frame_handoff.h"
#include "rt/timeout.h"
#include "support/player_window.h"
#include "support/qt_spin.h"
#include "support/real_player.h"
#include "window/ui_post.h"

namespace bench {

namespace {
constexpr std::chrono::milliseconds kSpinStep{2};
}

bool spin_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  return playback::testing::spin_until(done, limit, kSpinStep);
}

void spin_for(std::chrono::milliseconds d) { playback::testing::spin_for(d, kSpinStep); }

std::shared_ptr<gpu::SharedGpu> shared_device() {
  auto created = gpu::SharedGpu::create(gpu::GraphicsApi::Dx12);
  if (!created) {
    std::fprintf(stderr, "gpu: %s\n", created.error().full().c_str());
    return nullptr;
  }
  return std::move(created).value();
}

void prepare_quick() {
  gpu::prepare_qt_quick();
  ui::install_ui_poster();
}

WindowPlayer::WindowPlayer(std::unique_ptr<player::rt::Runtime> runtime) : rt(std::move(runtime)) {}

WindowPlayer::~WindowPlayer() {
  // Stopping needs the player and the runtime, so it comes before the resets. These go from user
  // to used: the player, the network scope, the runtime they run on, and the window last.
  if (app && play_task) stop(std::chrono::seconds(5));
  app.reset();
  net.reset();
  rt.reset();
  window.reset();
}

bool WindowPlayer::make(std::shared_ptr<gpu::SharedGpu> on, int decoder_threads) {
  gpu = std::move(on);
  return make_window_and_player(*rt, gpu, decoder_threads, window, app);
}

bool make_window_and_player(player::rt::Runtime& rt, const std::shared_ptr<gpu::SharedGpu>& gpu, int decoder_threads,
                            std::unique_ptr<ui::AppWindow>& window, std::unique_ptr<playback::AppPlayer>& app) {
  auto made = playback::testing::window_on(gpu);
  if (!made) {
    std::fprintf(stderr, "window: %s\n", made.error().full().c_str());
    return false;
  }
  window = std::move(made).value();
  // The window has already been handed to the caller by now, so a failure here returns false with
  // `window` set.
  auto created = playback::testing::create_test_player(rt, gpu, decoder_threads);
  if (!created) {
    std::fprintf(stderr, "player: %s\n", created.error().full().c_str());
    return false;
  }
  app = std::move(created).value();
  return true;
}

void WindowPlayer::use_program_buffer() {
  // 268'435'456 bytes is 256 MiB. The minimum and maximum are both 60 s.
  player().set_buffer_config({.max_secs = 60, .min_secs = 60, .max_bytes = 268'435'456, .network_outage_secs = 120});
}

bool WindowPlayer::hand_frames() {
  if (auto hooked = playback::testing::hand_frames_to(*window, player()); !hooked) {
    std::fprintf(stderr, "render hook: %s\n", hooked.error().full().c_str());
    return false;
  }
  return true;
}

void WindowPlayer::hook_rendering() {
  if (auto hooked = playback::install_rendering_notifier(*window); !hooked)
    std::fprintf(stderr, "render hook: %s\n", hooked.error().full().c_str());
}

void WindowPlayer::show(int width, int height, bool player_page) {
  if (player_page) window->set_screen("player");
  window->window()->resize(width, height);
  window->window()->show();
}

bool WindowPlayer::start(const std::string& url) {
  player::player::Player& p = player();
  if (auto o = rt->block_on(p.open_url(url)); !o.ok()) {
    std::fprintf(stderr, "open %s: %s\n", url.c_str(), o.error().full().c_str());
    return false;
  }
  if (auto o = rt->block_on(p.prepare()); !o.ok()) {
    std::fprintf(stderr, "prepare %s: %s\n", url.c_str(), o.error().full().c_str());
    return false;
  }
  // Index 0 of both lists is taken below, so a title without video or without audio is turned down
  // here, before play() is called.
  auto model = p.get_tracks();
  if (!model.ok() || model->video_adaptations.empty() || model->audio_adaptations.empty()) {
    std::fprintf(stderr, "%s: no video and audio to play\n", url.c_str());
    return false;
  }
  p.set_video_track(model->video_adaptations[0], model->video_adaptations[0].representations[0]);
  p.set_audio_track(model->audio_adaptations[0], model->audio_adaptations[0].representations[0]);
  auto started = p.play();
  if (!started) {
    std::fprintf(stderr, "play %s: %s\n", url.c_str(), started.error().full().c_str());
    return false;
  }
  // Set only once play() has succeeded; the destructor uses it to tell whether there is a playback
  // to stop.
  play_task.emplace(std::move(started).value());
  return true;
}

// `limit` bounds only the join; the player's own stop is waited for without one. The handle is
// dropped even when the join times out, so a second call or the destructor does not join again.
void WindowPlayer::stop(std::chrono::milliseconds limit) {
  (void)rt->block_on(player().stop());
  if (play_task) {
    auto join = play_task->join();
    (void)rt->block_on(player::rt::timeout(limit, std::move(join)));
    play_task.reset();
  }
}

}  // namespace bench

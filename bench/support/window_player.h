// The application's window on the shared device with the player as start-up
// makes it (software HEVC for VA-API, the local service's CA), for the
// benches that play a title into the real window; the Qt loop waits they
// time with; running work off that loop while it keeps turning.
#pragma once

#include <atomic>
#include <chrono>
#include <concepts>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "gpu/gpu.h"
#include "playback/player_setup.h"
#include "rt/runtime.h"
#include "window/app_window.h"

namespace bench {

// The Qt event loop in 2 ms slices: finer than the tests', the waits end the
// timed spans.
bool spin_until(const std::function<bool()>& done, std::chrono::milliseconds limit);
void spin_for(std::chrono::milliseconds d);

// Runs `fn` on its own thread while `pump(done)` keeps the loop turning here.
template <class F, class Pump>
  requires std::invocable<Pump&, const std::function<bool()>&>
auto off_loop(F fn, Pump&& pump) {
  std::optional<decltype(fn())> out;
  std::atomic<bool> done{false};
  std::thread t([&] {
    out.emplace(fn());
    done = true;
  });
  pump(std::function<bool()>([&] { return done.load(); }));
  t.join();
  return std::move(*out);
}
// The same with spin_until up to `limit`.
template <class F>
auto off_loop(F fn, std::chrono::milliseconds limit) {
  return off_loop(std::move(fn), [limit](const std::function<bool()>& done) { return spin_until(done, limit); });
}

// The shared device the windows and players render on, made before the
// toolkit's application object as start-up makes it; null, with a line on
// stderr, when there is none.
std::shared_ptr<gpu::SharedGpu> shared_device();
// After the application object: the scene graph on that device, closures
// posted to the UI thread.
void prepare_quick();

// A window on `gpu` and a player on `rt` with `decoder_threads` software
// decoder threads, as WindowPlayer::make makes them, for a bench with more
// than one on a runtime; false, with a line on stderr, when either fails.
bool make_window_and_player(player::rt::Runtime& rt, const std::shared_ptr<gpu::SharedGpu>& gpu, int decoder_threads,
                            std::unique_ptr<ui::AppWindow>& window, std::unique_ptr<playback::AppPlayer>& app);

struct WindowPlayer {
  std::shared_ptr<gpu::SharedGpu> gpu;
  std::unique_ptr<ui::AppWindow> window;
  std::unique_ptr<player::rt::Runtime> rt;
  std::unique_ptr<player::net::NetScope> net;  // a bench's own, on rt; goes before it
  std::unique_ptr<playback::AppPlayer> app;
  std::optional<player::rt::JoinHandle<void>> play_task;

  explicit WindowPlayer(std::unique_ptr<player::rt::Runtime> runtime = std::make_unique<player::rt::Runtime>());
  WindowPlayer(const WindowPlayer&) = delete;
  WindowPlayer& operator=(const WindowPlayer&) = delete;
  // A playback started here stopped; the player goes before the window, as at
  // shutdown.
  ~WindowPlayer();

  player::player::Player& player() { return *app->player; }

  // The window on `gpu` and the player with `decoder_threads` software
  // decoder threads; false, with a line on stderr, when either fails.
  bool make(std::shared_ptr<gpu::SharedGpu> on, int decoder_threads = 1);
  // The buffer start-up gives the program's player, not the player's default.
  void use_program_buffer();
  // The player's frames handed to the window as start-up does (not with a
  // probed hand-off); false, with a line on stderr, when the render hook fails.
  bool hand_frames();
  // The render hook alone, for a bench that installs its own hand-off; a
  // failure is only told.
  void hook_rendering();
  // Resized and shown (on the player page when `player_page`); the wait for
  // it to be exposed is the caller's, in its own loop.
  void show(int width, int height, bool player_page);

  // `url` opened and prepared, the first video and audio tracks chosen and
  // play started (its task in play_task); false, with a line on stderr, when
  // a step fails.
  bool start(const std::string& url);
  // The player stopped and its play task joined within `limit`.
  void stop(std::chrono::milliseconds limit);
};

}  // namespace bench

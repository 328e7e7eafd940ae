// One whole client on a real window, wired in start-up's order against the
// local service: its runtime and network context, the window on the shared
// device, a real player (software HEVC) whose frames it shows, the back end
// from build_backend, the image cache and catalogue loader, the progress
// worker and event pump, the interface language, every handler start-up
// registers, the playback and open handlers. The journeys and the party's
// clients use it, in the test's process or in a client process of its own.
// Link app_app, app_playback, player_test_support, local_service_fixture.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/registration.h"
#include "auth/auth_client.h"
#include "backend/build_backend.h"
#include "catalog/fill_images.h"
#include "catalog/genres.h"
#include "catalog/images/image_cache.h"
#include "net/http_client.h"
#include "playback/event_pump.h"
#include "playback/handlers.h"
#include "playback/open.h"
#include "playback/player_seams.h"
#include "playback/player_setup.h"
#include "playback/progress.h"
#include "player/player.h"
#include "prefs/pref_writer.h"
#include "rt/runtime.h"
#include "rt/task_registry.h"
#include "rt/timeout.h"
#include "session/account_end.h"
#include "storage/storage.h"
#include "support/player_window.h"
#include "support/real_player.h"
#include "support/shared_gpu.h"
#include "window/app_window.h"
#include "window/ui_post.h"

namespace playback::testing {

struct StartupOptions {
  // The service's address as the client reaches it ("https://localhost:8443").
  std::string base;
  std::string device_id;
  // The saved interface language, applied as start-up applies it.
  std::string ui_language = "en";
  // A real player with the playback and open handlers and the event pump;
  // without one the back end has no player.
  bool player = true;
  std::optional<player::player::BufferConfig> buffer;
  // The progress worker posting the player's reports.
  bool progress = false;
  // The image cache and catalogue loader (once per process: they keep the
  // executors they are first given).
  bool catalog = false;
  // The preference rows wired (the blocking pool and a writer that saves
  // nothing to disk).
  bool preference_rows = false;
  // The state stored on disk and read back, saved there too; else nothing
  // is written.
  bool stored_state = false;
  // The window drawn by Qt on a device of its own, not the shared one.
  bool own_device_window = false;
  // The runtime's worker and blocking threads (0: as many as cores).
  unsigned workers = 0, blocking_threads = 4;
  // Shared runtime and network scope, outliving this client; else its own.
  player::rt::Runtime* runtime = nullptr;
  player::net::NetScope* net = nullptr;
  // Signed in before the handlers are registered (the password is the name).
  std::string sign_in_as;
  // Runs on the new window before anything is wired to it.
  std::function<void(ui::AppWindow&)> on_window;
};

// The settings page's client of the shot tests: no player, the state kept
// on disk, the preference rows wired, a small runtime.
inline StartupOptions settings_client(std::string base, std::string device_id) {
  return {.base = std::move(base),
          .device_id = std::move(device_id),
          .player = false,
          .catalog = true,
          .preference_rows = true,
          .stored_state = true,
          .workers = 3,
          .blocking_threads = 2};
}

struct StartupApp {
  std::unique_ptr<ui::AppWindow> window;
  std::unique_ptr<player::rt::Runtime> own_rt;
  std::unique_ptr<player::net::NetScope> own_net;
  player::rt::Runtime* rt = nullptr;
  player::net::NetScope* net = nullptr;
  std::shared_ptr<player::player::Player> player;
  std::unique_ptr<PlayerSeams> seams;
  backend::BackendPtr b;
  std::shared_ptr<prefs_io::PrefWriter> prefs;
  Wiring wiring;
  std::vector<player::rt::JoinHandle<void>> tasks;
  bool reports = false;  // the progress worker runs

  player::Status start(const StartupOptions& o) {
    const auto& gpu = shared_gpu();
    if (o.runtime != nullptr) {
      rt = o.runtime;
      net = o.net;
    } else {
      own_rt = std::make_unique<player::rt::Runtime>(o.workers, o.blocking_threads);
      own_net = std::make_unique<player::net::NetScope>(own_rt->executor());
      rt = own_rt.get();
      net = own_net.get();
    }
    if (o.player) {
      auto made = windowed_test_player(*rt, gpu);
      if (!made) return player::Err(std::move(made).error());
      window = std::move(made->window);
      player = std::move(made->player);
      if (o.buffer) player->set_buffer_config(*o.buffer);
    } else {
      auto made = o.own_device_window ? ui::AppWindow::create() : window_on(gpu);
      if (!made) return player::Err(std::move(made).error());
      window = std::move(made).value();
    }
    ui::AppWindow& w = *window;
    if (o.on_window) o.on_window(w);

    backend::BackendParts parts{.player = player, .net = net->context()};
    parts.auth_config.base_url = o.base + "/realms/quellmont/protocol/openid-connect/";
    parts.api_config.base_url = o.base + "/api/";
    if (o.stored_state) {
      AppState initial;
      initial.device_id = o.device_id;
      if (auto saved = storage::save(initial); !saved) return saved;
      parts.loaded = storage::load();
    } else {
      AppState loaded;
      loaded.device_id = o.device_id;
      loaded.ui_language = o.ui_language;
      parts.loaded = std::move(loaded);
      parts.auth_config.save_state = [](const AppState&) { return player::ok_status(); };
      parts.api_config.save_state = [](const AppState&) { return player::ok_status(); };
    }
    auto built = backend::build_backend(std::move(parts));
    if (!built) return player::Err(std::move(built).error());
    b = built->backend;

    if (o.catalog) {
      image_cache::init(std::shared_ptr<net_guard::Guard>(b->api_client, &b->api_client->guard()), o.base,
                        rt->blocking_executor());
      catalog::init_loader(rt->executor(), *b->host_balancer);
    }
    reports = o.progress;
    if (o.progress)
      tasks.push_back(
          rt->spawn(progress::progress_worker(progress::api_poster(b->rest_api), std::move(built->progress_rx), b)));
    if (player) tasks.push_back(rt->spawn(player_event_pump(player->bus()->subscribe(), b, w.as_weak(), {})));
    b->ui_lang.set(o.ui_language);
    w.i18n().set_lang(o.ui_language);
    catalog::set_genre_models(w, o.ui_language == "cs");

    if (!o.sign_in_as.empty()) {
      auto in = rt->block_on(b->auth_client->login(o.sign_in_as, o.sign_in_as));
      if (!in) return player::Err(player::Error("sign-in of " + o.sign_in_as + ": " + in.error().debug()));
    }
    startup::Wiring handlers{.backend = b, .executor = rt->executor()};
    if (o.preference_rows) {
      prefs = std::make_shared<prefs_io::PrefWriter>(rt->executor(), b->app_state,
                                                     [](const AppState&) { return player::ok_status(); });
      handlers.blocking = rt->blocking_executor();
      handlers.prefs = prefs;
    }
    auto started = startup::register_handlers(w, handlers);
    for (auto& t : started.tasks) tasks.push_back(std::move(t));
    if (player) {
      seams = std::make_unique<PlayerSeams>(player);
      std::weak_ptr<player::player::Player> weak_player = player;
      wiring = register_playback_handlers(w, b, rt->executor(),
                                          {.transport = seams.get(),
                                           .tracks = seams.get(),
                                           .sideload = seams.get(),
                                           .snapshot = [weak_player] {
                                             auto p = weak_player.lock();
                                             return p ? p->debug_snapshot() : player::player::DebugSnapshot{};
                                           }});
      open::register_open_handlers(w, b, rt->executor());
    }
    return player::ok_status();
  }

  // Start-up's shutdown: the progress reports out, the player stopped and
  // every task ended while the runtime runs; `before_release` drops what
  // else holds this runtime (another member's clients, already stopped);
  // then the queued closures, the handlers, the back end and the player
  // before the runtime.
  void stop(const std::function<void()>& before_release = {}) {
    using namespace std::chrono_literals;
    if (rt && b) {
      rt->block_on(session::leave_party_at_exit(b));
      if (reports) {
        progress::save_progress(*b, false);
        (void)rt->block_on(player::rt::timeout(5s, progress::drain_progress(*b)));
      }
      if (player) (void)rt->block_on(player->stop());
      for (auto& t : tasks) {
        t.abort();
        (void)rt->block_on(player::rt::timeout(1s, t.join()));
      }
      tasks.clear();
      (void)player::rt::cancel_running_tasks(*rt, 2s);
    }
    if (before_release) before_release();
    // Closures still queued for the event loop hold the back end (a page's
    // reload, a sign-in's outcome): dropped here as start-up's shutdown
    // drops them, or the last of them would release the player after the
    // runtime its closing is posted to. Posting opens again at the end for
    // the binary's next client.
    ui::close_ui_posting();
    if (window) {
      window->clear_handlers();
      window->party().clear_handlers();
    }
    wiring = {};
    prefs.reset();
    b.reset();
    seams.reset();
    player.reset();
    own_net.reset();
    own_rt.reset();
    rt = nullptr;
    net = nullptr;
    window.reset();
    ui::install_ui_poster();
  }

};

}  // namespace playback::testing

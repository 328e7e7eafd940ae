// One whole client on a real window, wired as start-up wires it: its own
// runtime and network context, a real player (software HEVC) whose frames
// the window shows, build_backend, register_handlers, the playback and open
// handlers and the event pump, signed in against the local service. The
// party journeys use it for the app's user, in the test's process or in a
// client process of its own. Link app_app, player_test_support and
// app_playback_test_support.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/registration.h"
#include "auth/auth_client.h"
#include "backend/build_backend.h"
#include "net/http_client.h"
#include "party/requests.h"
#include "party/watch_party.h"
#include "playback/event_pump.h"
#include "playback/handlers.h"
#include "playback/open.h"
#include "playback/player_seams.h"
#include "playback/player_setup.h"
#include "player/player.h"
#include "rt/runtime.h"
#include "rt/task_registry.h"
#include "rt/timeout.h"
#include "support/player_window.h"
#include "support/real_player.h"
#include "support/shared_gpu.h"
#include "window/app_window.h"

namespace party::testing {

struct AppClient {
  std::unique_ptr<ui::AppWindow> window;
  std::unique_ptr<player::rt::Runtime> rt;
  std::unique_ptr<player::net::NetScope> net;
  std::shared_ptr<player::player::Player> player;
  std::unique_ptr<playback::PlayerSeams> seams;
  backend::BackendPtr b;
  playback::Wiring wiring;
  std::vector<player::rt::JoinHandle<void>> tasks;
  std::shared_ptr<WatchParty> party;

  // `base` is the service's address as the client reaches it
  // ("https://localhost:8443"); the user's password is its name.
  player::Status start(const std::string& base, const std::string& user, const std::string& device_id) {
    const auto& gpu = playback::testing::shared_gpu();
    auto made = playback::testing::window_on(gpu);
    if (!made.ok()) return player::Err(std::move(made).error());
    window = std::move(made).value();
    ui::AppWindow& w = *window;
    rt = std::make_unique<player::rt::Runtime>();
    net = std::make_unique<player::net::NetScope>(rt->executor());

    auto created = playback::testing::create_test_player(*rt, gpu);
    if (!created.ok()) return player::Err(std::move(created).error());
    std::shared_ptr<playback::AppPlayer> owner = std::move(created).value();
    player = std::shared_ptr<player::player::Player>(owner, &*owner->player);
    if (auto handed = playback::testing::hand_frames_to(w, *player); !handed.ok()) return handed;

    auth::AuthConfig ac;
    ac.base_url = base + "/realms/quellmont/protocol/openid-connect/";
    ac.save_state = [](const AppState&) { return player::ok_status(); };
    ApiClientConfig api;
    api.base_url = base + "/api/";
    api.save_state = [](const AppState&) { return player::ok_status(); };
    AppState loaded;
    loaded.device_id = device_id;
    auto built = backend::build_backend(
        {.player = player, .net = net->context(), .loaded = loaded, .auth_config = ac, .api_config = api});
    if (!built.ok()) return player::Err(std::move(built).error());
    b = built->backend;
    auto in = rt->block_on(b->auth_client->login(user, user));
    if (!in.ok()) return player::Err(player::Error("sign-in of " + user + ": " + in.error().debug()));
    tasks.push_back(rt->spawn(playback::player_event_pump(player->bus()->subscribe(), b, w.as_weak(), {})));
    auto started = startup::register_handlers(w, {.backend = b, .executor = rt->executor()});
    for (auto& t : started.tasks) tasks.push_back(std::move(t));
    seams = std::make_unique<playback::PlayerSeams>(player);
    wiring = playback::register_playback_handlers(
        w, b, rt->executor(), {.transport = seams.get(), .tracks = seams.get(), .sideload = seams.get(), .snapshot = {}});
    playback::open::register_open_handlers(w, b, rt->executor());
    party = watch_party_of(*b);
    if (!party) return player::Err(player::Error("no party handle"));
    return player::ok_status();
  }

  // Leaves the room, stops the player and every task; `before_release`
  // drops what else holds this runtime (another member's clients, already
  // stopped) before the client's own parts go, in the order start-up's
  // shutdown keeps.
  void stop(const std::function<void()>& before_release = {}) {
    using namespace std::chrono_literals;
    if (rt) {
      if (party && party->active()) rt->block_on(party->leave(true));
      if (player) (void)rt->block_on(player->stop());
      for (auto& t : tasks) {
        t.abort();
        (void)rt->block_on(player::rt::timeout(1s, t.join()));
      }
      tasks.clear();
      (void)player::rt::cancel_running_tasks(*rt, 2s);
    }
    if (before_release) before_release();
    if (window) {
      window->clear_handlers();
      window->party().clear_handlers();
    }
    wiring = {};
    party.reset();
    b.reset();
    seams.reset();
    player.reset();
    net.reset();
    rt.reset();
    window.reset();
  }
};

}  // namespace party::testing

// One whole client on a real window as start-up wires it (StartupApp),
// signed in against the local service, with its party handle. The party
// journeys use it for the app's user, in the test's process or in a client
// process of its own. Link app_app, player_test_support and
// app_playback_test_support.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "party/requests.h"
#include "party/watch_party.h"
#include "support/startup_app.h"

namespace party::testing {

struct AppClient : playback::testing::StartupApp {
  std::shared_ptr<WatchParty> party;

  // Signed in as `o.sign_in_as`, whose password is its name.
  player::Status start(const playback::testing::StartupOptions& o) {
    if (auto started = StartupApp::start(o); !started) return started;
    party = watch_party_of(*b);
    if (!party) return player::Err(player::Error("no party handle"));
    return player::ok_status();
  }

  // Leaves the room, then start-up's shutdown; `before_release` as there.
  void stop(const std::function<void()>& before_release = {}) {
    if (rt && party && party->active()) rt->block_on(party->leave(true));
    StartupApp::stop([&] {
      if (before_release) before_release();
      party.reset();
    });
  }
};

}  // namespace party::testing

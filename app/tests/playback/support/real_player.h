// The player as start-up makes it, set up to play the local service's
// generated media here: its HTTP client trusts the service's test CA, HEVC
// decodes in software (VA-API needs a GPU). Link app_playback,
// player_test_support and local_service_fixture.
#pragma once

#include <memory>
#include <utility>

#include "gpu/gpu.h"
#include "local_service.h"
#include "net/http_client.h"
#include "playback/player_setup.h"
#include "rt/runtime.h"
#include "support/player_window.h"
#include "support/software_hevc_decoder.h"
#include "window/app_window.h"

namespace playback::testing {

// create_player's player with the test CA and `decoder_threads` software
// HEVC decoder threads.
inline player::Result<std::unique_ptr<AppPlayer>> create_test_player(player::rt::Runtime& rt,
                                                                     const std::shared_ptr<gpu::SharedGpu>& gpu,
                                                                     int decoder_threads = 1) {
  auto created = create_player(rt, gpu);
  if (!created) return created;
  player::player::Player& p = *(*created)->player;
  p.slots().http =
      player::net::HttpClient::create((*created)->net->context(), {.ca_file = localsvc::LocalService::ca_file()});
  p.set_decoder_factory_override(
      [decoder_threads] { return std::make_unique<player::testing::SoftwareHevcDecoder>(decoder_threads); });
  return created;
}

// A window on the shared device showing the frames of a test player, as
// start-up pairs them: each test's or each member's own.
struct WindowedPlayer {
  std::unique_ptr<ui::AppWindow> window;
  std::shared_ptr<AppPlayer> owner;
  std::shared_ptr<player::player::Player> player;  // owner's player, keeping owner alive
};

inline player::Result<WindowedPlayer> windowed_test_player(player::rt::Runtime& rt,
                                                           const std::shared_ptr<gpu::SharedGpu>& gpu) {
  WindowedPlayer out;
  auto made = window_on(gpu);
  if (!made) return player::Err(std::move(made).error());
  out.window = std::move(made).value();
  auto created = create_test_player(rt, gpu);
  if (!created) return player::Err(std::move(created).error());
  out.owner = std::move(created).value();
  out.player = std::shared_ptr<player::player::Player>(out.owner, &*out.owner->player);
  if (auto handed = hand_frames_to(*out.window, *out.player); !handed) return player::Err(std::move(handed).error());
  return out;
}

}  // namespace playback::testing

// The application's one player: made at start-up on the shared GPU device,
// before the back end, and kept for the whole run.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "gpu/gpu.h"
#include "net/net_context.h"
#include "player/player.h"
#include "renderers/gpu_device.h"
#include "rt/runtime.h"
#include "utils/result.h"

namespace playback {

// The video renderer's view of the shared device: its queue, the same queue
// lock as the window's renderer, and a reference that keeps `gpu` alive.
player::renderers::GpuDevicePtr player_device(const std::shared_ptr<gpu::SharedGpu>& gpu);

// The player with its own network context (its media HTTP client). Release
// before the runtime and the window: the video renderer waits for its GPU
// work and the window may still hold ring images, which outlive it.
struct AppPlayer {
  std::unique_ptr<player::net::NetScope> net;
  std::optional<player::player::Player> player;

  AppPlayer() = default;
  AppPlayer(const AppPlayer&) = delete;
  AppPlayer& operator=(const AppPlayer&) = delete;
  ~AppPlayer();
};

inline constexpr uint32_t kInitialVideoWidth = 1280;
inline constexpr uint32_t kInitialVideoHeight = 720;

// The offscreen video renderer of 1280 x 720 on the shared device, the audio
// output (the silent sink when no device opens) and the player over both.
// Fails only when the renderer's GPU objects cannot be built.
player::Result<std::unique_ptr<AppPlayer>> create_player(player::rt::Runtime& rt,
                                                         const std::shared_ptr<gpu::SharedGpu>& gpu);

}  // namespace playback

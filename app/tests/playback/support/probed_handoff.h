// The application's frame hand-off (install_frame_ready_callback) with
// hooks for a bench's probes in front: the frame-ready callback can be set
// only once, so a bench that times the publish and the take installs this
// instead.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "playback/frame_handoff.h"
#include "playback/ui_present.h"
#include "player/player.h"
#include "window/app_window.h"

namespace playback::testing {

// `on_ready` runs at each publish on the player's thread, before the take
// is posted; `on_taken` on the UI thread once the window holds the frame
// (the current texture then: that frame or a newer one).
inline void install_probed_frame_handoff(player::player::Player& p, ui::WeakWindow window,
                                         std::function<void()> on_ready, std::function<void()> on_taken) {
  auto pending = std::make_shared<std::atomic<bool>>(false);
  p.set_frame_ready_callback([window = std::move(window), weak = p.downgrade(), pending, on_ready = std::move(on_ready),
                              on_taken = std::move(on_taken)] {
    hud::record_frame_ready(hud::UI_PRESENT, hud::mono_ns());
    on_ready();
    if (pending->exchange(true)) return;
    const bool posted = window.post([weak, pending, on_taken](ui::AppWindow& w) {
      pending->store(false);
      const std::optional<player::player::Player> player = weak.lock();
      if (!player) return;
      auto frame = import_video_texture(player->current_video_texture());
      if (!frame) return;
      w.set_video_frame(*frame);
      on_taken();
      if (w.player_loading() && !w.player_error()) w.set_player_loading(false);
    });
    if (!posted) pending->store(false);
  });
}

}  // namespace playback::testing

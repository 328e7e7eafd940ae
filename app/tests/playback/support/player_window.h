// The window on the shared device and the player's frames into it, as
// start-up sets them up. Link app_playback.
#pragma once

#include <memory>
#include <optional>
#include <utility>

#include <QQuickWindow>

#include "gpu/gpu.h"
#include "playback/frame_handoff.h"
#include "player/player.h"
#include "window/app_window.h"

namespace playback::testing {

// A new window rendering on `gpu`'s device; the device's refusal to take it
// is the error too.
inline player::Result<std::unique_ptr<ui::AppWindow>> window_on(const std::shared_ptr<gpu::SharedGpu>& gpu) {
  std::optional<player::Error> attach_error;
  auto made = ui::AppWindow::create({.prepare_window = [&](QQuickWindow& w) {
    if (auto a = gpu->attach_window(w); !a) attach_error = a.error();
  }});
  if (made && attach_error) return player::Err(std::move(*attach_error));
  return made;
}

// The player's frames handed to `window` and its rendering notified, as
// start-up installs both.
inline player::Status hand_frames_to(ui::AppWindow& window, player::player::Player& p) {
  install_frame_ready_callback(p, window.as_weak());
  return install_rendering_notifier(window);
}

}  // namespace playback::testing

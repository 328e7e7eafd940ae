// The newest video texture into the window: the player's frame-ready
// callback and the window's rendering notifier, both feeding the
// presentation gauge (ui_present.h).
//
// Both hold a weak handle of the window and a handle of the player, and do
// nothing once the window is gone. Window properties change only on the
// event-loop thread; the player's thread and Qt's render thread only touch
// atomics and post.
#pragma once

#include <memory>

#include "gpu_frame.h"
#include "player/player.h"
#include "utils/result.h"
#include "window/app_window.h"

namespace playback {

// The texture as a window picture sharing the GPU image (no copy); a fresh
// serial each call. Fails for no texture or one that is not a ring image.
player::Result<ui::GpuFrame> import_video_texture(const std::shared_ptr<player::player::VideoTexture>& texture);

// On each published frame (player thread): records the announcement and
// posts, at most one post pending, the event-loop step that sets
// `video_frame` to the current texture ("Image::try_from: {}" on failure)
// and takes down the loading overlay unless an error is shown.
void install_frame_ready_callback(player::player::Player& player, ui::WeakWindow window);

// Around every render of the window (render thread): the render-time and
// present cells of the gauge, with their warnings. It takes no frames and
// asks for no renders: the window draws when a new frame is handed over
// (the frame-ready callback) or the page itself changes, never just because
// a title plays. Fails when the window has no renderer to hook (the gauge
// then stays off; frames still arrive through the callback).
player::Status install_rendering_notifier(ui::AppWindow& window);

}  // namespace playback

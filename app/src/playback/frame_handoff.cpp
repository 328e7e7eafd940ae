// Logging facade first: Qt's headers must not see fmt's names half-defined.
#include "utils/log.h"

#include "playback/frame_handoff.h"

#include <atomic>

#include <QQuickWindow>

#include "playback/ui_present.h"
#include "renderers/video_offscreen.h"
#include "shell/logging.h"

namespace playback {
namespace {

constexpr const char* kTarget = "quellmont_desktop::playback";

// Counts imports across the process. fetch_add returns the old value, so the first picture gets
// serial 1 and none starts at 0.
std::atomic<uint64_t> g_serial{0};

// Sets `video_frame` from the player's current texture; false when it
// cannot be imported.
player::Status take_current_frame(ui::AppWindow& w, const player::player::Player& player) {
  // A failed import returns here before set_video_frame, so the window keeps the picture it
  // already has.
  QM_TRY(ui::GpuFrame frame, import_video_texture(player.current_video_texture()));
  w.set_video_frame(frame);
  return player::ok_status();
}

}  // namespace

player::Result<ui::GpuFrame> import_video_texture(const std::shared_ptr<player::player::VideoTexture>& texture) {
  if (!texture) return player::Err(player::Error("no video texture published"));
  // The cast shares ownership with `texture`, so the ring stays alive while the fields below are
  // filled from it.
  auto ring = std::dynamic_pointer_cast<player::renderers::RingTexture>(texture);
  if (!ring || !ring->image) return player::Err(player::Error("the video texture is not a GPU image of the shared device"));
  ui::GpuFrame f;
  f.image = reinterpret_cast<uint64_t>(ring->vk_image());
  f.size = QSize(static_cast<int>(ring->width()), static_cast<int>(ring->height()));
  // This points into the ring itself, so it is valid only while `keep` holds the ring. `ring` is
  // moved into `keep` last because the lines above still read it.
  f.window_frames = &ring->ui_frames;
  f.serial = g_serial.fetch_add(1) + 1;
  f.keep = std::move(ring);
  return f;
}

void install_frame_ready_callback(player::player::Player& player, ui::WeakWindow window) {
  auto pending = std::make_shared<std::atomic<bool>>(false);
  // Weak: the callback lives in the player's own slots.
  player.set_frame_ready_callback([window = std::move(window), weak = player.downgrade(), pending] {
    hud::record_frame_ready(hud::UI_PRESENT, hud::mono_ns());
    // exchange returns the former value: true means a step is already queued, so a burst of three
    // frames before the UI runs costs one post.
    if (pending->exchange(true)) return;  // the pending step takes the newest texture anyway
    const bool posted = window.post([weak, pending](ui::AppWindow& w) {
      // Cleared before the texture is read, so a frame published during this step posts another
      // step instead of being lost.
      pending->store(false);
      const std::optional<player::player::Player> player = weak.lock();
      if (!player) return;
      if (auto taken = take_current_frame(w, *player); !taken) {
        QM_ERROR(kTarget, "Image::try_from: {}", logging::detailed(taken.error()));
        return;
      }
      if (w.player_loading() && !w.player_error()) w.set_player_loading(false);
    });
    // No step will run to clear the flag, and left set it would stop later frames from posting.
    if (!posted) pending->store(false);
  });
}

player::Status install_rendering_notifier(ui::AppWindow& window) {
  QQuickWindow* qw = window.window();
  if (qw == nullptr) return player::Err(player::Error("the window has no scene graph"));
  // A direct connection runs the lambda on the thread that emits the signal, so the time is taken
  // at the render itself and not when an event loop gets to it.
  QObject::connect(
      qw, &QQuickWindow::beforeRendering, qw, [] { hud::record_render_start(hud::UI_PRESENT, hud::mono_ns()); },
      Qt::DirectConnection);
  QObject::connect(
      qw, &QQuickWindow::afterRendering, qw,
      [] {
        const hud::RenderEnd end = hud::record_render_end(hud::UI_PRESENT, hud::mono_ns());
        if (end.slow_render_ms) QM_WARN(kTarget, "[ui] slow render: {} ms", *end.slow_render_ms);
        if (end.present_gap_ms) QM_WARN(kTarget, "[ui] video present gap {} ms", *end.present_gap_ms);
      },
      Qt::DirectConnection);
  return player::ok_status();
}

}  // namespace playback

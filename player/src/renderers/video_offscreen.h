// The ring of three offscreen textures where the renderer draws video and
// from which the window shows the newest finished picture.
//
// The render path acquire()s the slot to draw, draws, and publish()es it,
// which runs the frame-ready callback. The window takes current_texture()
// whenever it renders. resize() (the renderer's command task) only records
// a size; the next acquire() rebuilds the ring.
//
// Locks: `pending_` before `ring_`; `published_` and `ring_` are never held
// with `on_ready_`; the callback runs with no lock held (it may call
// current_texture()). No GPU queue wait ever happens under a ring lock: the
// window's renderer holds the queue while it calls current_texture().
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>

#include "player/sinks.h"
#include "renderers/gpu_submit.h"
#include "renderers/vk_util.h"

namespace player::renderers {

inline constexpr VkFormat kOutputFormat = VK_FORMAT_R8G8B8A8_UNORM;

// One slot's texture: RGBA8 unorm, labelled "offscreen video", usable as
// colour attachment, sampled image and copy source. Between frames it is in
// SHADER_READ_ONLY_OPTIMAL, from its creation on (cleared to opaque black).
// Whoever samples it holds a reference until the GPU is done with it; the
// image is destroyed with the last reference.
struct RingTexture : player::VideoTexture {
  GpuImagePtr image;
  VkFramebuffer framebuffer = VK_NULL_HANDLE;
  // Frames of the window in flight that sample this texture; while non-zero
  // and the window uses its own queue, acquire() skips the slot.
  std::atomic<uint32_t> ui_frames{0};

  RingTexture() = default;
  RingTexture(const RingTexture&) = delete;
  ~RingTexture() override;
  uint32_t width() const override { return image->width; }
  uint32_t height() const override { return image->height; }
  VkImage vk_image() const { return image->image; }
};
using RingTexturePtr = std::shared_ptr<RingTexture>;

class OffscreenTarget : public player::OffscreenTarget {
 public:
  struct Slot {
    RingTexturePtr texture;  // the view to draw into is texture->image->view
    size_t index;
    uint32_t width;  // the ring's size as requested
    uint32_t height;
  };

  // Three slots of (max(width, 1), max(height, 1)), cleared black before this
  // returns. `render_pass` is the renderer's video pass (framebuffers).
  static Result<std::shared_ptr<OffscreenTarget>> create(std::shared_ptr<GpuSubmitter> submitter,
                                                         VkRenderPass render_pass, uint32_t width, uint32_t height);

  // Records a size change for the next acquire(); zero dimensions are
  // ignored, and a request back to the ring's size cancels a pending one.
  void resize(uint32_t width, uint32_t height);
  // The slot to draw into (rebuilding the ring first when a size is
  // pending). Does not advance. nullopt when the rebuild failed, or when the
  // window uses its own queue and every slot is in its frames (drop the
  // frame).
  std::optional<Slot> acquire();
  // The slot holds a finished frame: it becomes current_texture(), the next
  // acquire() moves on (unless `advance` is false), and the frame-ready
  // callback runs. The slot's own texture is published even when the ring
  // was rebuilt since it was acquired.
  void publish(const Slot& slot, bool advance = true);
  // Moves the next acquire() past `slot` without publishing it, for a
  // renderer that publishes only once the frame has reached the queue.
  // Ignored when the ring was rebuilt since the slot was acquired.
  void advance(const Slot& slot);
  // The newest published texture, or slot 0 before any publish. Any thread.
  RingTexturePtr current_ring_texture() const;
  std::shared_ptr<player::VideoTexture> current_texture() override { return current_ring_texture(); }
  // Replaces the callback run after each publish.
  void set_on_ready(OnReady callback) override;

  uint32_t width() const;
  uint32_t height() const;

 private:
  OffscreenTarget(std::shared_ptr<GpuSubmitter> submitter, VkRenderPass render_pass)
      : submitter_(std::move(submitter)), render_pass_(render_pass) {}
  // Three new cleared textures; `wait` blocks until the clear completed.
  Result<std::array<RingTexturePtr, 3>> make_slots(uint32_t width, uint32_t height, bool wait);

  struct Ring {
    std::array<RingTexturePtr, 3> textures;
    uint32_t width = 0;
    uint32_t height = 0;
    std::atomic<size_t> next{0};
  };
  struct Pending {
    bool requested = false;
    uint32_t width = 0;
    uint32_t height = 0;
  };

  std::shared_ptr<GpuSubmitter> submitter_;
  VkRenderPass render_pass_;
  mutable std::shared_mutex ring_m_;
  Ring ring_;  // ring_m_ (next: atomic, reset under the write lock)
  mutable std::shared_mutex published_m_;
  RingTexturePtr published_;  // published_m_
  std::mutex on_ready_m_;
  std::shared_ptr<std::function<void()>> on_ready_;  // on_ready_m_
  std::mutex pending_m_;
  Pending pending_;  // pending_m_
};

}  // namespace player::renderers

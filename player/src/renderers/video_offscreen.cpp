/*
 * Keeps three textures in rotation so that drawing and display can overlap. A drawing pass takes a
 * slot, and publishing stores that slot's texture separately from the ring, so a rebuild cannot
 * take the shown picture away. Size changes are parked under their own lock and applied by the
 * next acquire, which swaps all three textures at once. Shared ownership keeps replaced textures
 * alive for whoever still holds them.
 */
#include "renderers/video_offscreen.h"

#include <algorithm>

#include "utils/log.h"

namespace player::renderers {
namespace {
constexpr std::string_view kTarget = "player::renderers::video";
}

RingTexture::~RingTexture() {
  // The framebuffer refers to the image's view, so it goes first; the image member is released
  // only after this body. `image` is null when its creation failed.
  if (image && framebuffer != VK_NULL_HANDLE) vkDestroyFramebuffer(image->dev->device, framebuffer, nullptr);
}

// On failure the slots built so far are freed with `out`, and the current ring is untouched,
// because nothing is stored in the target here.
Result<std::array<RingTexturePtr, 3>> OffscreenTarget::make_slots(uint32_t width, uint32_t height, bool wait) {
  const uint32_t w = std::max<uint32_t>(width, 1);
  const uint32_t h = std::max<uint32_t>(height, 1);
  const auto& dev = submitter_->device();
  std::array<RingTexturePtr, 3> out;
  for (auto& t : out) {
    t = std::make_shared<RingTexture>();
    QM_TRY(t->image, create_image(dev, kOutputFormat, w, h,
                                  VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT | VK_IMAGE_USAGE_SAMPLED_BIT |
                                      VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT,
                                  "offscreen video"));
    VkFramebufferCreateInfo fci{VK_STRUCTURE_TYPE_FRAMEBUFFER_CREATE_INFO};
    fci.renderPass = render_pass_;
    fci.attachmentCount = 1;
    fci.pAttachments = &t->image->view;
    fci.width = w;
    fci.height = h;
    fci.layers = 1;
    if (VkResult r = vkCreateFramebuffer(dev->device, &fci, nullptr, &t->framebuffer); r != VK_SUCCESS) {
      // Vulkan leaves the handle undefined on failure; the reset keeps the destructor from
      // destroying it.
      t->framebuffer = VK_NULL_HANDLE;
      return Err(vk_error("vkCreateFramebuffer", r));
    }
  }
  // Fresh images are undefined, yet the window may show slot 0 before any
  // publish: clear them to opaque black and leave them shader-readable.
  QM_TRY(CommandSlot * slot, submitter_->begin());
  const VkClearColorValue black{{0.0f, 0.0f, 0.0f, 1.0f}};
  const VkImageSubresourceRange range{VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
  for (auto& t : out) {
    image_barrier(slot->cmd, t->image->image, VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL,
                  VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT, 0, VK_PIPELINE_STAGE_TRANSFER_BIT,
                  VK_ACCESS_TRANSFER_WRITE_BIT);
    vkCmdClearColorImage(slot->cmd, t->image->image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, &black, 1, &range);
    // The destination stages cover both next uses, sampling by the window and drawing by the
    // renderer, so either one waits for the clear.
    image_barrier(slot->cmd, t->image->image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL,
                  VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL, VK_PIPELINE_STAGE_TRANSFER_BIT,
                  VK_ACCESS_TRANSFER_WRITE_BIT,
                  VK_PIPELINE_STAGE_FRAGMENT_SHADER_BIT | VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT,
                  VK_ACCESS_SHADER_READ_BIT | VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT);
  }
  // The capture holds a reference to all three textures while the clear is pending, even if the
  // caller drops them meanwhile.
  submitter_->submit(slot, nullptr, [keep = out]() mutable noexcept { keep = {}; });
  if (wait) submitter_->wait_idle();
  return out;
}

Result<std::shared_ptr<OffscreenTarget>> OffscreenTarget::create(std::shared_ptr<GpuSubmitter> submitter,
                                                                 VkRenderPass render_pass, uint32_t width,
                                                                 uint32_t height) {
  std::shared_ptr<OffscreenTarget> t(new OffscreenTarget(std::move(submitter), render_pass));
  // Waits for the clear, since the window may sample slot 0 as soon as the target is returned.
  QM_TRY(t->ring_.textures, t->make_slots(width, height, true));
  t->ring_.width = width;
  t->ring_.height = height;
  return t;
}

void OffscreenTarget::resize(uint32_t width, uint32_t height) {
  if (width == 0 || height == 0) return;
  std::lock_guard p(pending_m_);
  std::shared_lock r(ring_m_);
  // The latest call wins. With a 1280x720 ring, a request for 1920x1080 followed by one for
  // 1280x720 leaves `requested` false and no rebuild happens.
  pending_ = Pending{width != ring_.width || height != ring_.height, width, height};
}

std::optional<OffscreenTarget::Slot> OffscreenTarget::acquire() {
  {
    std::lock_guard p(pending_m_);
    if (pending_.requested) {
      // Cleared before the attempt, so a failed rebuild costs one frame and later calls go on with
      // the old ring until resize() asks again.
      pending_.requested = false;
      // Made and cleared before the write lock: the clear is only queued.
      auto made = make_slots(pending_.width, pending_.height, false);
      if (!made) {
        QM_ERROR(kTarget, "[offscreen] ring rebuild {}x{} failed: {}", pending_.width, pending_.height,
                 made.error().full());
        return std::nullopt;
      }
      std::unique_lock r(ring_m_);
      ring_.textures = std::move(*made);
      ring_.width = pending_.width;
      ring_.height = pending_.height;
      // The new textures have no readers yet, so the rotation restarts at slot 0.
      ring_.next.store(0);
    }
  }
  std::shared_lock r(ring_m_);
  const size_t next = ring_.next.load() % 3;
  size_t slot = next;
  if (!submitter_->device()->shares_queue) {
    // The window samples on its own queue: never draw into a slot its
    // frames in flight still read.
    size_t i = 0;
    for (; i < 3; ++i) {
      // Starts at the preferred slot and wraps: with next = 2 the order is 2, 0, 1.
      slot = (next + i) % 3;
      if (ring_.textures[slot]->ui_frames.load() == 0) break;
    }
    if (i == 3) return std::nullopt;
  }
  // The slot carries its own texture reference, so it stays valid if the ring is rebuilt while the
  // caller draws.
  return Slot{ring_.textures[slot], slot, ring_.width, ring_.height};
}

void OffscreenTarget::advance(const Slot& slot) {
  std::shared_lock r(ring_m_);
  // Compares the texture as well as the index: after a rebuild the same index names a different
  // texture, and a stale slot must not move the new ring's cursor.
  if (ring_.textures.at(slot.index) == slot.texture) ring_.next.store((slot.index + 1) % 3);
}

void OffscreenTarget::publish(const Slot& slot, bool advance_next) {
  {
    std::unique_lock w(published_m_);
    // Stored before the callback runs, so a callback that asks for the current texture gets this
    // frame or a newer one.
    published_ = slot.texture;
  }
  if (advance_next) advance(slot);
  std::shared_ptr<std::function<void()>> cb;
  {
    std::lock_guard l(on_ready_m_);
    // Copying the pointer keeps the function alive through the call even if set_on_ready()
    // replaces it at that moment.
    cb = on_ready_;
  }
  if (cb && *cb) (*cb)();
}

RingTexturePtr OffscreenTarget::current_ring_texture() const {
  {
    std::shared_lock p(published_m_);
    // After a resize this still returns the last published texture, at its old size, until a frame
    // of the new ring is published.
    if (published_) return published_;
  }
  std::shared_lock r(ring_m_);
  return ring_.textures[0];
}

void OffscreenTarget::set_on_ready(OnReady callback) {
  auto cb = std::make_shared<std::function<void()>>(std::move(callback));
  std::lock_guard l(on_ready_m_);
  on_ready_ = std::move(cb);
}

uint32_t OffscreenTarget::width() const {
  std::shared_lock r(ring_m_);
  return ring_.width;
}

uint32_t OffscreenTarget::height() const {
  std::shared_lock r(ring_m_);
  return ring_.height;
}

}  // namespace player::renderers

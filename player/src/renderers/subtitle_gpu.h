// The GPU half of the subtitle overlay: a textured quad for plain bitmaps
// and CPU-composited ASS frames, a triangle list over an 8-bit mask atlas for
// ASS frames in atlas form. Copies cannot be recorded inside a render pass,
// so a frame is two calls on the renderer's thread: prepare() before the
// pass (geometry to the overlay state, the shown bitmap, staging copies and
// barriers), draw_into() inside it after the video quad. Nothing here
// submits; what a frame uses stays alive in its Prepared until the caller
// drops it after the frame's fence.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include <vulkan/vulkan_core.h>

#include "renderers/subtitle/cue_parent.h"
#include "renderers/subtitle/overlay.h"
#include "renderers/vk_util.h"

namespace player::renderers {

class SubtitleGpu {
 public:
  // Pipelines for `render_pass` (one colour attachment of the output format).
  static Result<std::unique_ptr<SubtitleGpu>> create(GpuDevicePtr dev, VkRenderPass render_pass);
  ~SubtitleGpu();
  SubtitleGpu(const SubtitleGpu&) = delete;
  SubtitleGpu& operator=(const SubtitleGpu&) = delete;

  // One frame's draw, with everything it references.
  struct Prepared {
    enum class Kind : uint8_t { Cue, Mask } kind = Kind::Cue;
    std::array<float, 8> quad{};
    VkDescriptorSet set = VK_NULL_HANDLE;
    uint32_t vertex_count = 6;
    std::shared_ptr<void> keep;  // images, buffers, sets, bitmap
    VkBuffer vertices = VK_NULL_HANDLE;
  };
  // Before the render pass. Nothing to draw: nullopt.
  std::optional<Prepared> prepare(VkCommandBuffer cmd, subtitle::SubtitleOverlay& overlay,
                                  const subtitle::CueParent& parent);
  // Inside the render pass, after the video quad.
  void draw_into(VkCommandBuffer cmd, const Prepared& p);

  // Counters for tests.
  uint64_t uploads() const { return uploads_.load(); }
  uint64_t textures_made() const { return textures_made_.load(); }
  uint32_t cue_texture_width() const;

 private:
  struct Tex;
  struct Set;
  SubtitleGpu() = default;
  std::optional<Prepared> prepare_cue(VkCommandBuffer cmd, const subtitle::BitmapPtr& b);
  std::optional<Prepared> prepare_mask(VkCommandBuffer cmd, const subtitle::BitmapPtr& b);
  Result<std::shared_ptr<Set>> make_set(VkImageView view);

  GpuDevicePtr dev_;
  VkDescriptorSetLayout set_layout_ = VK_NULL_HANDLE;
  VkPipelineLayout layout_ = VK_NULL_HANDLE;
  VkShaderModule modules_[4] = {};
  VkPipeline cue_pipeline_ = VK_NULL_HANDLE;
  VkPipeline mask_pipeline_ = VK_NULL_HANDLE;
  VkSampler sampler_ = VK_NULL_HANDLE;
  VkDescriptorPool pool_ = VK_NULL_HANDLE;
  std::shared_ptr<std::mutex> pool_m_ = std::make_shared<std::mutex>();

  std::mutex cue_m_;
  std::shared_ptr<Tex> cue_;  // cue_m_
  std::mutex masks_m_;
  std::shared_ptr<Tex> masks_;  // masks_m_
  std::atomic<uint64_t> uploads_{0}, textures_made_{0};
  std::atomic<bool> oversize_logged_{false};
};

}  // namespace player::renderers

// Upload of decoded CPU frames (the software decoder's output) into plane
// textures the video pipelines sample like imported hardware frames:
// yuv420p / nv12 into R8 + RG8, yuv420p10le / p010le into R16 + RG16 with
// the 10-bit codes in the high bits (as P010 keeps them).
#pragma once

#include <memory>
#include <mutex>
#include <vector>

#include "renderers/vk_util.h"

extern "C" {
struct AVFrame;
}

namespace player::renderers {

// One frame's upload: a host-visible staging buffer and the two plane
// images, reused across frames of the same size and depth.
struct UploadSet {
  GpuBufferPtr staging;
  GpuImagePtr luma;    // R8 or R16, the frame's full size
  GpuImagePtr chroma;  // RG8 or RG16, ceil(w / 2) x ceil(h / 2)
  VkDeviceSize chroma_offset = 0;
  bool ten_bit = false;
};
using UploadSetPtr = std::shared_ptr<UploadSet>;

class UploadPool {
 public:
  explicit UploadPool(GpuDevicePtr dev);

  // Checks the frame (format, size within 1..max_texture_2d, before any
  // allocation), takes a set of matching size from the pool or makes one,
  // and copies the pixels into its staging buffer. The set goes back to the
  // pool when the last reference is dropped (after the GPU used it).
  // Errors: "unsupported CPU frame format {name}", "CPU frame size {w}x{h}
  // is outside 1..{max}".
  Result<UploadSetPtr> upload(const AVFrame& frame);

 private:
  struct State {
    std::mutex m;
    std::vector<std::unique_ptr<UploadSet>> idle;  // m
  };
  GpuDevicePtr dev_;
  std::shared_ptr<State> state_;
};

// Records the copies from staging into both plane images, leaving them
// SHADER_READ_ONLY_OPTIMAL for the fragment and compute stages.
void record_upload(VkCommandBuffer cmd, const UploadSet& set);

}  // namespace player::renderers

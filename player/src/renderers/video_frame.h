// A decoded VA-API frame as a GPU texture, without a copy: the surface is
// exported as DMA-BUF and imported into Vulkan as a two-plane NV12 or P010
// image. Lives until the GPU has finished the work that samples it.
#pragma once

#include <memory>

#include "renderers/video_vaapi.h"

extern "C" {
struct AVFrame;
}

namespace player::renderers {

enum class Backend { Noop, Vulkan, Metal, Dx12, Gl, BrowserWebGpu };

class VideoFrame {
 public:
  // `decoded` is an FFmpeg VA-API frame (its hardware frames context and
  // device context present). Errors: "vaSyncSurface failed: VAStatus {}",
  // "vaExportSurfaceHandle failed: VAStatus {}", "VAAPI exported surface
  // with unsupported fourcc [..]", and those of the Vulkan import. Every
  // export descriptor is closed or owned by Vulkan when this returns.
  static Result<std::unique_ptr<VideoFrame>> create(GpuDevicePtr dev, Backend backend, const AVFrame& decoded);
  // Frees the imported memory (Vulkan backend) and destroys the image.
  ~VideoFrame();
  VideoFrame(const VideoFrame&) = delete;
  VideoFrame& operator=(const VideoFrame&) = delete;

  VkImage image() const { return image_.image; }
  const ImportFormat& format() const { return image_.format; }
  uint32_t width() const { return width_; }    // the decoded picture's
  uint32_t height() const { return height_; }

 private:
  VideoFrame() = default;
  GpuDevicePtr dev_;
  Backend backend_ = Backend::Vulkan;
  video_vaapi::ImportedImage image_;
  uint32_t width_ = 0;
  uint32_t height_ = 0;
};

// The export of a VA surface into `out` (zeroed first), as libva fills it.
Status export_va_surface(void* va_display, unsigned surface, PrimeSurface& out);

}  // namespace player::renderers

/*
 * Hands a decoded VA-API picture to Vulkan through shared memory instead of copying pixels.
 * Creation first waits for the decoder and exports the surface as DMA-BUF descriptors, then checks
 * the pixel format, and last imports those descriptors as an image. The export struct owns the
 * descriptors in between, so each early return leaves cleanup to it. The resulting object owns the
 * image and keeps the device alive until its destructor has run.
 */
#include "renderers/video_frame.h"

#include <cstdint>

#include <va/va.h>
#include <va/va_drmcommon.h>

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/hwcontext.h>
#include <libavutil/hwcontext_vaapi.h>
}

namespace player::renderers {

Status export_va_surface(void* va_display, unsigned surface, PrimeSurface& out) {
  auto* display = static_cast<VADisplay>(va_display);
  // Export does not wait for decoding by itself, so without this sync the GPU could sample a
  // half-written picture.
  if (VAStatus st = vaSyncSurface(display, surface); st != VA_STATUS_SUCCESS) {
    return Err(Error::format("vaSyncSurface failed: VAStatus {}", st));
  }
  VADRMPRIMESurfaceDescriptor d{};
  // Composed layers ask for one layer holding both planes, rather than a separate layer for luma
  // and chroma.
  VAStatus st = vaExportSurfaceHandle(display, surface, VA_SURFACE_ATTRIB_MEM_TYPE_DRM_PRIME_2,
                                      VA_EXPORT_SURFACE_READ_ONLY | VA_EXPORT_SURFACE_COMPOSED_LAYERS, &d);
  if (st != VA_STATUS_SUCCESS) return Err(Error::format("vaExportSurfaceHandle failed: VAStatus {}", st));
  out.fourcc = d.fourcc;
  out.width = d.width;
  out.height = d.height;
  // Take every descriptor libva gave, even beyond the counts we accept.
  out.num_objects = std::min<uint32_t>(d.num_objects, 4);
  for (uint32_t i = 0; i < out.num_objects; ++i) {
    out.objects[i] = {d.objects[i].fd, d.objects[i].size, d.objects[i].drm_format_modifier};
  }
  out.num_layers = std::min<uint32_t>(d.num_layers, 4);
  for (uint32_t i = 0; i < out.num_layers; ++i) {
    auto& l = out.layers[i];
    l.drm_format = d.layers[i].drm_format;
    l.num_planes = std::min<uint32_t>(d.layers[i].num_planes, 4);
    for (uint32_t p = 0; p < l.num_planes; ++p) {
      // An index into `objects`, since several planes may share one descriptor at different
      // offsets.
      l.object_index[p] = d.layers[i].object_index[p];
      l.offset[p] = d.layers[i].offset[p];
      l.pitch[p] = d.layers[i].pitch[p];
    }
  }
  return ok_status();
}

Result<std::unique_ptr<VideoFrame>> VideoFrame::create(GpuDevicePtr dev, Backend backend, const AVFrame& decoded) {
  if (decoded.format != AV_PIX_FMT_VAAPI || decoded.hw_frames_ctx == nullptr) {
    return Err(Error("not a VA-API frame"));
  }
  auto* frames = reinterpret_cast<AVHWFramesContext*>(decoded.hw_frames_ctx->data);
  auto* va = static_cast<AVVAAPIDeviceContext*>(frames->device_ctx->hwctx);
  // FFmpeg stores the surface id itself in data[3], cast to a pointer; it must not be
  // dereferenced.
  const auto surface = static_cast<VASurfaceID>(reinterpret_cast<uintptr_t>(decoded.data[3]));
  PrimeSurface export_desc;  // closes what Vulkan did not take, on every path
  QM_TRY_STATUS(export_va_surface(va->display, surface, export_desc));
  if (export_desc.fourcc != make_fourcc('N', 'V', '1', '2') && export_desc.fourcc != make_fourcc('P', '0', '1', '0')) {
    return Err(Error::format("VAAPI exported surface with unsupported fourcc {}", fourcc_text(export_desc.fourcc)));
  }
  QM_TRY(auto image, video_vaapi::create_vk_image_from_dma_fd(*dev, export_desc));
  std::unique_ptr<VideoFrame> f(new VideoFrame());
  f->dev_ = std::move(dev);
  f->backend_ = backend;
  f->image_ = image;
  // The size comes from the decoded picture because the surface may be padded, for example 1088
  // rows for a 1080-row video.
  f->width_ = static_cast<uint32_t>(decoded.width);
  f->height_ = static_cast<uint32_t>(decoded.height);
  return f;
}

VideoFrame::~VideoFrame() {
  // Without a device no image was ever stored, so there is nothing to destroy.
  if (!dev_) return;
  vkDestroyImage(dev_->device, image_.image, nullptr);
  if (backend_ == Backend::Vulkan && image_.memory != VK_NULL_HANDLE) {
    vkFreeMemory(dev_->device, image_.memory, nullptr);
  }
}

}  // namespace player::renderers

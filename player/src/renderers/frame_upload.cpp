/*
 * Copies decoded CPU frames into staging buffers and records the commands that move them into luma
 * and chroma images. upload checks the frame, takes an idle set of the same size and depth or
 * creates one, and copy_planes writes both planes into its mapped buffer; record_upload then adds
 * the copies to a command buffer. The pool's lock guards only the idle list, so pixels are copied
 * without it. A set must stay referenced until the GPU has finished, because a released one can be
 * overwritten by the next upload.
 */
#include "renderers/frame_upload.h"

#include <cstring>

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/pixdesc.h>
}

namespace player::renderers {
namespace {

enum class Layout { Planar8, SemiPlanar8, Planar10, SemiPlanar16 };

std::optional<Layout> layout_of(int format) {
  switch (format) {
    case AV_PIX_FMT_YUV420P: return Layout::Planar8;
    case AV_PIX_FMT_NV12: return Layout::SemiPlanar8;
    case AV_PIX_FMT_YUV420P10LE: return Layout::Planar10;
    case AV_PIX_FMT_P010LE: return Layout::SemiPlanar16;
    default: return std::nullopt;
  }
}

// Adding 15 and clearing the low four bits rounds up: 15 becomes 16, 16 stays 16 and 17 becomes
// 32.
constexpr VkDeviceSize align16(VkDeviceSize v) { return (v + 15) & ~VkDeviceSize{15}; }

void copy_planes(const AVFrame& f, Layout layout, uint8_t* dst, VkDeviceSize chroma_offset) {
  const int w = f.width;
  const int h = f.height;
  // Rounded up, so an odd last column or row keeps its chroma: a width of 5 gives 3.
  const int cw = (w + 1) / 2;
  const int ch = (h + 1) / 2;
  const bool sixteen = layout == Layout::Planar10 || layout == Layout::SemiPlanar16;
  const size_t px = sixteen ? 2 : 1;
  // Luma.
  for (int y = 0; y < h; ++y) {
    // FFmpeg's linesize can exceed the row's bytes and can be negative, hence the signed offset;
    // rows in staging are packed without gaps.
    const uint8_t* src = f.data[0] + static_cast<ptrdiff_t>(y) * f.linesize[0];
    uint8_t* out = dst + static_cast<size_t>(y) * w * px;
    if (layout == Layout::Planar10) {
      const auto* s = reinterpret_cast<const uint16_t*>(src);
      auto* o = reinterpret_cast<uint16_t*>(out);
      // Moves the 10-bit code to the top of the word, where P010 already has it: 1023 becomes
      // 65472.
      for (int x = 0; x < w; ++x) o[x] = static_cast<uint16_t>(s[x] << 6);
    } else {
      std::memcpy(out, src, w * px);
    }
  }
  // Chroma, interleaved Cb Cr.
  uint8_t* cdst = dst + chroma_offset;
  for (int y = 0; y < ch; ++y) {
    uint8_t* out = cdst + static_cast<size_t>(y) * cw * 2 * px;
    switch (layout) {
      case Layout::SemiPlanar8:
      case Layout::SemiPlanar16:
        std::memcpy(out, f.data[1] + static_cast<ptrdiff_t>(y) * f.linesize[1], cw * 2 * px);
        break;
      case Layout::Planar8: {
        const uint8_t* u = f.data[1] + static_cast<ptrdiff_t>(y) * f.linesize[1];
        const uint8_t* v = f.data[2] + static_cast<ptrdiff_t>(y) * f.linesize[2];
        for (int x = 0; x < cw; ++x) {
          out[2 * x] = u[x];
          out[2 * x + 1] = v[x];
        }
        break;
      }
      case Layout::Planar10: {
        const auto* u = reinterpret_cast<const uint16_t*>(f.data[1] + static_cast<ptrdiff_t>(y) * f.linesize[1]);
        const auto* v = reinterpret_cast<const uint16_t*>(f.data[2] + static_cast<ptrdiff_t>(y) * f.linesize[2]);
        auto* o = reinterpret_cast<uint16_t*>(out);
        for (int x = 0; x < cw; ++x) {
          o[2 * x] = static_cast<uint16_t>(u[x] << 6);
          o[2 * x + 1] = static_cast<uint16_t>(v[x] << 6);
        }
        break;
      }
    }
  }
}

}  // namespace

UploadPool::UploadPool(GpuDevicePtr dev) : dev_(std::move(dev)), state_(std::make_shared<State>()) {}

Result<UploadSetPtr> UploadPool::upload(const AVFrame& frame) {
  const auto layout = layout_of(frame.format);
  if (!layout) {
    // The name is null for a format number FFmpeg does not know, so the number is printed instead.
    const char* name = av_get_pix_fmt_name(static_cast<AVPixelFormat>(frame.format));
    return Err(Error::format("unsupported CPU frame format {}", name ? name : std::to_string(frame.format)));
  }
  const uint32_t max = dev_->max_texture_2d;
  if (frame.width <= 0 || frame.height <= 0 || static_cast<uint32_t>(frame.width) > max ||
      static_cast<uint32_t>(frame.height) > max) {
    return Err(Error::format("CPU frame size {}x{} is outside 1..{}", frame.width, frame.height, max));
  }
  const auto w = static_cast<uint32_t>(frame.width);
  const auto h = static_cast<uint32_t>(frame.height);
  const bool ten = *layout == Layout::Planar10 || *layout == Layout::SemiPlanar16;
  const size_t px = ten ? 2 : 1;
  // A 5x3 8-bit frame has 15 luma bytes, so chroma starts at 16; its 3x2 pairs add 12 bytes, for a
  // total of 28. The rounding also keeps the offset a multiple of the texel size, as Vulkan asks
  // of a buffer copy.
  const VkDeviceSize chroma_offset = align16(VkDeviceSize{w} * h * px);
  const VkDeviceSize total = chroma_offset + VkDeviceSize{(w + 1) / 2} * ((h + 1) / 2) * 2 * px;

  std::unique_ptr<UploadSet> set;
  {
    std::lock_guard lock(state_->m);
    for (auto it = state_->idle.begin(); it != state_->idle.end(); ++it) {
      // Size and depth alone fix the buffer layout, so an NV12 frame can reuse a set made for
      // YUV420P.
      if ((*it)->ten_bit == ten && (*it)->luma->width == w && (*it)->luma->height == h) {
        set = std::move(*it);
        state_->idle.erase(it);
        break;
      }
    }
  }
  if (!set) {
    set = std::make_unique<UploadSet>();
    set->ten_bit = ten;
    set->chroma_offset = chroma_offset;
    QM_TRY(set->staging, create_buffer(dev_, total, VK_BUFFER_USAGE_TRANSFER_SRC_BIT, true, "video upload"));
    const VkImageUsageFlags usage = VK_IMAGE_USAGE_TRANSFER_DST_BIT | VK_IMAGE_USAGE_SAMPLED_BIT;
    QM_TRY(set->luma, create_image(dev_, ten ? VK_FORMAT_R16_UNORM : VK_FORMAT_R8_UNORM, w, h, usage, "video luma"));
    QM_TRY(set->chroma, create_image(dev_, ten ? VK_FORMAT_R16G16_UNORM : VK_FORMAT_R8G8_UNORM, (w + 1) / 2,
                                     (h + 1) / 2, usage, "video chroma"));
  }
  copy_planes(frame, *layout, static_cast<uint8_t*>(set->staging->mapped), set->chroma_offset);
  // Back to the pool when released; a few idle sets are kept.
  std::weak_ptr<State> weak = state_;
  // The weak reference lets sets outlive the pool; they are then simply destroyed. owned is
  // declared before the lock, so a set that finds four idle ones is freed after the lock is
  // released.
  return UploadSetPtr(set.release(), [weak](UploadSet* s) {
    std::unique_ptr<UploadSet> owned(s);
    if (auto st = weak.lock()) {
      std::lock_guard lock(st->m);
      if (st->idle.size() < 4) st->idle.push_back(std::move(owned));
    }
  });
}

void record_upload(VkCommandBuffer cmd, const UploadSet& set) {
  const VkPipelineStageFlags readers = VK_PIPELINE_STAGE_FRAGMENT_SHADER_BIT | VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT;
  // The copy covers the whole image, so its old contents may be discarded by starting from
  // UNDEFINED.
  for (const GpuImage* img : {set.luma.get(), set.chroma.get()}) {
    // The previous use of a pooled image was sampling: write after read.
    image_barrier(cmd, img->image, VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, readers, 0,
                  VK_PIPELINE_STAGE_TRANSFER_BIT, VK_ACCESS_TRANSFER_WRITE_BIT);
    // Row length and image height stay 0, which means tightly packed rows, as copy_planes wrote
    // them.
    VkBufferImageCopy region{};
    region.bufferOffset = img == set.luma.get() ? 0 : set.chroma_offset;
    region.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
    region.imageExtent = {img->width, img->height, 1};
    vkCmdCopyBufferToImage(cmd, set.staging->buffer, img->image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1, &region);
    image_barrier(cmd, img->image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL,
                  VK_PIPELINE_STAGE_TRANSFER_BIT, VK_ACCESS_TRANSFER_WRITE_BIT, readers, VK_ACCESS_SHADER_READ_BIT);
  }
}

}  // namespace player::renderers

// Import of an exported VA surface (DMA-BUF) as a two-plane Vulkan image.
#pragma once

#include <utility>

#include "renderers/gpu_device.h"
#include "renderers/prime_surface.h"

namespace player::renderers::video_vaapi {

struct ImportedImage {
  VkImage image = VK_NULL_HANDLE;
  VkDeviceMemory memory = VK_NULL_HANDLE;
  ImportFormat format;
};

// Checks the export (check_export), then creates the image, imports the
// object's descriptor as its memory and binds it. On success Vulkan owns
// the descriptor and it is set to -1 in `surface`; on failure nothing stays
// allocated and the descriptors remain the surface's to close.
// "device lacks DMA-BUF import" comes before any Vulkan call when the device
// was created without VK_KHR_external_memory_fd and
// VK_EXT_external_memory_dma_buf.
Result<ImportedImage> create_vk_image_from_dma_fd(const GpuDevice& dev, PrimeSurface& surface);

// Whether the driver can import `format` with DRM format `modifier` as a
// sampled, transfer-source image with these three view formats.
bool modifier_importable(const GpuDevice& dev, VkFormat format, uint64_t modifier, const VkFormat (&formats)[3]);

}  // namespace player::renderers::video_vaapi

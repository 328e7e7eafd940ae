// Small Vulkan helpers of the video renderer: result texts, object labels,
// memory-type choice, and owning wrappers for buffers and images.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <vulkan/vulkan_core.h>

#include "renderers/gpu_device.h"
#include "utils/result.h"

namespace player::renderers {

// "VK_ERROR_OUT_OF_DEVICE_MEMORY", or "VkResult -3" for codes not named.
std::string vk_text(VkResult r);
// "{call}: {vk_text}".
Error vk_error(std::string_view call, VkResult r);

// Names a Vulkan object for debuggers and validation messages; a no-op when
// the instance has no debug-utils extension.
void set_label(const GpuDevice& dev, VkObjectType type, uint64_t handle, const std::string& label);

// The lowest memory-type index allowed by `type_bits` whose flags include
// `flags`.
std::optional<uint32_t> find_memory_type(VkPhysicalDevice physical, uint32_t type_bits, VkMemoryPropertyFlags flags);

// A buffer with its own memory. Host-visible buffers stay mapped.
struct GpuBuffer {
  GpuDevicePtr dev;
  VkBuffer buffer = VK_NULL_HANDLE;
  VkDeviceMemory memory = VK_NULL_HANDLE;
  VkDeviceSize size = 0;
  void* mapped = nullptr;
  std::string label;

  GpuBuffer() = default;
  GpuBuffer(const GpuBuffer&) = delete;
  GpuBuffer& operator=(const GpuBuffer&) = delete;
  ~GpuBuffer();
};
using GpuBufferPtr = std::shared_ptr<GpuBuffer>;

// `host_visible` maps the memory (host-coherent); else device-local.
Result<GpuBufferPtr> create_buffer(const GpuDevicePtr& dev, VkDeviceSize size, VkBufferUsageFlags usage,
                                   bool host_visible, const std::string& label);

// A 2D single-plane image with its memory and a view of the whole image.
struct GpuImage {
  GpuDevicePtr dev;
  VkImage image = VK_NULL_HANDLE;
  VkDeviceMemory memory = VK_NULL_HANDLE;
  VkImageView view = VK_NULL_HANDLE;
  VkFormat format = VK_FORMAT_UNDEFINED;
  uint32_t width = 0;
  uint32_t height = 0;
  std::string label;

  GpuImage() = default;
  GpuImage(const GpuImage&) = delete;
  GpuImage& operator=(const GpuImage&) = delete;
  ~GpuImage();
};
using GpuImagePtr = std::shared_ptr<GpuImage>;

Result<GpuImagePtr> create_image(const GpuDevicePtr& dev, VkFormat format, uint32_t width, uint32_t height,
                                 VkImageUsageFlags usage, const std::string& label);

// A pipeline barrier on a whole single-plane colour image.
void image_barrier(VkCommandBuffer cmd, VkImage image, VkImageLayout from, VkImageLayout to,
                   VkPipelineStageFlags src_stage, VkAccessFlags src_access, VkPipelineStageFlags dst_stage,
                   VkAccessFlags dst_access);

}  // namespace player::renderers

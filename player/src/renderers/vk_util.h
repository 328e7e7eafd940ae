// Small Vulkan helpers of the video and subtitle renderers: result texts,
// object labels, memory-type choice, owning wrappers for buffers and images,
// and the shader, sampler and pipeline steps both renderers build with.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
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

// A labelled shader module from SPIR-V words (`bytes` long). The caller
// destroys it.
Result<VkShaderModule> create_shader_module(const GpuDevice& dev, const uint32_t* words, size_t bytes,
                                            const std::string& label);

// A labelled sampler: linear filtering, clamped to the edge, no anisotropy.
Result<VkSampler> create_linear_sampler(const GpuDevice& dev, const std::string& label);

// What tells the renderers' graphics pipelines apart. Every one draws
// triangle lists, fills without culling, samples once and takes its
// viewport and scissor as dynamic state, into subpass 0 of `render_pass`.
struct GraphicsPipelineDesc {
  VkPipelineLayout layout = VK_NULL_HANDLE;
  VkRenderPass render_pass = VK_NULL_HANDLE;
  VkShaderModule vertex = VK_NULL_HANDLE;
  VkShaderModule fragment = VK_NULL_HANDLE;
  // One vertex buffer binding of this stride; 0 = the vertex shader makes
  // its own vertices (no vertex input).
  uint32_t vertex_stride = 0;
  std::span<const VkVertexInputAttributeDescription> attributes;
  // Premultiplied source over the target; false replaces the target.
  bool blend_over = false;
};
Result<VkPipeline> create_graphics_pipeline(const GpuDevice& dev, const GraphicsPipelineDesc& desc,
                                            const std::string& label);

}  // namespace player::renderers

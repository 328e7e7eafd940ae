/*
 * Wraps the raw Vulkan calls for creating buffers, images, shader modules, samplers and pipelines,
 * and turns failed results into readable errors. Ownership comes in two forms. Buffers and images
 * are shared objects that keep the device and release in their destructors whatever was made so
 * far, so their create functions can return at any failing step. Shader modules, samplers and
 * pipelines come back as bare handles, which the caller must destroy.
 */
#include "renderers/vk_util.h"

#include <algorithm>

#include <fmt/format.h>

namespace player::renderers {

bool GpuDevice::has_extension(const char* name) const {
  return std::find(extensions.begin(), extensions.end(), name) != extensions.end();
}

// Codes without a case keep their number, so they can still be looked up: VK_SUBOPTIMAL_KHR gives
// "VkResult 1000001003".
std::string vk_text(VkResult r) {
  switch (r) {
    case VK_SUCCESS: return "VK_SUCCESS";
    case VK_NOT_READY: return "VK_NOT_READY";
    case VK_TIMEOUT: return "VK_TIMEOUT";
    case VK_ERROR_OUT_OF_HOST_MEMORY: return "VK_ERROR_OUT_OF_HOST_MEMORY";
    case VK_ERROR_OUT_OF_DEVICE_MEMORY: return "VK_ERROR_OUT_OF_DEVICE_MEMORY";
    case VK_ERROR_INITIALIZATION_FAILED: return "VK_ERROR_INITIALIZATION_FAILED";
    case VK_ERROR_DEVICE_LOST: return "VK_ERROR_DEVICE_LOST";
    case VK_ERROR_MEMORY_MAP_FAILED: return "VK_ERROR_MEMORY_MAP_FAILED";
    case VK_ERROR_FEATURE_NOT_PRESENT: return "VK_ERROR_FEATURE_NOT_PRESENT";
    case VK_ERROR_FORMAT_NOT_SUPPORTED: return "VK_ERROR_FORMAT_NOT_SUPPORTED";
    case VK_ERROR_INVALID_EXTERNAL_HANDLE: return "VK_ERROR_INVALID_EXTERNAL_HANDLE";
    case VK_ERROR_UNKNOWN: return "VK_ERROR_UNKNOWN";
    default: return fmt::format("VkResult {}", static_cast<int>(r));
  }
}

// Gives texts such as "vkCreateImage: VK_ERROR_DEVICE_LOST", so the failing call can be told from
// the message alone.
Error vk_error(std::string_view call, VkResult r) { return Error::format("{}: {}", call, vk_text(r)); }

// Labels are a debugging aid and cannot make a creation fail. The lookup gives null when the
// instance lacks the debug-utils extension, and the naming is then skipped, as it is for a null
// handle or an empty label. The result of the naming call is ignored.
void set_label(const GpuDevice& dev, VkObjectType type, uint64_t handle, const std::string& label) {
  const auto set_name = reinterpret_cast<PFN_vkSetDebugUtilsObjectNameEXT>(
      vkGetInstanceProcAddr(dev.instance, "vkSetDebugUtilsObjectNameEXT"));
  if (set_name == nullptr || handle == 0 || label.empty()) return;
  VkDebugUtilsObjectNameInfoEXT info{VK_STRUCTURE_TYPE_DEBUG_UTILS_OBJECT_NAME_INFO_EXT};
  info.objectType = type;
  info.objectHandle = handle;
  info.pObjectName = label.c_str();
  set_name(dev.device, &info);
}

// Bit i of type_bits allows memory type i, so 0b1010 leaves types 1 and 3 to be tested. The first
// type having all of `flags` wins; extra properties do not matter. With flags 0 the first allowed
// type is taken, which the callers below use as their fallback.
std::optional<uint32_t> find_memory_type(VkPhysicalDevice physical, uint32_t type_bits, VkMemoryPropertyFlags flags) {
  VkPhysicalDeviceMemoryProperties props{};
  vkGetPhysicalDeviceMemoryProperties(physical, &props);
  for (uint32_t i = 0; i < props.memoryTypeCount; ++i) {
    if ((type_bits & (1u << i)) != 0 && (props.memoryTypes[i].propertyFlags & flags) == flags) return i;
  }
  return std::nullopt;
}

// Handles partly built buffers too, since each handle is tested by itself. The buffer goes before
// the memory bound to it, and freeing the memory also ends a mapping. No GPU work may still be
// using the buffer when the last reference goes.
GpuBuffer::~GpuBuffer() {
  if (!dev) return;
  if (buffer != VK_NULL_HANDLE) vkDestroyBuffer(dev->device, buffer, nullptr);
  if (memory != VK_NULL_HANDLE) vkFreeMemory(dev->device, memory, nullptr);
}

Result<GpuBufferPtr> create_buffer(const GpuDevicePtr& dev, VkDeviceSize size, VkBufferUsageFlags usage,
                                   bool host_visible, const std::string& label) {
  auto b = std::make_shared<GpuBuffer>();
  // Set before any Vulkan call, because the destructor does nothing without a device and an early
  // return below relies on it to clean up.
  b->dev = dev;
  b->size = size;
  b->label = label;
  VkBufferCreateInfo ci{VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO};
  ci.size = size;
  ci.usage = usage;
  ci.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
  if (VkResult r = vkCreateBuffer(dev->device, &ci, nullptr, &b->buffer); r != VK_SUCCESS) {
    // The handle is forced to null after a failed call, so the destructor does not destroy
    // something that was never created.
    b->buffer = VK_NULL_HANDLE;
    return Err(vk_error("vkCreateBuffer", r));
  }
  set_label(*dev, VK_OBJECT_TYPE_BUFFER, reinterpret_cast<uint64_t>(b->buffer), label);
  VkMemoryRequirements req{};
  vkGetBufferMemoryRequirements(dev->device, b->buffer, &req);
  // Host-visible buffers also ask for coherent memory, so writes through the mapping need no
  // explicit flush.
  const VkMemoryPropertyFlags flags = host_visible
                                          ? VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT
                                          : VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT;
  auto type = find_memory_type(dev->physical, req.memoryTypeBits, flags);
  // Only a buffer the CPU does not map may fall back to any allowed type. A host-visible one must
  // fail instead, as vkMapMemory needs host-visible memory.
  if (!type && !host_visible) type = find_memory_type(dev->physical, req.memoryTypeBits, 0);
  if (!type) return Err(Error(fmt::format("no memory type for buffer \"{}\"", label)));
  VkMemoryAllocateInfo ai{VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO};
  // The size comes from the driver's requirements, which can be larger than the requested size
  // because of alignment.
  ai.allocationSize = req.size;
  ai.memoryTypeIndex = *type;
  if (VkResult r = vkAllocateMemory(dev->device, &ai, nullptr, &b->memory); r != VK_SUCCESS) {
    b->memory = VK_NULL_HANDLE;
    return Err(vk_error("vkAllocateMemory", r));
  }
  if (VkResult r = vkBindBufferMemory(dev->device, b->buffer, b->memory, 0); r != VK_SUCCESS) {
    return Err(vk_error("vkBindBufferMemory", r));
  }
  // The whole buffer is mapped once and stays mapped until it is destroyed, so users write through
  // `mapped` without mapping again.
  if (host_visible) {
    if (VkResult r = vkMapMemory(dev->device, b->memory, 0, VK_WHOLE_SIZE, 0, &b->mapped); r != VK_SUCCESS) {
      return Err(vk_error("vkMapMemory", r));
    }
  }
  return b;
}

// Released in reverse order of dependence: the view refers to the image, and the image is bound to
// the memory. Any of them may be null after a creation that stopped halfway.
GpuImage::~GpuImage() {
  if (!dev) return;
  if (view != VK_NULL_HANDLE) vkDestroyImageView(dev->device, view, nullptr);
  if (image != VK_NULL_HANDLE) vkDestroyImage(dev->device, image, nullptr);
  if (memory != VK_NULL_HANDLE) vkFreeMemory(dev->device, memory, nullptr);
}

// Makes a single-level, single-layer 2D image with its own memory and a color view. Its contents
// and layout start undefined, so it needs a transition, for example with image_barrier(), before
// the GPU uses it.
Result<GpuImagePtr> create_image(const GpuDevicePtr& dev, VkFormat format, uint32_t width, uint32_t height,
                                 VkImageUsageFlags usage, const std::string& label) {
  auto img = std::make_shared<GpuImage>();
  img->dev = dev;
  img->format = format;
  img->width = width;
  img->height = height;
  img->label = label;
  VkImageCreateInfo ci{VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO};
  ci.imageType = VK_IMAGE_TYPE_2D;
  ci.format = format;
  ci.extent = {width, height, 1};
  ci.mipLevels = 1;
  ci.arrayLayers = 1;
  ci.samples = VK_SAMPLE_COUNT_1_BIT;
  ci.tiling = VK_IMAGE_TILING_OPTIMAL;
  ci.usage = usage;
  ci.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
  ci.initialLayout = VK_IMAGE_LAYOUT_UNDEFINED;
  if (VkResult r = vkCreateImage(dev->device, &ci, nullptr, &img->image); r != VK_SUCCESS) {
    img->image = VK_NULL_HANDLE;
    return Err(vk_error("vkCreateImage", r));
  }
  set_label(*dev, VK_OBJECT_TYPE_IMAGE, reinterpret_cast<uint64_t>(img->image), label);
  VkMemoryRequirements req{};
  vkGetImageMemoryRequirements(dev->device, img->image, &req);
  auto type = find_memory_type(dev->physical, req.memoryTypeBits, VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT);
  // Device-local memory is preferred but not required. Nothing here maps the image, so any type
  // that it allows will do.
  if (!type) type = find_memory_type(dev->physical, req.memoryTypeBits, 0);
  if (!type) return Err(Error(fmt::format("no memory type for image \"{}\"", label)));
  VkMemoryAllocateInfo ai{VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO};
  ai.allocationSize = req.size;
  ai.memoryTypeIndex = *type;
  if (VkResult r = vkAllocateMemory(dev->device, &ai, nullptr, &img->memory); r != VK_SUCCESS) {
    img->memory = VK_NULL_HANDLE;
    return Err(vk_error("vkAllocateMemory", r));
  }
  if (VkResult r = vkBindImageMemory(dev->device, img->image, img->memory, 0); r != VK_SUCCESS) {
    return Err(vk_error("vkBindImageMemory", r));
  }
  // The view comes last because the image must have its memory bound before a view of it may be
  // created.
  VkImageViewCreateInfo vi{VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO};
  vi.image = img->image;
  vi.viewType = VK_IMAGE_VIEW_TYPE_2D;
  vi.format = format;
  vi.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
  if (VkResult r = vkCreateImageView(dev->device, &vi, nullptr, &img->view); r != VK_SUCCESS) {
    img->view = VK_NULL_HANDLE;
    return Err(vk_error("vkCreateImageView", r));
  }
  return img;
}

// Records a layout change together with the dependency between earlier and later work. The source
// stage and access must cover the last writes, and the destination ones the next use, or the GPU
// may read stale or half-written pixels. Passing VK_IMAGE_LAYOUT_UNDEFINED as `from` allows the
// driver to discard the old contents.
void image_barrier(VkCommandBuffer cmd, VkImage image, VkImageLayout from, VkImageLayout to,
                   VkPipelineStageFlags src_stage, VkAccessFlags src_access, VkPipelineStageFlags dst_stage,
                   VkAccessFlags dst_access) {
  VkImageMemoryBarrier b{VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER};
  b.srcAccessMask = src_access;
  b.dstAccessMask = dst_access;
  b.oldLayout = from;
  b.newLayout = to;
  // Both families are ignored, so ownership does not move between queue families.
  b.srcQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
  b.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
  b.image = image;
  // Covers one mip level and one layer of the color aspect, which is all that create_image()
  // makes.
  b.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
  vkCmdPipelineBarrier(cmd, src_stage, dst_stage, 0, 0, nullptr, 0, nullptr, 1, &b);
}

namespace {

// Depending on the platform, these Vulkan handles are pointers or 64-bit integers.
// reinterpret_cast accepts both, so callers need no separate cases.
template <typename H>
uint64_t handle_of(H h) {
  return reinterpret_cast<uint64_t>(h);
}

}  // namespace

// `bytes` is the length in bytes although `words` points to 32-bit words: 100 words need 400. It
// must be a multiple of 4. The words are needed only during the call.
Result<VkShaderModule> create_shader_module(const GpuDevice& dev, const uint32_t* words, size_t bytes,
                                            const std::string& label) {
  VkShaderModuleCreateInfo ci{VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO};
  ci.codeSize = bytes;
  ci.pCode = words;
  VkShaderModule m = VK_NULL_HANDLE;
  if (VkResult res = vkCreateShaderModule(dev.device, &ci, nullptr, &m); res != VK_SUCCESS) {
    return Err(vk_error("vkCreateShaderModule", res));
  }
  set_label(dev, VK_OBJECT_TYPE_SHADER_MODULE, handle_of(m), label);
  return m;
}

// Linear filtering blends neighboring texels when a picture is scaled, and clamping stops the
// blend at a border from picking up the opposite edge. The wide LOD range has no effect on images
// from create_image(), which have only level 0.
Result<VkSampler> create_linear_sampler(const GpuDevice& dev, const std::string& label) {
  VkSamplerCreateInfo ci{VK_STRUCTURE_TYPE_SAMPLER_CREATE_INFO};
  ci.magFilter = VK_FILTER_LINEAR;
  ci.minFilter = VK_FILTER_LINEAR;
  ci.mipmapMode = VK_SAMPLER_MIPMAP_MODE_NEAREST;
  ci.addressModeU = VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE;
  ci.addressModeV = VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE;
  ci.addressModeW = VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE;
  ci.minLod = 0.0f;
  ci.maxLod = 32.0f;
  ci.anisotropyEnable = VK_FALSE;
  ci.maxAnisotropy = 1.0f;
  ci.compareEnable = VK_FALSE;
  VkSampler s = VK_NULL_HANDLE;
  if (VkResult res = vkCreateSampler(dev.device, &ci, nullptr, &s); res != VK_SUCCESS) {
    return Err(vk_error("vkCreateSampler", res));
  }
  set_label(dev, VK_OBJECT_TYPE_SAMPLER, handle_of(s), label);
  return s;
}

// The create info only points at the state structs, so they all have to stay in scope until
// vkCreateGraphicsPipelines returns. The render pass must fit what is fixed here: one color
// attachment, one sample and no depth state, used in subpass 0.
Result<VkPipeline> create_graphics_pipeline(const GpuDevice& dev, const GraphicsPipelineDesc& desc,
                                            const std::string& label) {
  VkPipelineShaderStageCreateInfo stages[2]{};
  stages[0] = {VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO, nullptr, 0, VK_SHADER_STAGE_VERTEX_BIT,
               desc.vertex, "main", nullptr};
  stages[1] = {VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO, nullptr, 0, VK_SHADER_STAGE_FRAGMENT_BIT,
               desc.fragment, "main", nullptr};
  VkVertexInputBindingDescription binding{0, desc.vertex_stride, VK_VERTEX_INPUT_RATE_VERTEX};
  VkPipelineVertexInputStateCreateInfo vi{VK_STRUCTURE_TYPE_PIPELINE_VERTEX_INPUT_STATE_CREATE_INFO};
  // A stride of 0 means there is no vertex buffer: both counts stay 0 and the vertex shader has to
  // produce the positions itself.
  if (desc.vertex_stride > 0) {
    vi.vertexBindingDescriptionCount = 1;
    vi.pVertexBindingDescriptions = &binding;
    vi.vertexAttributeDescriptionCount = static_cast<uint32_t>(desc.attributes.size());
    vi.pVertexAttributeDescriptions = desc.attributes.data();
  }
  VkPipelineInputAssemblyStateCreateInfo ia{VK_STRUCTURE_TYPE_PIPELINE_INPUT_ASSEMBLY_STATE_CREATE_INFO};
  ia.topology = VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST;
  VkPipelineViewportStateCreateInfo vp{VK_STRUCTURE_TYPE_PIPELINE_VIEWPORT_STATE_CREATE_INFO};
  vp.viewportCount = 1;
  vp.scissorCount = 1;
  VkPipelineRasterizationStateCreateInfo rs{VK_STRUCTURE_TYPE_PIPELINE_RASTERIZATION_STATE_CREATE_INFO};
  rs.depthClampEnable = VK_FALSE;  // depth clipping on
  rs.polygonMode = VK_POLYGON_MODE_FILL;
  // Without culling, the winding of the triangles does not decide whether they are drawn.
  rs.cullMode = VK_CULL_MODE_NONE;
  rs.frontFace = VK_FRONT_FACE_COUNTER_CLOCKWISE;
  rs.lineWidth = 1.0f;
  VkPipelineMultisampleStateCreateInfo ms{VK_STRUCTURE_TYPE_PIPELINE_MULTISAMPLE_STATE_CREATE_INFO};
  ms.rasterizationSamples = VK_SAMPLE_COUNT_1_BIT;
  // Over: one, one minus source alpha; replace: one, zero (blending off).
  const VkBlendFactor dst = desc.blend_over ? VK_BLEND_FACTOR_ONE_MINUS_SRC_ALPHA : VK_BLEND_FACTOR_ZERO;
  // A source factor of one expects color already multiplied by its alpha. Color 0.3 with alpha 0.5
  // over 0.8 gives 0.3 + 0.8 * 0.5 = 0.7; multiplying by alpha again would darken the edges of
  // overlays.
  VkPipelineColorBlendAttachmentState blend{};
  blend.blendEnable = desc.blend_over ? VK_TRUE : VK_FALSE;
  blend.srcColorBlendFactor = VK_BLEND_FACTOR_ONE;
  blend.dstColorBlendFactor = dst;
  blend.colorBlendOp = VK_BLEND_OP_ADD;
  blend.srcAlphaBlendFactor = VK_BLEND_FACTOR_ONE;
  blend.dstAlphaBlendFactor = dst;
  blend.alphaBlendOp = VK_BLEND_OP_ADD;
  blend.colorWriteMask =
      VK_COLOR_COMPONENT_R_BIT | VK_COLOR_COMPONENT_G_BIT | VK_COLOR_COMPONENT_B_BIT | VK_COLOR_COMPONENT_A_BIT;
  VkPipelineColorBlendStateCreateInfo cb{VK_STRUCTURE_TYPE_PIPELINE_COLOR_BLEND_STATE_CREATE_INFO};
  cb.attachmentCount = 1;
  cb.pAttachments = &blend;
  // Viewport and scissor are counted above but have no values, so each command buffer must set
  // both before drawing. In return, one pipeline serves targets of different sizes.
  const VkDynamicState dyn[2] = {VK_DYNAMIC_STATE_VIEWPORT, VK_DYNAMIC_STATE_SCISSOR};
  VkPipelineDynamicStateCreateInfo ds{VK_STRUCTURE_TYPE_PIPELINE_DYNAMIC_STATE_CREATE_INFO};
  ds.dynamicStateCount = 2;
  ds.pDynamicStates = dyn;
  VkGraphicsPipelineCreateInfo ci{VK_STRUCTURE_TYPE_GRAPHICS_PIPELINE_CREATE_INFO};
  ci.stageCount = 2;
  ci.pStages = stages;
  ci.pVertexInputState = &vi;
  ci.pInputAssemblyState = &ia;
  ci.pViewportState = &vp;
  ci.pRasterizationState = &rs;
  ci.pMultisampleState = &ms;
  ci.pColorBlendState = &cb;
  ci.pDynamicState = &ds;
  ci.layout = desc.layout;
  ci.renderPass = desc.render_pass;
  VkPipeline p = VK_NULL_HANDLE;
  // No pipeline cache is passed, so repeated calls gain nothing from one another here. Create
  // pipelines ahead of time rather than for each frame.
  if (VkResult res = vkCreateGraphicsPipelines(dev.device, VK_NULL_HANDLE, 1, &ci, nullptr, &p); res != VK_SUCCESS) {
    return Err(vk_error("vkCreateGraphicsPipelines", res));
  }
  set_label(dev, VK_OBJECT_TYPE_PIPELINE, handle_of(p), label);
  return p;
}

}  // namespace player::renderers

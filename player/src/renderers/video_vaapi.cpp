/*
 * Turns an exported video surface into a Vulkan image that uses the same DMA-BUF memory, so no
 * pixels are copied. The plan from check_export supplies the formats, plane layouts and
 * descriptor, and a driver query helps to choose between explicit-modifier and optimal tiling. The
 * image is created first, because its memory requirements limit which memory type the import may
 * use; allocation and binding follow. The allocation is the turning point for ownership: until it
 * succeeds the surface holds the descriptor, afterwards the Vulkan memory does.
 */
#include "renderers/video_vaapi.h"

#include "renderers/vk_util.h"

namespace player::renderers::video_vaapi {

// The query is one chain: image info, then the external handle type, the modifier and the view
// formats. VK_SUCCESS only says that the combination exists, so the importable bit must be set as
// well; either one missing gives false.
bool modifier_importable(const GpuDevice& dev, VkFormat format, uint64_t modifier, const VkFormat (&formats)[3]) {
  VkImageFormatListCreateInfo list{VK_STRUCTURE_TYPE_IMAGE_FORMAT_LIST_CREATE_INFO};
  list.viewFormatCount = 3;
  list.pViewFormats = formats;
  VkPhysicalDeviceImageDrmFormatModifierInfoEXT mod{
      VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_IMAGE_DRM_FORMAT_MODIFIER_INFO_EXT};
  mod.drmFormatModifier = modifier;
  mod.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
  mod.pNext = &list;
  VkPhysicalDeviceExternalImageFormatInfo ext{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_EXTERNAL_IMAGE_FORMAT_INFO};
  ext.handleType = VK_EXTERNAL_MEMORY_HANDLE_TYPE_DMA_BUF_BIT_EXT;
  ext.pNext = &mod;
  VkPhysicalDeviceImageFormatInfo2 info{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_IMAGE_FORMAT_INFO_2};
  info.format = format;
  info.type = VK_IMAGE_TYPE_2D;
  info.tiling = VK_IMAGE_TILING_DRM_FORMAT_MODIFIER_EXT;
  // Usage, flags and view formats must match those of the image built in
  // create_vk_image_from_dma_fd(), since the answer holds only for the combination asked about.
  // Change both together.
  info.usage = VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_SAMPLED_BIT;
  info.flags = VK_IMAGE_CREATE_MUTABLE_FORMAT_BIT;
  info.pNext = &ext;
  VkExternalImageFormatProperties ext_props{VK_STRUCTURE_TYPE_EXTERNAL_IMAGE_FORMAT_PROPERTIES};
  VkImageFormatProperties2 props{VK_STRUCTURE_TYPE_IMAGE_FORMAT_PROPERTIES_2};
  props.pNext = &ext_props;
  if (vkGetPhysicalDeviceImageFormatProperties2(dev.physical, &info, &props) != VK_SUCCESS) return false;
  return (ext_props.externalMemoryProperties.externalMemoryFeatures & VK_EXTERNAL_MEMORY_FEATURE_IMPORTABLE_BIT) != 0;
}

Result<ImportedImage> create_vk_image_from_dma_fd(const GpuDevice& dev, PrimeSurface& surface) {
  if (dev.device == VK_NULL_HANDLE) return Err(Error("device is not a Vulkan backend"));
  if (!dev.has_extension("VK_KHR_external_memory_fd") || !dev.has_extension("VK_EXT_external_memory_dma_buf")) {
    return Err(Error("device lacks DMA-BUF import"));
  }
  QM_TRY(ImportPlan plan, check_export(surface));
  // The image has one two-plane format, while each plane can be viewed through its own format.
  // That is why the image is mutable and this list names all three.
  const VkFormat formats[3] = {plan.format.image, plan.format.plane0, plan.format.plane1};
  // The order of the tests matters: the driver is asked about the modifier only when the plan has
  // a valid one and the device has the modifier extension.
  const bool explicit_mod =
      plan.modifier != kDrmFormatModInvalid && dev.has_extension("VK_EXT_image_drm_format_modifier") &&
      use_explicit_modifier(plan.modifier, true, modifier_importable(dev, plan.format.image, plan.modifier, formats));

  VkExternalMemoryImageCreateInfo ext{VK_STRUCTURE_TYPE_EXTERNAL_MEMORY_IMAGE_CREATE_INFO};
  ext.handleTypes = VK_EXTERNAL_MEMORY_HANDLE_TYPE_DMA_BUF_BIT_EXT;
  VkImageFormatListCreateInfo list{VK_STRUCTURE_TYPE_IMAGE_FORMAT_LIST_CREATE_INFO};
  list.viewFormatCount = 3;
  list.pViewFormats = formats;
  VkImageDrmFormatModifierExplicitCreateInfoEXT mod{
      VK_STRUCTURE_TYPE_IMAGE_DRM_FORMAT_MODIFIER_EXPLICIT_CREATE_INFO_EXT};
  mod.drmFormatModifier = plan.modifier;
  mod.drmFormatModifierPlaneCount = 2;
  mod.pPlaneLayouts = plan.planes.data();
  VkImageCreateInfo ci{VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO};
  ci.imageType = VK_IMAGE_TYPE_2D;
  ci.format = plan.format.image;
  ci.extent = {surface.width, surface.height, 1};
  ci.mipLevels = 1;
  ci.arrayLayers = 1;
  ci.samples = VK_SAMPLE_COUNT_1_BIT;
  ci.usage = VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_SAMPLED_BIT;
  ci.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
  ci.initialLayout = VK_IMAGE_LAYOUT_UNDEFINED;
  ci.pNext = &ext;
  // With an explicit modifier the chain becomes ci, ext, list, mod, and the plane layouts travel
  // in mod. Otherwise ext stands alone and list and mod are not passed. All of these are locals
  // that must outlive vkCreateImage.
  if (explicit_mod) {
    ci.tiling = VK_IMAGE_TILING_DRM_FORMAT_MODIFIER_EXT;
    ci.flags = VK_IMAGE_CREATE_MUTABLE_FORMAT_BIT;
    ext.pNext = &list;
    list.pNext = &mod;
  } else {
    ci.tiling = VK_IMAGE_TILING_OPTIMAL;
    ci.flags = VK_IMAGE_CREATE_MUTABLE_FORMAT_BIT | VK_IMAGE_CREATE_ALIAS_BIT;
  }
  ImportedImage out;
  out.format = plan.format;
  if (VkResult r = vkCreateImage(dev.device, &ci, nullptr, &out.image); r != VK_SUCCESS) {
    return Err(vk_error("vkCreateImage", r));
  }
  // Captures `out` by reference and so sees the memory handle as it is when called: null before
  // the allocation, set after it. It may be used only once the image exists.
  const auto fail = [&](std::string_view call, VkResult r) {
    if (out.memory != VK_NULL_HANDLE) vkFreeMemory(dev.device, out.memory, nullptr);
    vkDestroyImage(dev.device, out.image, nullptr);
    return Err(vk_error(call, r));
  };
  VkMemoryRequirements req{};
  vkGetImageMemoryRequirements(dev.device, out.image, &req);
  // An extension function has to be looked up through the device. A null result is turned into
  // VK_ERROR_EXTENSION_NOT_PRESENT, so both cases share one failure path.
  auto get_fd_props =
      reinterpret_cast<PFN_vkGetMemoryFdPropertiesKHR>(vkGetDeviceProcAddr(dev.device, "vkGetMemoryFdPropertiesKHR"));
  VkMemoryFdPropertiesKHR fd_props{VK_STRUCTURE_TYPE_MEMORY_FD_PROPERTIES_KHR};
  VkResult r = get_fd_props ? get_fd_props(dev.device, VK_EXTERNAL_MEMORY_HANDLE_TYPE_DMA_BUF_BIT_EXT, plan.fd, &fd_props)
                            : VK_ERROR_EXTENSION_NOT_PRESENT;
  if (r != VK_SUCCESS) return fail("vkGetMemoryFdPropertiesKHR", r);
  // The type must suit both the image and the descriptor. With image bits 0b0111 and descriptor
  // bits 0b0110, types 1 and 2 remain, and the lower one that is DEVICE_LOCAL is taken.
  const auto type = find_memory_type(dev.physical, req.memoryTypeBits & fd_props.memoryTypeBits,
                                     VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT);
  if (!type) {
    vkDestroyImage(dev.device, out.image, nullptr);
    return Err(Error("Failed to get DEVICE_LOCAL memory index"));
  }
  VkImportMemoryFdInfoKHR import{VK_STRUCTURE_TYPE_IMPORT_MEMORY_FD_INFO_KHR};
  import.handleType = VK_EXTERNAL_MEMORY_HANDLE_TYPE_DMA_BUF_BIT_EXT;
  import.fd = plan.fd;
  VkMemoryAllocateInfo ai{VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO};
  ai.allocationSize = req.size;
  ai.memoryTypeIndex = *type;
  ai.pNext = &import;
  if (r = vkAllocateMemory(dev.device, &ai, nullptr, &out.memory); r != VK_SUCCESS) {
    // Nulled so that fail() does not free a handle that was never allocated. A failed import
    // leaves the descriptor with the surface.
    out.memory = VK_NULL_HANDLE;
    return fail("vkAllocateMemory", r);
  }
  // Vulkan owns the descriptor now.
  surface.objects[plan.object].fd = -1;
  // Several objects may hold the same descriptor number. Clearing each of them keeps the surface
  // from closing a descriptor that Vulkan now owns.
  for (auto& o : surface.objects) {
    if (o.fd == plan.fd) o.fd = -1;
  }
  // A bind failure comes after the handover: the descriptors stay at -1, and freeing the memory in
  // fail() gives up the import.
  if (r = vkBindImageMemory(dev.device, out.image, out.memory, 0); r != VK_SUCCESS) return fail("vkBindImageMemory", r);
  return out;
}

}  // namespace player::renderers::video_vaapi

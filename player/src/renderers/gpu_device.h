// The Vulkan device the player draws with, as the application hands it over.
//
// The application creates the instance, device and queue once and shares
// them with its window renderer; the player only borrows them. `owner` keeps
// the application's device object alive for as long as any player object
// holds this description. Every Vulkan object the player makes on `device`
// is destroyed before the last reference to this description goes.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <vulkan/vulkan_core.h>

namespace player::renderers {

struct GpuDevice {
  VkInstance instance = VK_NULL_HANDLE;
  VkPhysicalDevice physical = VK_NULL_HANDLE;
  VkDevice device = VK_NULL_HANDLE;
  VkQueue queue = VK_NULL_HANDLE;  // the player's queue
  uint32_t queue_family = 0;
  uint32_t api_version = VK_API_VERSION_1_1;
  uint32_t max_texture_2d = 4096;

  // Vulkan needs external synchronisation of a queue: every vkQueueSubmit on
  // `queue` is made holding this mutex, and only around that call (the
  // window's renderer may hold it for a whole frame).
  std::shared_ptr<std::mutex> queue_mutex = std::make_shared<std::mutex>();
  // The window's renderer submits on `queue` too. When false it uses another
  // queue and a frame is published only after its fence.
  bool shares_queue = true;

  // Device extensions enabled at creation (the import path needs
  // VK_KHR_external_memory_fd, VK_EXT_external_memory_dma_buf and optionally
  // VK_EXT_image_drm_format_modifier).
  std::vector<std::string> extensions;
  bool has_extension(const char* name) const;

  // Keeps the application's device alive; may be empty in tests.
  std::shared_ptr<void> owner;

  std::unique_lock<std::mutex> lock_queue() const { return std::unique_lock(*queue_mutex); }
};

using GpuDevicePtr = std::shared_ptr<const GpuDevice>;

}  // namespace player::renderers

// The one GPU device of the process, shared by the window's renderer (Qt
// Quick) and the player's video renderer and subtitle overlay.
//
// SharedGpu creates the Vulkan instance, picks the physical device, creates
// the logical device and its queue(s) before any window exists; Qt Quick is
// then told to render with exactly these objects (attach_window), so decoded
// frames become window images without a copy between devices.
//
// Lifetime: created once by main before the window and the runtime, shared
// (std::shared_ptr) with the player, released after the last window is gone.
// Every Vulkan object created on `device()` must be destroyed before it.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <vulkan/vulkan_core.h>

#include "utils/result.h"

class QQuickWindow;
class QVulkanInstance;

namespace gpu {

// The graphics API the user asked for. On Linux the device is always Vulkan;
// the request is only recorded, logged and shown.
enum class GraphicsApi { Dx12, Vulkan };

// "Dx12", "Vulkan".
std::string_view to_string(GraphicsApi api);

struct GraphicsRequest {
  GraphicsApi api;
  std::string_view source;  // "command line", "settings" or "default"
  friend bool operator==(const GraphicsRequest&, const GraphicsRequest&) = default;
};

// The request rule. `args` is the whole command line (program name included),
// each argument compared whole and case-sensitively; "--vulkan" wins over
// "--dx12" wherever each stands. `saved` is the state file's graphics_backend
// (nullopt when absent or when the state could not be loaded).
GraphicsRequest request_graphics_api(std::span<const std::string> args,
                                     const std::optional<std::string>& saved);

// Window property texts: preferred_graphics follows only the saved setting,
// graphics_running the SharedGpu's recorded api.
std::string_view preferred_graphics(const std::optional<std::string>& saved);
std::string_view graphics_running(GraphicsApi api);

// The start-up record after the device exists (target "quellmont_desktop"):
// "graphics: requested Dx12 (default), running Dx12 (Vulkan Vulkan)".
std::string graphics_startup_text(const GraphicsRequest& request, GraphicsApi running, std::string_view backend);

// Sampled-image support (optimal tiling) of the formats the video renderer
// uses: NV12 and P010 as multi-planar formats, R16 / RG16 for per-plane views.
struct FormatSupport {
  bool nv12 = false;   // VK_FORMAT_G8_B8R8_2PLANE_420_UNORM
  bool p010 = false;   // VK_FORMAT_G16_B16R16_2PLANE_420_UNORM
  bool r16 = false;    // VK_FORMAT_R16_UNORM
  bool rg16 = false;   // VK_FORMAT_R16G16_UNORM
  bool ycbcr_conversion = false;  // samplerYcbcrConversion, enabled when true
};

// Device extensions of the zero-copy import path, enabled when offered.
struct ZeroCopySupport {
  bool external_memory_fd = false;     // VK_KHR_external_memory_fd
  bool dma_buf = false;                // VK_EXT_external_memory_dma_buf
  bool drm_format_modifier = false;    // VK_EXT_image_drm_format_modifier
  bool complete() const { return external_memory_fd && dma_buf && drm_format_modifier; }
};

// The device label: names the application and the device's two users.
inline constexpr std::string_view kDeviceLabel = "quellmont shared device (Qt Quick + player)";

class SharedGpu {
 public:
  // "new": instance (Vulkan only), the highest-performance adapter with a
  // graphics queue, device and queue(s). Errors: "no suitable Vulkan adapter"
  // (no loader, no driver, no device with a graphics queue) or
  // "request_device failed", each with the Vulkan cause inside.
  // Main thread; needs no display and no QGuiApplication.
  static player::Result<std::shared_ptr<SharedGpu>> create(GraphicsApi requested);
  ~SharedGpu();
  SharedGpu(const SharedGpu&) = delete;
  SharedGpu& operator=(const SharedGpu&) = delete;

  // Vulkan errors the debug messenger has seen in this process, validation
  // layer messages included (GPU tests fail on any). Any thread.
  static uint64_t vulkan_errors();

  GraphicsApi api() const { return api_; }
  std::string_view backend() const { return "Vulkan"; }

  VkInstance instance() const { return instance_; }
  VkPhysicalDevice adapter() const { return adapter_; }
  VkDevice device() const { return device_; }
  uint32_t api_version() const { return api_version_; }  // instance/device API in use
  const std::string& adapter_name() const { return adapter_name_; }
  uint32_t queue_family() const { return queue_family_; }
  uint32_t max_texture_1d() const { return max_texture_1d_; }
  uint32_t max_texture_2d() const { return max_texture_2d_; }
  const FormatSupport& formats() const { return formats_; }
  const ZeroCopySupport& zero_copy() const { return zero_copy_; }
  const std::vector<std::string>& device_extensions() const { return device_extensions_; }

  // The queue for the player's work (graphics + compute + transfer family).
  // Vulkan needs external synchronisation of a queue: every vkQueueSubmit,
  // vkQueuePresentKHR, vkQueueWaitIdle and vkQueueBindSparse on queue() is
  // made while holding lock_queue(). Hold it only around those calls, never
  // while waiting for the UI thread (Qt's render loop may hold it for a whole
  // frame, and Qt's other queue calls take it too, see attach_window). Any
  // thread.
  VkQueue queue() const { return queue_; }
  std::unique_lock<std::mutex> lock_queue() const { return std::unique_lock(*queue_mutex_); }
  // The mutex lock_queue() takes, for users that keep their own handle.
  std::shared_ptr<std::mutex> queue_mutex() const { return queue_mutex_; }

  // Qt Quick's queue. Index 1 of the family when it has two queues, so Qt and
  // the player never contend; else the same VkQueue as queue() (shares_queue).
  uint32_t ui_queue_index() const { return ui_queue_index_; }
  bool shares_queue() const { return ui_queue_ == queue_; }

  // The QVulkanInstance adopting instance(), made on first use. Needs a
  // QGuiApplication; main thread. Owned here, so it outlives every window.
  player::Result<QVulkanInstance*> qt_instance();

  // Makes `window` render with this instance, device and UI queue. Call on
  // the main thread after prepare_qt_quick() and before the window is shown.
  // When the queue is shared, the window's frames take the queue lock from
  // QQuickWindow::beforeFrameBegin to afterFrameEnd (render thread, direct
  // connection): Qt 6.4 records, submits and presents every frame inside
  // that span, and a failed beginFrame still ends it. Outside it Qt also
  // uses the queue (a swapchain rebuilt on a resize waits for the device,
  // grabWindow submits and waits, teardown waits for the device): those
  // calls take the lock one by one through the queue guard (queue_guard.h).
  player::Status attach_window(QQuickWindow& window);

  // Whether Qt's Vulkan calls go through the queue guard, so that none of
  // its queue use can overlap the player's; known once qt_instance() made
  // the instance.
  bool qt_queue_guarded() const { return qt_queue_guarded_; }

 private:
  SharedGpu() = default;
  struct Builder;
  bool install_queue_guard(const std::string& path);

  GraphicsApi api_ = GraphicsApi::Dx12;
  VkInstance instance_ = VK_NULL_HANDLE;
  VkDebugUtilsMessengerEXT messenger_ = VK_NULL_HANDLE;
  VkPhysicalDevice adapter_ = VK_NULL_HANDLE;
  VkDevice device_ = VK_NULL_HANDLE;
  VkQueue queue_ = VK_NULL_HANDLE;
  VkQueue ui_queue_ = VK_NULL_HANDLE;
  uint32_t api_version_ = 0;
  uint32_t queue_family_ = 0;
  uint32_t ui_queue_index_ = 0;
  uint32_t max_texture_1d_ = 0;
  uint32_t max_texture_2d_ = 0;
  std::string adapter_name_;
  FormatSupport formats_;
  ZeroCopySupport zero_copy_;
  std::vector<std::string> device_extensions_;
  std::shared_ptr<std::mutex> queue_mutex_ = std::make_shared<std::mutex>();
  std::unique_ptr<QVulkanInstance> qt_instance_;
  void* queue_guard_ = nullptr;  // dlopen handle of the queue guard library
  bool qt_queue_guarded_ = false;
};

// Selects Vulkan for Qt Quick. Qt reads this once, when the first
// QQuickWindow is made: call before creating any window. Main thread.
void prepare_qt_quick();

}  // namespace gpu

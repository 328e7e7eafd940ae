/*
 * Builds the Vulkan instance, device and queues that Qt Quick and the player share, and lends them
 * to Qt's windows. The Builder steps run in a fixed order (instance, adapter, format probe,
 * device), since each reads what the earlier ones stored. attach_window then gives the device to a
 * window and makes Qt's instance wrapper on first use. If the queue family has a single queue, one
 * mutex is held across whole Qt frames, while the queue guard library locks around Qt's other
 * queue calls. The Vulkan or Dx12 request is kept and reported, but Qt Quick is set to Vulkan
 * either way.
 */
#include "gpu/gpu.h"

// Logging facade first, then Qt.
#include "utils/log.h"

#include <dlfcn.h>

#include <algorithm>
#include <cstring>
#include <filesystem>

#include <QCoreApplication>
#include <QGuiApplication>
#include <QObject>
#include <QQuickGraphicsConfiguration>
#include <QQuickGraphicsDevice>
#include <QQuickWindow>
#include <QVulkanInstance>
#include <fmt/format.h>

#include "gpu/queue_guard.h"

namespace gpu {
namespace {

constexpr std::string_view kTarget = "quellmont_desktop::gpu";

constexpr VkFormat kNv12 = VK_FORMAT_G8_B8R8_2PLANE_420_UNORM;
// The video import creates P010 images as 16-bit two-plane 4:2:0 (the codes in
// the high bits), so that is the format to probe.
constexpr VkFormat kP010 = VK_FORMAT_G16_B16R16_2PLANE_420_UNORM;

std::string vk_text(VkResult r) {
  switch (r) {
    case VK_SUCCESS: return "VK_SUCCESS";
    case VK_ERROR_OUT_OF_HOST_MEMORY: return "VK_ERROR_OUT_OF_HOST_MEMORY";
    case VK_ERROR_OUT_OF_DEVICE_MEMORY: return "VK_ERROR_OUT_OF_DEVICE_MEMORY";
    case VK_ERROR_INITIALIZATION_FAILED: return "VK_ERROR_INITIALIZATION_FAILED";
    case VK_ERROR_DEVICE_LOST: return "VK_ERROR_DEVICE_LOST";
    case VK_ERROR_LAYER_NOT_PRESENT: return "VK_ERROR_LAYER_NOT_PRESENT";
    case VK_ERROR_EXTENSION_NOT_PRESENT: return "VK_ERROR_EXTENSION_NOT_PRESENT";
    case VK_ERROR_FEATURE_NOT_PRESENT: return "VK_ERROR_FEATURE_NOT_PRESENT";
    case VK_ERROR_INCOMPATIBLE_DRIVER: return "VK_ERROR_INCOMPATIBLE_DRIVER";
    case VK_ERROR_TOO_MANY_OBJECTS: return "VK_ERROR_TOO_MANY_OBJECTS";
    default: return fmt::format("VkResult {}", static_cast<int>(r));
  }
}

player::Error vk_error(std::string_view call, VkResult r) {
  return player::Error::format("{}: {}", call, vk_text(r));
}

// The usual two calls: the first asks for the count, the second fills the buffer and writes back
// how many entries it stored, which is what the loop runs to. If the first call fails, n stays 0
// and the list is empty, so extensions count as not offered.
std::vector<std::string> instance_extensions() {
  uint32_t n = 0;
  vkEnumerateInstanceExtensionProperties(nullptr, &n, nullptr);
  std::vector<VkExtensionProperties> props(n);
  vkEnumerateInstanceExtensionProperties(nullptr, &n, props.data());
  std::vector<std::string> out;
  for (uint32_t i = 0; i < n; ++i) out.emplace_back(props[i].extensionName);
  return out;
}

std::vector<std::string> device_extensions_of(VkPhysicalDevice pd) {
  uint32_t n = 0;
  vkEnumerateDeviceExtensionProperties(pd, nullptr, &n, nullptr);
  std::vector<VkExtensionProperties> props(n);
  vkEnumerateDeviceExtensionProperties(pd, nullptr, &n, props.data());
  std::vector<std::string> out;
  for (uint32_t i = 0; i < n; ++i) out.emplace_back(props[i].extensionName);
  return out;
}

bool has(const std::vector<std::string>& list, std::string_view name) {
  return std::find(list.begin(), list.end(), name) != list.end();
}

// High-performance preference: discrete, integrated, virtual, then CPU.
int type_rank(VkPhysicalDeviceType t) {
  // The numbers matter only relative to each other. An unknown type gets 0, still above the -1
  // pick_adapter starts from, so such a device is taken when nothing better exists.
  switch (t) {
    case VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU: return 4;
    case VK_PHYSICAL_DEVICE_TYPE_INTEGRATED_GPU: return 3;
    case VK_PHYSICAL_DEVICE_TYPE_VIRTUAL_GPU: return 2;
    case VK_PHYSICAL_DEVICE_TYPE_CPU: return 1;
    default: return 0;
  }
}

// The family for everything: graphics, preferably with compute too.
std::optional<uint32_t> pick_family(VkPhysicalDevice pd, uint32_t* queue_count) {
  uint32_t n = 0;
  vkGetPhysicalDeviceQueueFamilyProperties(pd, &n, nullptr);
  std::vector<VkQueueFamilyProperties> fams(n);
  vkGetPhysicalDeviceQueueFamilyProperties(pd, &n, fams.data());
  std::optional<uint32_t> best;
  for (uint32_t i = 0; i < n; ++i) {
    if ((fams[i].queueFlags & VK_QUEUE_GRAPHICS_BIT) == 0 || fams[i].queueCount == 0) continue;
    const bool compute = (fams[i].queueFlags & VK_QUEUE_COMPUTE_BIT) != 0;
    // The first graphics family is taken, then replaced at most once, by the first one that also
    // has compute. With family 0 graphics only and families 1 and 2 both graphics and compute, the
    // result is 1.
    if (!best || (compute && (fams[*best].queueFlags & VK_QUEUE_COMPUTE_BIT) == 0)) best = i;
  }
  // Left untouched when no family fits, so callers must look at the returned optional first.
  if (best) *queue_count = fams[*best].queueCount;
  return best;
}

bool sampled(VkPhysicalDevice pd, VkFormat f) {
  VkFormatProperties p{};
  vkGetPhysicalDeviceFormatProperties(pd, f, &p);
  // Looks at optimal tiling only; a format that can be sampled just with linear tiling counts as
  // unsupported.
  return (p.optimalTilingFeatures & VK_FORMAT_FEATURE_SAMPLED_IMAGE_BIT) != 0;
}

std::string feature_text(const FormatSupport& f) {
  std::vector<std::string_view> names;
  // The 16-bit feature is named only when both the one- and the two-channel format can be sampled.
  if (f.r16 && f.rg16) names.push_back("TEXTURE_FORMAT_16BIT_NORM");
  if (f.nv12) names.push_back("TEXTURE_FORMAT_NV12");
  if (f.p010) names.push_back("TEXTURE_FORMAT_P010");
  if (f.ycbcr_conversion) names.push_back("SAMPLER_YCBCR_CONVERSION");
  return names.empty() ? "(none)" : fmt::format("{}", fmt::join(names, " | "));
}

// Process-wide, because the messenger is created without user data and the callback cannot tell
// which SharedGpu it belongs to. The count never goes back down.
std::atomic<uint64_t> g_vulkan_errors{0};

VKAPI_ATTR VkBool32 VKAPI_CALL on_vk_message(VkDebugUtilsMessageSeverityFlagBitsEXT severity,
                                             VkDebugUtilsMessageTypeFlagsEXT,
                                             const VkDebugUtilsMessengerCallbackDataEXT* data, void*) {
  if ((severity & VK_DEBUG_UTILS_MESSAGE_SEVERITY_ERROR_BIT_EXT) != 0 && data != nullptr) {
    g_vulkan_errors.fetch_add(1);
    QM_ERROR(kTarget, "Vulkan error (continuing): {}", data->pMessage ? data->pMessage : "");
  }
  // VK_FALSE lets the Vulkan call that raised the message carry on; VK_TRUE would ask for it to be
  // aborted.
  return VK_FALSE;
}

// The queue mutex this thread holds for a whole Qt frame (QtFrameQueueGuard):
// Qt's queue calls inside that frame must not take it again.
thread_local const std::mutex* t_frame_held = nullptr;

// The queue guard's lock for Qt's queue calls (queue_guard.h).
void lock_for_qt(void* mutex) {
  auto* m = static_cast<std::mutex*>(mutex);
  // Skipped only when this very thread already holds this very mutex for its frame. std::mutex is
  // not recursive, so locking again would hang the render thread, while other threads see their
  // own null pointer and wait as usual.
  if (t_frame_held != m) m->lock();
}
void unlock_for_qt(void* mutex) {
  auto* m = static_cast<std::mutex*>(mutex);
  // Mirrors lock_for_qt, so a queue call inside a frame does not release the lock the frame still
  // needs.
  if (t_frame_held != m) m->unlock();
}

// The queue guard library: beside the executable, else where the build put it.
std::string queue_guard_path() {
  // Passing ec makes exists() return false on a file system error instead of throwing, and the
  // build path is used then. applicationDirPath needs the application object, which qt_instance
  // checks for before calling this.
  std::error_code ec;
  const auto beside = std::filesystem::path(QCoreApplication::applicationDirPath().toStdString()) /
                      QM_VK_QUEUE_GUARD_NAME;
  return std::filesystem::exists(beside, ec) ? beside.string() : std::string(QM_VK_QUEUE_GUARD_PATH);
}

// Holds the queue lock from Qt's beforeFrameBegin to afterFrameEnd. Both
// signals come on the window's render thread; a begin without its end (a
// failed frame) keeps the lock until the next end instead of locking twice.
// Qt's queue use outside that span goes through the queue guard.
class QtFrameQueueGuard : public QObject {
 public:
  QtFrameQueueGuard(QQuickWindow& window, std::shared_ptr<std::mutex> mutex)
      : QObject(&window), mutex_(std::move(mutex)) {
    // The connection must be direct: this object belongs to the thread that created it, so an
    // automatic connection would queue the call there, and the lock would be taken late and on the
    // wrong thread.
    connect(&window, &QQuickWindow::beforeFrameBegin, this, [this] { begin(); }, Qt::DirectConnection);
    connect(&window, &QQuickWindow::afterFrameEnd, this, [this] { end(); }, Qt::DirectConnection);
  }
  ~QtFrameQueueGuard() override { end(); }

 private:
  void begin() {
    if (held_.owns_lock()) return;
    held_ = std::unique_lock(*mutex_);
    // From here until end(), lock_for_qt and unlock_for_qt do nothing for this mutex on this
    // thread.
    t_frame_held = mutex_.get();
  }
  void end() {
    if (!held_.owns_lock()) return;
    t_frame_held = nullptr;
    held_.unlock();
  }
  std::shared_ptr<std::mutex> mutex_;
  std::unique_lock<std::mutex> held_;  // render thread only
};

}  // namespace

uint64_t SharedGpu::vulkan_errors() { return g_vulkan_errors.load(); }

std::string_view to_string(GraphicsApi api) { return api == GraphicsApi::Vulkan ? "Vulkan" : "Dx12"; }

// The command line wins over the saved setting, and --vulkan wins when both flags are given. Any
// saved text other than "vulkan" means Dx12 but is still reported with the source "settings"; the
// source "default" appears only when nothing is saved.
GraphicsRequest request_graphics_api(std::span<const std::string> args, const std::optional<std::string>& saved) {
  const auto given = [&](std::string_view flag) { return std::find(args.begin(), args.end(), flag) != args.end(); };
  if (given("--vulkan")) return {GraphicsApi::Vulkan, "command line"};
  if (given("--dx12")) return {GraphicsApi::Dx12, "command line"};
  if (saved) return {*saved == "vulkan" ? GraphicsApi::Vulkan : GraphicsApi::Dx12, "settings"};
  return {GraphicsApi::Dx12, "default"};
}

std::string_view preferred_graphics(const std::optional<std::string>& saved) {
  return saved && *saved == "vulkan" ? "vulkan" : "dx12";
}

std::string_view graphics_running(GraphicsApi api) { return api == GraphicsApi::Vulkan ? "vulkan" : "dx12"; }

std::string graphics_startup_text(const GraphicsRequest& request, GraphicsApi running, std::string_view backend) {
  return fmt::format("graphics: requested {} ({}), running {} (Vulkan {})", to_string(request.api), request.source,
                     to_string(running), backend);
}

// The steps of SharedGpu::create, each filling part of the record.
struct SharedGpu::Builder {
  SharedGpu& g;
  std::vector<std::string> inst_exts;
  // Set by create_instance; the messenger and the device label are both skipped without it, since
  // their functions belong to that extension.
  bool debug_utils = false;

  player::Status create_instance() {
    // vkEnumerateInstanceVersion came with Vulkan 1.1, so a null pointer means a 1.0 loader and
    // the starting value stands.
    uint32_t loader_version = VK_API_VERSION_1_0;
    auto enumerate_version = reinterpret_cast<PFN_vkEnumerateInstanceVersion>(
        vkGetInstanceProcAddr(VK_NULL_HANDLE, "vkEnumerateInstanceVersion"));
    if (enumerate_version != nullptr) enumerate_version(&loader_version);
    if (loader_version < VK_API_VERSION_1_1) {
      return player::Err(player::Error("Vulkan 1.1 is required, the loader offers only 1.0"));
    }
    // Capped at 1.3 even when the loader offers more. pick_adapter may lower it further to what
    // the chosen device supports.
    g.api_version_ = std::min<uint32_t>(loader_version, VK_API_VERSION_1_3);

    const auto available = instance_extensions();
    // Surfaces for Qt's swapchain on every windowing system we may run under.
    std::vector<std::string> wanted = {"VK_KHR_surface", "VK_KHR_xcb_surface", "VK_KHR_xlib_surface",
                                       "VK_KHR_wayland_surface", "VK_EXT_debug_utils"};
    for (const QByteArray& e : QQuickGraphicsConfiguration::preferredInstanceExtensions()) {
      wanted.emplace_back(e.toStdString());
    }
    // Asking for an extension that is not available makes vkCreateInstance fail, so the wish list
    // is cut down to what exists. Qt's list may repeat names from ours, hence the second check.
    for (const auto& e : wanted) {
      if (has(available, e) && !has(inst_exts, e)) inst_exts.push_back(e);
    }
    debug_utils = has(inst_exts, "VK_EXT_debug_utils");
    // These pointers refer to the strings in inst_exts, which must not change until
    // vkCreateInstance has returned.
    std::vector<const char*> names;
    for (const auto& e : inst_exts) names.push_back(e.c_str());

    VkApplicationInfo app{VK_STRUCTURE_TYPE_APPLICATION_INFO};
    app.pApplicationName = "quellmont-desktop";
    app.pEngineName = "quellmont";
    app.apiVersion = g.api_version_;
    VkInstanceCreateInfo ci{VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO};
    ci.pApplicationInfo = &app;
    ci.enabledExtensionCount = static_cast<uint32_t>(names.size());
    ci.ppEnabledExtensionNames = names.data();
    if (VkResult r = vkCreateInstance(&ci, nullptr, &g.instance_); r != VK_SUCCESS) {
      // The handle is undefined after a failure; null tells the destructor there is nothing to
      // destroy.
      g.instance_ = VK_NULL_HANDLE;
      return player::Err(vk_error("vkCreateInstance", r));
    }
    if (debug_utils) install_messenger();
    return player::ok_status();
  }

  void install_messenger() {
    // This is an extension function, so it has to be looked up through the instance. Without it,
    // or when creating the messenger fails, start-up goes on without error messages from Vulkan.
    auto create = reinterpret_cast<PFN_vkCreateDebugUtilsMessengerEXT>(
        vkGetInstanceProcAddr(g.instance_, "vkCreateDebugUtilsMessengerEXT"));
    if (create == nullptr) return;
    VkDebugUtilsMessengerCreateInfoEXT ci{VK_STRUCTURE_TYPE_DEBUG_UTILS_MESSENGER_CREATE_INFO_EXT};
    ci.messageSeverity = VK_DEBUG_UTILS_MESSAGE_SEVERITY_ERROR_BIT_EXT;
    ci.messageType = VK_DEBUG_UTILS_MESSAGE_TYPE_GENERAL_BIT_EXT | VK_DEBUG_UTILS_MESSAGE_TYPE_VALIDATION_BIT_EXT |
                     VK_DEBUG_UTILS_MESSAGE_TYPE_PERFORMANCE_BIT_EXT;
    ci.pfnUserCallback = on_vk_message;
    if (create(g.instance_, &ci, nullptr, &g.messenger_) != VK_SUCCESS) g.messenger_ = VK_NULL_HANDLE;
  }

  player::Status pick_adapter(uint32_t* queue_count) {
    uint32_t n = 0;
    if (VkResult r = vkEnumeratePhysicalDevices(g.instance_, &n, nullptr); r != VK_SUCCESS) {
      return player::Err(vk_error("vkEnumeratePhysicalDevices", r));
    }
    std::vector<VkPhysicalDevice> devices(n);
    vkEnumeratePhysicalDevices(g.instance_, &n, devices.data());
    // Kept apart because the loop overwrites api_version_ for each better device. With a 1.3
    // instance, an integrated GPU at 1.1 followed by a discrete one at 1.3 ends at 1.3; starting
    // from the overwritten value would leave it at 1.1.
    const uint32_t instance_version = g.api_version_;
    int best_rank = -1;
    for (VkPhysicalDevice pd : devices) {
      VkPhysicalDeviceProperties props{};
      vkGetPhysicalDeviceProperties(pd, &props);
      uint32_t count = 0;
      const auto family = pick_family(pd, &count);
      // queue_count and the record are written only after all the checks have passed, so a
      // rejected device leaves nothing behind.
      if (!family || props.apiVersion < VK_API_VERSION_1_1) continue;
      if (!has(device_extensions_of(pd), VK_KHR_SWAPCHAIN_EXTENSION_NAME)) continue;
      // Only a strictly higher rank replaces the choice, so among equal devices the first one
      // enumerated stays: integrated (3), discrete (4), discrete (4) picks the second.
      if (type_rank(props.deviceType) <= best_rank) continue;
      best_rank = type_rank(props.deviceType);
      g.adapter_ = pd;
      g.queue_family_ = *family;
      *queue_count = count;
      g.adapter_name_ = props.deviceName;
      g.max_texture_1d_ = props.limits.maxImageDimension1D;
      g.max_texture_2d_ = props.limits.maxImageDimension2D;
      g.api_version_ = std::min(instance_version, props.apiVersion);
    }
    if (g.adapter_ == VK_NULL_HANDLE) {
      return player::Err(player::Error::format(
          "none of {} physical device(s) has a graphics queue, Vulkan 1.1 and swapchain support", n));
    }
    return player::ok_status();
  }

  void probe_formats() {
    auto& f = g.formats_;
    f.nv12 = sampled(g.adapter_, kNv12);
    f.p010 = sampled(g.adapter_, kP010);
    f.r16 = sampled(g.adapter_, VK_FORMAT_R16_UNORM);
    f.rg16 = sampled(g.adapter_, VK_FORMAT_R16G16_UNORM);
    // Extension features are reported through the pNext chain. vkGetPhysicalDeviceFeatures2 is
    // core from Vulkan 1.1, one reason older devices are turned away in pick_adapter.
    VkPhysicalDeviceSamplerYcbcrConversionFeatures ycbcr{
        VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_SAMPLER_YCBCR_CONVERSION_FEATURES};
    VkPhysicalDeviceFeatures2 features{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_FEATURES_2};
    features.pNext = &ycbcr;
    vkGetPhysicalDeviceFeatures2(g.adapter_, &features);
    f.ycbcr_conversion = ycbcr.samplerYcbcrConversion == VK_TRUE;
  }

  player::Status create_device(uint32_t queue_count) {
    const auto offered = device_extensions_of(g.adapter_);
    std::vector<std::string> exts = {VK_KHR_SWAPCHAIN_EXTENSION_NAME};
    // Adds the extension only when the device offers it and says whether it did, so the zero_copy_
    // flags record what is really enabled.
    const auto take = [&](std::string_view name) {
      if (!has(offered, name)) return false;
      exts.emplace_back(name);
      return true;
    };
    g.zero_copy_.external_memory_fd = take("VK_KHR_external_memory_fd");
    // The dma-buf extension builds on the fd one, so it is not even tried without it. The warning
    // below then lists both as missing, whatever the device says about dma-buf.
    g.zero_copy_.dma_buf = g.zero_copy_.external_memory_fd && take("VK_EXT_external_memory_dma_buf");
    if (g.api_version_ < VK_API_VERSION_1_2) take("VK_KHR_image_format_list");  // needed by the modifier extension
    g.zero_copy_.drm_format_modifier = take("VK_EXT_image_drm_format_modifier");
    if (!g.zero_copy_.complete()) {
      std::vector<std::string_view> missing;
      if (!g.zero_copy_.external_memory_fd) missing.push_back("VK_KHR_external_memory_fd");
      if (!g.zero_copy_.dma_buf) missing.push_back("VK_EXT_external_memory_dma_buf");
      if (!g.zero_copy_.drm_format_modifier) missing.push_back("VK_EXT_image_drm_format_modifier");
      QM_WARN(kTarget, "shared gpu: {} lacks {}; zero-copy video import is unavailable", g.adapter_name_,
              fmt::join(missing, ", "));
    }
    // This is a warning only: the device is created anyway and formats_ carries the result.
    if (!(g.formats_.nv12 && g.formats_.p010 && g.formats_.r16 && g.formats_.rg16)) {
      QM_WARN(kTarget, "shared gpu: {} samples NV12={} P010={} R16={} RG16={}", g.adapter_name_, g.formats_.nv12,
              g.formats_.p010, g.formats_.r16, g.formats_.rg16);
    }

    // Everything the adapter offers, as Qt would enable for its own device,
    // except robust buffer access (costly, and nobody relies on it).
    VkPhysicalDeviceFeatures core{};
    // Enabling exactly what the adapter reports cannot fail for lack of a feature. The same holds
    // for the YCbCr conversion below, which is why probe_formats has to run before this step.
    vkGetPhysicalDeviceFeatures(g.adapter_, &core);
    core.robustBufferAccess = VK_FALSE;
    VkPhysicalDeviceSamplerYcbcrConversionFeatures ycbcr{
        VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_SAMPLER_YCBCR_CONVERSION_FEATURES};
    ycbcr.samplerYcbcrConversion = g.formats_.ycbcr_conversion ? VK_TRUE : VK_FALSE;

    // Two queues when the family has them: Qt and the player never contend.
    const uint32_t queues = std::min<uint32_t>(queue_count, 2);
    // One priority per queue is read, so the array is sized for the most that queues can be.
    const float priorities[2] = {1.0f, 1.0f};
    VkDeviceQueueCreateInfo qci{VK_STRUCTURE_TYPE_DEVICE_QUEUE_CREATE_INFO};
    qci.queueFamilyIndex = g.queue_family_;
    qci.queueCount = queues;
    qci.pQueuePriorities = priorities;

    std::vector<const char*> names;
    for (const auto& e : exts) names.push_back(e.c_str());
    VkDeviceCreateInfo ci{VK_STRUCTURE_TYPE_DEVICE_CREATE_INFO};
    // The YCbCr structure is chained here while the core features go through pEnabledFeatures.
    // Vulkan allows that as long as no VkPhysicalDeviceFeatures2 is in the chain.
    ci.pNext = &ycbcr;
    ci.queueCreateInfoCount = 1;
    ci.pQueueCreateInfos = &qci;
    ci.enabledExtensionCount = static_cast<uint32_t>(names.size());
    ci.ppEnabledExtensionNames = names.data();
    ci.pEnabledFeatures = &core;
    if (VkResult r = vkCreateDevice(g.adapter_, &ci, nullptr, &g.device_); r != VK_SUCCESS) {
      g.device_ = VK_NULL_HANDLE;
      return player::Err(vk_error("vkCreateDevice", r));
    }
    // Moved only after vkCreateDevice, because names points into these strings.
    g.device_extensions_ = std::move(exts);
    vkGetDeviceQueue(g.device_, g.queue_family_, 0, &g.queue_);
    // A family with 16 queues gives two, with the UI on index 1. A family with one queue gives
    // index 0 for both, so queue_ and ui_queue_ are the same handle and need the mutex.
    g.ui_queue_index_ = queues > 1 ? 1 : 0;
    vkGetDeviceQueue(g.device_, g.queue_family_, g.ui_queue_index_, &g.ui_queue_);
    label_device();
    return player::ok_status();
  }

  void label_device() {
    if (!debug_utils) return;
    auto set_name = reinterpret_cast<PFN_vkSetDebugUtilsObjectNameEXT>(
        vkGetInstanceProcAddr(g.instance_, "vkSetDebugUtilsObjectNameEXT"));
    if (set_name == nullptr) return;
    const std::string label(kDeviceLabel);
    VkDebugUtilsObjectNameInfoEXT info{VK_STRUCTURE_TYPE_DEBUG_UTILS_OBJECT_NAME_INFO_EXT};
    info.objectType = VK_OBJECT_TYPE_DEVICE;
    info.objectHandle = reinterpret_cast<uint64_t>(g.device_);
    info.pObjectName = label.c_str();
    set_name(g.device_, &info);
  }
};

player::Result<std::shared_ptr<SharedGpu>> SharedGpu::create(GraphicsApi requested) {
  std::shared_ptr<SharedGpu> g(new SharedGpu());
  g->api_ = requested;
  Builder b{*g};
  // On an early return the half-built object is destroyed through its shared_ptr; the destructor
  // checks each handle, so it frees just what was made so far.
  if (auto s = b.create_instance(); !s) return player::Err(std::move(s).error().context("no suitable Vulkan adapter"));
  uint32_t queue_count = 0;
  if (auto s = b.pick_adapter(&queue_count); !s) {
    return player::Err(std::move(s).error().context("no suitable Vulkan adapter"));
  }
  b.probe_formats();
  if (auto s = b.create_device(queue_count); !s) return player::Err(std::move(s).error().context("request_device failed"));
  QM_INFO(kTarget, "shared gpu: backend={} adapter={} features={}", g->backend(), g->adapter_name_,
          feature_text(g->formats_));
  QM_DEBUG(kTarget, "shared gpu: queue family {}, {} queue, device extensions {}", g->queue_family_,
           g->shares_queue() ? "one shared" : "a second UI", fmt::join(g->device_extensions_, " "));
  return g;
}

SharedGpu::~SharedGpu() {
  // Qt does not destroy an adopted VkInstance; the wrapper goes first.
  qt_instance_.reset();
  // The guard was given the device, the queue and the mutex, so install(nullptr) is called while
  // these still exist and before the library's code is unloaded.
  if (queue_guard_ != nullptr) {
    if (auto install = reinterpret_cast<QmQueueGuardInstall>(dlsym(queue_guard_, kQmQueueGuardInstall))) install(nullptr);
    dlclose(queue_guard_);
  }
  if (device_ != VK_NULL_HANDLE) {
    // A device must not be destroyed while its queues still have work running.
    vkDeviceWaitIdle(device_);
    vkDestroyDevice(device_, nullptr);
  }
  // The messenger belongs to the instance and has to go before it. Destroying it after the device
  // means errors raised by the device's destruction are still logged.
  if (messenger_ != VK_NULL_HANDLE) {
    auto destroy = reinterpret_cast<PFN_vkDestroyDebugUtilsMessengerEXT>(
        vkGetInstanceProcAddr(instance_, "vkDestroyDebugUtilsMessengerEXT"));
    if (destroy != nullptr) destroy(instance_, messenger_, nullptr);
  }
  if (instance_ != VK_NULL_HANDLE) vkDestroyInstance(instance_, nullptr);
}

// The wrapper is made once and then returned again. It is stored only at the end, so a failed call
// leaves nothing cached and the next one tries again. The pointer stays owned by this object.
player::Result<QVulkanInstance*> SharedGpu::qt_instance() {
  if (qt_instance_) return qt_instance_.get();
  if (QGuiApplication::instance() == nullptr) {
    return player::Err(player::Error("the Qt Vulkan instance needs a QGuiApplication"));
  }
  const std::string guard_path = queue_guard_path();
  const bool guard = install_queue_guard(guard_path);
  auto inst = std::make_unique<QVulkanInstance>();
  inst->setVkInstance(instance_);
  bool created;
  {
    // Qt takes its Vulkan library from here when it makes the instance.
    const QByteArray before = qgetenv("QT_VULKAN_LIB");
    // An unset variable and an empty one both read as empty bytes, so this flag is needed to
    // restore the exact earlier state.
    const bool was_set = qEnvironmentVariableIsSet("QT_VULKAN_LIB");
    if (guard) qputenv("QT_VULKAN_LIB", QByteArray::fromStdString(guard_path));
    created = inst->create();
    if (guard) was_set ? qputenv("QT_VULKAN_LIB", before) : qunsetenv("QT_VULKAN_LIB");
  }
  if (!created) {
    return player::Err(player::Error::format("QVulkanInstance::create failed: {}", vk_text(inst->errorCode())));
  }
  if (guard) {
    // Qt uses the guard only if its device functions come through it.
    auto guard_gipa = reinterpret_cast<PFN_vkGetInstanceProcAddr>(dlsym(queue_guard_, "vkGetInstanceProcAddr"));
    // A successful install shows only that the library is loaded, not that Qt picked it up. If
    // Qt's instance and the guard return the same address for vkGetDeviceProcAddr, Qt's device
    // functions are resolved through the guard.
    qt_queue_guarded_ = guard_gipa != nullptr && inst->getInstanceProcAddr("vkGetDeviceProcAddr") ==
                                                     guard_gipa(instance_, "vkGetDeviceProcAddr");
  }
  if (qt_queue_guarded_) {
    QM_DEBUG(kTarget, "shared gpu: Qt's queue use goes through {}", guard_path);
  } else {
    QM_WARN(kTarget, "shared gpu: Qt does not use the queue guard {}; its queue use outside a frame is not "
            "serialised with the player's", guard_path);
  }
  qt_instance_ = std::move(inst);
  return qt_instance_.get();
}

bool SharedGpu::install_queue_guard(const std::string& path) {
  // The handle is kept, so a retry does not load the library twice. RTLD_NOW makes an unresolved
  // symbol fail here and not at the first call; RTLD_LOCAL keeps its Vulkan names from being used
  // to resolve other libraries.
  if (queue_guard_ == nullptr) queue_guard_ = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (queue_guard_ == nullptr) {
    const char* why = dlerror();
    QM_WARN(kTarget, "shared gpu: cannot load the queue guard: {}", why ? why : path);
    return false;
  }
  auto install = reinterpret_cast<QmQueueGuardInstall>(dlsym(queue_guard_, kQmQueueGuardInstall));
  // Names queue_, the family's first queue, with the mutex that QtFrameQueueGuard also takes, so
  // both ways of locking exclude each other.
  const QmQueueGuard spec{device_, queue_, lock_for_qt, unlock_for_qt, queue_mutex_.get()};
  return install != nullptr && install(&spec);
}

// Must run before the window's scene graph starts, since Qt picks its device then. Qt adopts these
// handles without owning them, so this object has to outlive the window's rendering.
player::Status SharedGpu::attach_window(QQuickWindow& window) {
  QM_TRY(QVulkanInstance * inst, qt_instance());
  window.setVulkanInstance(inst);
  window.setGraphicsDevice(QQuickGraphicsDevice::fromDeviceObjects(adapter_, device_, static_cast<int>(queue_family_),
                                                                   static_cast<int>(ui_queue_index_)));
  // With a second UI queue Qt submits to a queue of its own, and holding the lock for whole frames
  // would only make the player wait.
  if (shares_queue()) new QtFrameQueueGuard(window, queue_mutex_);  // owned by the window
  return player::ok_status();
}

// Qt wants the graphics API chosen before the first QQuickWindow is constructed, so this belongs
// early in start-up, ahead of attach_window.
void prepare_qt_quick() { QQuickWindow::setGraphicsApi(QSGRendererInterface::Vulkan); }

}  // namespace gpu

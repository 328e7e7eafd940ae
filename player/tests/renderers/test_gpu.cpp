/*
 * Builds a bare Vulkan instance, device and queue for the tests and collects the errors reported
 * while they run. Creation goes from instance to messenger to device and fails the calling test at
 * the first step that doesn't work. Handles are stored in the object as they are made, so an early
 * return lets the destructor release just those that exist. The message callback and errors()
 * share one list guarded by its mutex.
 */
#include "test_gpu.h"

#include <gtest/gtest.h>

#include <cstring>

namespace player::renderers::testing {
namespace {

// Stores errors and drops warnings, though the messenger subscribes to both. Returning VK_FALSE
// lets the Vulkan call that raised the message carry on. The lock is needed because messages
// arrive on whichever thread made that call.
VKAPI_ATTR VkBool32 VKAPI_CALL on_message(VkDebugUtilsMessageSeverityFlagBitsEXT severity,
                                          VkDebugUtilsMessageTypeFlagsEXT,
                                          const VkDebugUtilsMessengerCallbackDataEXT* data, void* user) {
  if ((severity & VK_DEBUG_UTILS_MESSAGE_SEVERITY_ERROR_BIT_EXT) != 0 && data != nullptr) {
    auto* a = static_cast<GpuMessages*>(user);
    std::lock_guard lock(a->m);
    a->errors.emplace_back(data->pMessage ? data->pMessage : "");
  }
  return VK_FALSE;
}

// Asks twice, first for the count and then for the entries, as Vulkan enumeration requires.
bool has_instance_extension(const char* name) {
  uint32_t n = 0;
  vkEnumerateInstanceExtensionProperties(nullptr, &n, nullptr);
  std::vector<VkExtensionProperties> props(n);
  vkEnumerateInstanceExtensionProperties(nullptr, &n, props.data());
  for (const auto& p : props) {
    if (std::strcmp(p.extensionName, name) == 0) return true;
  }
  return false;
}

}  // namespace

std::unique_ptr<TestGpu> TestGpu::create() {
  std::unique_ptr<TestGpu> g(new TestGpu());
  const bool debug = has_instance_extension(VK_EXT_DEBUG_UTILS_EXTENSION_NAME);
  const char* ext = VK_EXT_DEBUG_UTILS_EXTENSION_NAME;
  VkApplicationInfo app{VK_STRUCTURE_TYPE_APPLICATION_INFO};
  app.pApplicationName = "renderers-tests";
  app.apiVersion = VK_API_VERSION_1_1;
  VkInstanceCreateInfo ci{VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO};
  ci.pApplicationInfo = &app;
  // With a count of 0 Vulkan ignores the name pointer, so it can be set either way. Without the
  // extension the tests still run, but no messages are recorded.
  ci.enabledExtensionCount = debug ? 1 : 0;
  ci.ppEnabledExtensionNames = &ext;
  if (vkCreateInstance(&ci, nullptr, &g->instance_) != VK_SUCCESS) {
    ADD_FAILURE() << "no Vulkan instance";
    return nullptr;
  }
  if (debug) {
    // Extension functions aren't guaranteed to be exported by the loader, so this one is looked up
    // through the instance.
    auto create = reinterpret_cast<PFN_vkCreateDebugUtilsMessengerEXT>(
        vkGetInstanceProcAddr(g->instance_, "vkCreateDebugUtilsMessengerEXT"));
    VkDebugUtilsMessengerCreateInfoEXT mci{VK_STRUCTURE_TYPE_DEBUG_UTILS_MESSENGER_CREATE_INFO_EXT};
    mci.messageSeverity = VK_DEBUG_UTILS_MESSAGE_SEVERITY_ERROR_BIT_EXT | VK_DEBUG_UTILS_MESSAGE_SEVERITY_WARNING_BIT_EXT;
    mci.messageType = VK_DEBUG_UTILS_MESSAGE_TYPE_GENERAL_BIT_EXT | VK_DEBUG_UTILS_MESSAGE_TYPE_VALIDATION_BIT_EXT;
    mci.pfnUserCallback = on_message;
    // The messenger keeps this raw pointer, so the message list must outlive it; the destructor
    // removes the messenger before the members are destroyed.
    mci.pUserData = g->messages_.get();
    create(g->instance_, &mci, nullptr, &g->messenger_);
  }
  uint32_t n = 0;
  vkEnumeratePhysicalDevices(g->instance_, &n, nullptr);
  if (n == 0) {
    ADD_FAILURE() << "no Vulkan adapter";
    return nullptr;
  }
  std::vector<VkPhysicalDevice> pds(n);
  vkEnumeratePhysicalDevices(g->instance_, &n, pds.data());
  VkPhysicalDevice pd = pds[0];
  uint32_t nf = 0;
  vkGetPhysicalDeviceQueueFamilyProperties(pd, &nf, nullptr);
  std::vector<VkQueueFamilyProperties> fams(nf);
  vkGetPhysicalDeviceQueueFamilyProperties(pd, &nf, fams.data());
  // Takes the first family that offers both graphics and compute, and stays at 0 if none does.
  uint32_t family = 0;
  for (uint32_t i = 0; i < nf; ++i) {
    if ((fams[i].queueFlags & VK_QUEUE_GRAPHICS_BIT) && (fams[i].queueFlags & VK_QUEUE_COMPUTE_BIT)) {
      family = i;
      break;
    }
  }
  const float prio = 1.0f;
  VkDeviceQueueCreateInfo qci{VK_STRUCTURE_TYPE_DEVICE_QUEUE_CREATE_INFO};
  qci.queueFamilyIndex = family;
  qci.queueCount = 1;
  qci.pQueuePriorities = &prio;
  VkDeviceCreateInfo dci{VK_STRUCTURE_TYPE_DEVICE_CREATE_INFO};
  dci.queueCreateInfoCount = 1;
  dci.pQueueCreateInfos = &qci;
  if (vkCreateDevice(pd, &dci, nullptr, &g->device_) != VK_SUCCESS) {
    ADD_FAILURE() << "no Vulkan device";
    return nullptr;
  }
  VkPhysicalDeviceProperties props{};
  vkGetPhysicalDeviceProperties(pd, &props);
  auto dev = std::make_shared<GpuDevice>();
  // The shared struct gets copies of the handles; this object keeps its own and destroys them.
  dev->instance = g->instance_;
  dev->physical = pd;
  dev->device = g->device_;
  dev->queue_family = family;
  dev->max_texture_2d = props.limits.maxImageDimension2D;
  vkGetDeviceQueue(g->device_, family, 0, &dev->queue);
  g->dev_ = dev;
  return g;
}

// Tears down in reverse order: the device once its work is finished, then the messenger, so that
// it can still report on the device's destruction, and the instance last, since the others depend
// on it.
TestGpu::~TestGpu() {
  dev_.reset();
  if (device_ != VK_NULL_HANDLE) {
    vkDeviceWaitIdle(device_);
    vkDestroyDevice(device_, nullptr);
  }
  if (messenger_ != VK_NULL_HANDLE) {
    auto destroy = reinterpret_cast<PFN_vkDestroyDebugUtilsMessengerEXT>(
        vkGetInstanceProcAddr(instance_, "vkDestroyDebugUtilsMessengerEXT"));
    destroy(instance_, messenger_, nullptr);
  }
  if (instance_ != VK_NULL_HANDLE) vkDestroyInstance(instance_, nullptr);
}

// Returns a copy made under the lock, so the caller can go through it while new messages come in.
std::vector<std::string> TestGpu::errors() const {
  std::lock_guard lock(messages_->m);
  return messages_->errors;
}

}  // namespace player::renderers::testing

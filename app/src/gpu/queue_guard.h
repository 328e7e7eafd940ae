// The interface of the queue guard (queue_guard_lib.cpp): a small shared
// library that Qt loads as its Vulkan library instead of the system loader
// (QT_VULKAN_LIB). It forwards every call to the loader, except that on the
// guarded device Qt's queue use (submit, present, wait-idle, sparse binding,
// device wait-idle) runs between the given lock and unlock callbacks. Qt
// reaches the queue outside its frame signals too (a swapchain rebuilt on a
// resize waits for the device, grabWindow submits and waits on the render
// thread, teardown waits for the device); only this sees all of them.
//
// Plain C types: the library is built on its own and reached through dlsym.
#pragma once

#include <vulkan/vulkan_core.h>

extern "C" {

struct QmQueueGuard {
  VkDevice device;  // only this device's calls are guarded
  VkQueue queue;    // the shared queue; vkDeviceWaitIdle is guarded too
  void (*lock)(void* context);
  void (*unlock)(void* context);
  void* context;
};

// Installs `guard` (copied), or with nullptr removes it; true when installed.
// Call before Qt loads the library for its instance, remove after the
// device's last Qt user is gone.
using QmQueueGuardInstall = bool (*)(const QmQueueGuard* guard);

}  // extern "C"

inline constexpr const char* kQmQueueGuardInstall = "qm_queue_guard_install";

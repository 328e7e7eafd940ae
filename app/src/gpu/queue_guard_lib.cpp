// Qt's Vulkan library: the system loader, with the guarded device's queue
// use wrapped in the queue lock (see queue_guard.h).
#define VK_NO_PROTOTYPES
#include "gpu/queue_guard.h"

#include <dlfcn.h>

#include <cstring>

// Keeps a symbol visible to dlsym even when the library is compiled with hidden default
// visibility.
#define QM_EXPORT __attribute__((visibility("default")))

namespace {

struct Loader {
  PFN_vkGetInstanceProcAddr get_instance_proc = nullptr;
  PFN_vkGetDeviceProcAddr get_device_proc = nullptr;
};

// Opens the system loader on the first call and keeps that result for the life of the process; the
// handle is never closed, so the two pointers stay valid. If the library or a symbol can't be
// found, the pointer stays null, and callers have to test it before use.
const Loader& loader() {
  static const Loader l = [] {
    Loader out;
    if (void* lib = dlopen("libvulkan.so.1", RTLD_NOW | RTLD_LOCAL)) {
      out.get_instance_proc = reinterpret_cast<PFN_vkGetInstanceProcAddr>(dlsym(lib, "vkGetInstanceProcAddr"));
      out.get_device_proc = reinterpret_cast<PFN_vkGetDeviceProcAddr>(dlsym(lib, "vkGetDeviceProcAddr"));
    }
    return out;
  }();
  return l;
}

// The guarded device and its real entry points. Written before Qt loads the
// library and after its last user is gone, read by Qt's threads in between.
struct Guarded {
  QmQueueGuard guard{};
  PFN_vkQueueSubmit queue_submit = nullptr;
  PFN_vkQueueSubmit2 queue_submit2 = nullptr;
  // Kept apart from queue_submit2 because the core name and the KHR name are looked up separately,
  // and a device may offer one without the other.
  PFN_vkQueueSubmit2 queue_submit2_khr = nullptr;
  PFN_vkQueueWaitIdle queue_wait_idle = nullptr;
  PFN_vkQueueBindSparse queue_bind_sparse = nullptr;
  PFN_vkQueuePresentKHR queue_present = nullptr;
  PFN_vkDeviceWaitIdle device_wait_idle = nullptr;
};
Guarded g;

// Runs the lock callback on construction and the unlock callback on destruction. In the wrappers
// below, the return value is computed before the destructor runs, so the lock covers the whole
// real call. Nesting is not tracked here: a thread that already holds the queue lock for its frame
// still triggers a second lock call, which the callback has to cope with.
class Hold {
 public:
  explicit Hold(bool needed) : held_(needed) {
    if (held_) g.guard.lock(g.guard.context);
  }
  ~Hold() {
    if (held_) g.guard.unlock(g.guard.context);
  }
  Hold(const Hold&) = delete;
  Hold& operator=(const Hold&) = delete;

 private:
  bool held_;
};

// Other queues of the guarded device pass through the same wrappers, but without taking the lock.
bool shared(VkQueue q) { return q == g.guard.queue; }

VKAPI_ATTR VkResult VKAPI_CALL queue_submit(VkQueue q, uint32_t n, const VkSubmitInfo* s, VkFence f) {
  Hold h(shared(q));
  return g.queue_submit(q, n, s, f);
}
VKAPI_ATTR VkResult VKAPI_CALL queue_submit2(VkQueue q, uint32_t n, const VkSubmitInfo2* s, VkFence f) {
  Hold h(shared(q));
  return g.queue_submit2(q, n, s, f);
}
VKAPI_ATTR VkResult VKAPI_CALL queue_submit2_khr(VkQueue q, uint32_t n, const VkSubmitInfo2* s, VkFence f) {
  Hold h(shared(q));
  return g.queue_submit2_khr(q, n, s, f);
}
VKAPI_ATTR VkResult VKAPI_CALL queue_wait_idle(VkQueue q) {
  Hold h(shared(q));
  return g.queue_wait_idle(q);
}
VKAPI_ATTR VkResult VKAPI_CALL queue_bind_sparse(VkQueue q, uint32_t n, const VkBindSparseInfo* b, VkFence f) {
  Hold h(shared(q));
  return g.queue_bind_sparse(q, n, b, f);
}
VKAPI_ATTR VkResult VKAPI_CALL queue_present(VkQueue q, const VkPresentInfoKHR* p) {
  Hold h(shared(q));
  return g.queue_present(q, p);
}
// Waiting for the device uses every queue of it.
VKAPI_ATTR VkResult VKAPI_CALL device_wait_idle(VkDevice d) {
  // No comparison with the guarded device is needed, because get_device_proc hands this wrapper
  // out for that device only.
  Hold h(true);
  return g.device_wait_idle(d);
}

// Calls through the loader pointer unchecked, so qm_queue_guard_install tests that pointer first.
template <typename Fn>
Fn real(VkDevice d, const char* name) {
  return reinterpret_cast<Fn>(loader().get_device_proc(d, name));
}

// Our wrapper for `name` where the guarded device has the entry point.
PFN_vkVoidFunction wrapper(const char* name) {
  struct Entry {
    const char* name;
    const void* real;
    PFN_vkVoidFunction wrapped;
  };
  // Built on each call, so it reflects the entry points g holds at that moment.
  const Entry table[] = {
      {"vkQueueSubmit", reinterpret_cast<const void*>(g.queue_submit), reinterpret_cast<PFN_vkVoidFunction>(queue_submit)},
      {"vkQueueSubmit2", reinterpret_cast<const void*>(g.queue_submit2),
       reinterpret_cast<PFN_vkVoidFunction>(queue_submit2)},
      {"vkQueueSubmit2KHR", reinterpret_cast<const void*>(g.queue_submit2_khr),
       reinterpret_cast<PFN_vkVoidFunction>(queue_submit2_khr)},
      {"vkQueueWaitIdle", reinterpret_cast<const void*>(g.queue_wait_idle),
       reinterpret_cast<PFN_vkVoidFunction>(queue_wait_idle)},
      {"vkQueueBindSparse", reinterpret_cast<const void*>(g.queue_bind_sparse),
       reinterpret_cast<PFN_vkVoidFunction>(queue_bind_sparse)},
      {"vkQueuePresentKHR", reinterpret_cast<const void*>(g.queue_present),
       reinterpret_cast<PFN_vkVoidFunction>(queue_present)},
      {"vkDeviceWaitIdle", reinterpret_cast<const void*>(g.device_wait_idle),
       reinterpret_cast<PFN_vkVoidFunction>(device_wait_idle)},
  };
  for (const Entry& e : table) {
    // A known name without a real entry point gives nullptr, so the wrapper can never forward to a
    // null pointer. With no vkQueueSubmit2 on the device, for example, get_device_proc falls
    // through and the caller receives the loader's own answer.
    if (std::strcmp(e.name, name) == 0) return e.real != nullptr ? e.wrapped : nullptr;
  }
  return nullptr;
}

VKAPI_ATTR PFN_vkVoidFunction VKAPI_CALL get_device_proc(VkDevice d, const char* name) {
  if (loader().get_device_proc == nullptr || name == nullptr) return nullptr;
  // The null test matters while no guard is installed: g.guard.device is then null too, and a null
  // device would otherwise match it.
  if (d != VK_NULL_HANDLE && d == g.guard.device) {
    if (PFN_vkVoidFunction w = wrapper(name)) return w;
  }
  return loader().get_device_proc(d, name);
}

}  // namespace

extern "C" {

QM_EXPORT VKAPI_ATTR PFN_vkVoidFunction VKAPI_CALL vkGetInstanceProcAddr(VkInstance instance, const char* name) {
  if (loader().get_instance_proc == nullptr || name == nullptr) return nullptr;
  if (std::strcmp(name, "vkGetInstanceProcAddr") == 0) return reinterpret_cast<PFN_vkVoidFunction>(&vkGetInstanceProcAddr);
  // Handing out our own get_device_proc is what brings the wrappers into play: device functions
  // looked up through it can be replaced, while other instance lookups go straight to the loader.
  if (std::strcmp(name, "vkGetDeviceProcAddr") == 0) return reinterpret_cast<PFN_vkVoidFunction>(&get_device_proc);
  return loader().get_instance_proc(instance, name);
}

QM_EXPORT bool qm_queue_guard_install(const QmQueueGuard* guard) {
  if (guard == nullptr) {
    // Clears the real entry points as well, so a wrapper pointer still held by a caller would now
    // call null. This is why removal has to wait for the last user. The false returned here means
    // "not installed", not a failure.
    g = Guarded{};
    return false;
  }
  if (loader().get_device_proc == nullptr || guard->device == VK_NULL_HANDLE || guard->lock == nullptr ||
      guard->unlock == nullptr) {
    return false;
  }
  // Filled in locally and assigned to g only once complete, so a failed install leaves the earlier
  // guard as it was.
  Guarded next;
  next.guard = *guard;
  const VkDevice d = guard->device;
  next.queue_submit = real<PFN_vkQueueSubmit>(d, "vkQueueSubmit");
  next.queue_submit2 = real<PFN_vkQueueSubmit2>(d, "vkQueueSubmit2");
  next.queue_submit2_khr = real<PFN_vkQueueSubmit2>(d, "vkQueueSubmit2KHR");
  next.queue_wait_idle = real<PFN_vkQueueWaitIdle>(d, "vkQueueWaitIdle");
  next.queue_bind_sparse = real<PFN_vkQueueBindSparse>(d, "vkQueueBindSparse");
  next.queue_present = real<PFN_vkQueuePresentKHR>(d, "vkQueuePresentKHR");
  next.device_wait_idle = real<PFN_vkDeviceWaitIdle>(d, "vkDeviceWaitIdle");
  // These three are core Vulkan 1.0 functions and must resolve. The others may stay null, in which
  // case wrapper() does not offer them.
  if (next.queue_submit == nullptr || next.queue_wait_idle == nullptr || next.device_wait_idle == nullptr) return false;
  g = next;
  return true;
}

}  // extern "C"

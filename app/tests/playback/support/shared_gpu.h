// The one Vulkan device a test run's windows and players share, made in
// main before the tests as start-up makes it before the window.
#pragma once

#include <cstdio>
#include <memory>
#include <utility>

#include "gpu/gpu.h"

namespace playback::testing {

inline std::shared_ptr<gpu::SharedGpu>& shared_gpu() {
  static std::shared_ptr<gpu::SharedGpu> g;
  return g;
}

// Makes shared_gpu(); false, said on stderr, when there is no device.
inline bool make_shared_gpu() {
  auto created = gpu::SharedGpu::create(gpu::GraphicsApi::Dx12);
  if (!created) {
    std::fprintf(stderr, "Error: %s\n", created.error().full().c_str());
    return false;
  }
  shared_gpu() = std::move(created).value();
  return true;
}

// `rc`, or 1 once the validation layer has logged a Vulkan error (said on
// stderr): a run with one fails even when every test passed.
inline int failed_on_vulkan_errors(int rc) {
  if (gpu::SharedGpu::vulkan_errors() == 0) return rc;
  std::fprintf(stderr, "FAILED: %llu Vulkan errors were logged\n",
               static_cast<unsigned long long>(gpu::SharedGpu::vulkan_errors()));
  return 1;
}

}  // namespace playback::testing

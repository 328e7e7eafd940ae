// A Vulkan device for renderer tests: the first adapter (lavapipe under the
// harness), one graphics queue, and a debug messenger that records every
// validation error so each test can fail on them.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "renderers/gpu_device.h"

namespace player::renderers::testing {

struct GpuMessages {
  std::mutex m;
  std::vector<std::string> errors;  // m
};

class TestGpu {
 public:
  // Fails the calling test (and returns nullptr) without a Vulkan device.
  static std::unique_ptr<TestGpu> create();
  ~TestGpu();

  const GpuDevicePtr& device() const { return dev_; }
  // Validation errors seen so far.
  std::vector<std::string> errors() const;

 private:
  TestGpu() = default;
  GpuDevicePtr dev_;
  std::shared_ptr<GpuMessages> messages_ = std::make_shared<GpuMessages>();
  VkInstance instance_ = VK_NULL_HANDLE;
  VkDevice device_ = VK_NULL_HANDLE;
  VkDebugUtilsMessengerEXT messenger_ = VK_NULL_HANDLE;
};

}  // namespace player::renderers::testing

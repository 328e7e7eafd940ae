// The DMA-BUF export of a VA surface (libva's DRM PRIME 2 descriptor), its
// checks before import, and ownership of its file descriptors.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include <vulkan/vulkan_core.h>

#include "utils/result.h"

namespace player::renderers {

inline constexpr uint64_t kDrmFormatModInvalid = (uint64_t{1} << 56) - 1;

// Mirrors VADRMPRIMESurfaceDescriptor. Owns the objects' descriptors: on
// destruction every descriptor >= 0 among the first min(num_objects, 4)
// objects is closed once (a number shared by two objects is closed once)
// and set to -1. A descriptor Vulkan took over must be set to -1 first.
struct PrimeSurface {
  struct Object {
    int fd = -1;
    uint32_t size = 0;
    uint64_t drm_format_modifier = 0;
  };
  struct Layer {
    uint32_t drm_format = 0;
    uint32_t num_planes = 0;
    std::array<uint32_t, 4> object_index{};
    std::array<uint32_t, 4> offset{};
    std::array<uint32_t, 4> pitch{};
  };
  uint32_t fourcc = 0;
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t num_objects = 0;
  std::array<Object, 4> objects{};
  uint32_t num_layers = 0;
  std::array<Layer, 4> layers{};

  PrimeSurface() = default;
  PrimeSurface(const PrimeSurface&) = delete;
  PrimeSurface& operator=(const PrimeSurface&) = delete;
  ~PrimeSurface() { close_fds(); }
  void close_fds();
};

// "[78, 86, 49, 50]" for NV12: the fourcc's four bytes as decimals.
std::string fourcc_text(uint32_t fourcc);
constexpr uint32_t make_fourcc(char a, char b, char c, char d) {
  return static_cast<uint32_t>(static_cast<uint8_t>(a)) | static_cast<uint32_t>(static_cast<uint8_t>(b)) << 8 |
         static_cast<uint32_t>(static_cast<uint8_t>(c)) << 16 | static_cast<uint32_t>(static_cast<uint8_t>(d)) << 24;
}

// A mapped export format: the multi-planar image format and its two plane
// view formats.
struct ImportFormat {
  bool p010 = false;
  VkFormat image = VK_FORMAT_UNDEFINED;
  VkFormat plane0 = VK_FORMAT_UNDEFINED;
  VkFormat plane1 = VK_FORMAT_UNDEFINED;
};

// What the import needs from a checked export.
struct ImportPlan {
  ImportFormat format;
  uint32_t object = 0;  // the one object holding both planes
  int fd = -1;
  uint64_t modifier = kDrmFormatModInvalid;
  std::array<VkSubresourceLayout, 2> planes{};  // offset and row pitch of planes 0 and 1
};

// Checks, in this order: counts within 4; fourcc NV12 or P010 ("unsupported
// VAAPI surface fourcc [..] (only NV12 / P010 are mapped)"); 1 layer of 2
// planes ("VAAPI export has {} layer(s) / {} plane(s), expected 1 / 2");
// both planes in one object with an index below min(num_objects, 4) ("VAAPI
// export puts the planes in separate objects (not supported)"); a valid
// descriptor; plane offsets inside the object when its size is known.
Result<ImportPlan> check_export(const PrimeSurface& s);

// Explicit-modifier import: a valid modifier, the device's modifier
// extension enabled, and the driver says the combination is importable.
bool use_explicit_modifier(uint64_t modifier, bool extension_enabled, bool importable);

}  // namespace player::renderers

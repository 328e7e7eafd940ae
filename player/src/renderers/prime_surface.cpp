/*
 * Guards the handover of a VA surface to Vulkan: the export's file descriptors are closed once
 * each, and its layout is checked before an import is attempted. check_export only reads the
 * surface and returns a plan whose descriptor still belongs to the surface, so the surface must
 * outlive the plan's use or give the descriptor up by setting it to -1.
 */
#include "renderers/prime_surface.h"

#include <unistd.h>

#include <algorithm>

namespace player::renderers {

void PrimeSurface::close_fds() {
  // The clamp matters because a count above 4, which check_export rejects, still reaches this code
  // through the destructor.
  const uint32_t n = std::min<uint32_t>(num_objects, 4);
  for (uint32_t i = 0; i < n; ++i) {
    const int fd = objects[i].fd;
    if (fd < 0) continue;
    ::close(fd);
    // Objects sharing this descriptor number must not close it again.
    for (uint32_t j = i; j < n; ++j) {
      // Starting at i clears this entry too, so a repeated call closes nothing: for descriptors 7,
      // 7 the first pass closes 7 and sets both to -1.
      if (objects[j].fd == fd) objects[j].fd = -1;
    }
  }
}

std::string fourcc_text(uint32_t fourcc) {
  return fmt::format("[{}, {}, {}, {}]", fourcc & 0xff, (fourcc >> 8) & 0xff, (fourcc >> 16) & 0xff,
                     (fourcc >> 24) & 0xff);
}

Result<ImportPlan> check_export(const PrimeSurface& s) {
  if (s.num_objects > 4 || s.num_layers > 4) {
    return Err(Error::format("VAAPI export has {} object(s) and {} layer(s), at most 4 each", s.num_objects,
                             s.num_layers));
  }
  ImportPlan plan;
  if (s.fourcc == make_fourcc('N', 'V', '1', '2')) {
    plan.format = {false, VK_FORMAT_G8_B8R8_2PLANE_420_UNORM, VK_FORMAT_R8_UNORM, VK_FORMAT_R8G8_UNORM};
  } else if (s.fourcc == make_fourcc('P', '0', '1', '0')) {
    plan.format = {true, VK_FORMAT_G16_B16R16_2PLANE_420_UNORM, VK_FORMAT_R16_UNORM, VK_FORMAT_R16G16_UNORM};
  } else {
    return Err(Error::format("unsupported VAAPI surface fourcc {} (only NV12 / P010 are mapped)",
                             fourcc_text(s.fourcc)));
  }
  const uint32_t planes = s.num_layers > 0 ? s.layers[0].num_planes : 0;
  if (s.num_layers != 1 || planes != 2) {
    return Err(Error::format("VAAPI export has {} layer(s) / {} plane(s), expected 1 / 2", s.num_layers, planes));
  }
  const auto& layer = s.layers[0];
  const uint32_t objects = std::min<uint32_t>(s.num_objects, 4);
  if (layer.object_index[0] != layer.object_index[1] || layer.object_index[0] >= objects) {
    return Err(Error("VAAPI export puts the planes in separate objects (not supported)"));
  }
  plan.object = layer.object_index[0];
  const auto& obj = s.objects[plan.object];
  if (obj.fd < 0) return Err(Error::format("VAAPI export object {} has no file descriptor", plan.object));
  for (int p = 0; p < 2; ++p) {
    if (obj.size != 0 && layer.offset[p] >= obj.size) {
      return Err(Error::format("VAAPI export plane {} offset {} lies outside its object of {} bytes", p,
                               layer.offset[p], obj.size));
    }
    plan.planes[p].offset = layer.offset[p];
    // Only offset and pitch are filled; the other layout fields stay 0 from the plan's
    // initialiser.
    plan.planes[p].rowPitch = layer.pitch[p];
  }
  plan.fd = obj.fd;
  plan.modifier = obj.drm_format_modifier;
  return plan;
}

bool use_explicit_modifier(uint64_t modifier, bool extension_enabled, bool importable) {
  return modifier != kDrmFormatModInvalid && extension_enabled && importable;
}

}  // namespace player::renderers

// Export descriptor checks and descriptor accounting: any descriptor shape
// is refused or accepted without a crash, and every descriptor the export
// owned is closed exactly when the export goes.
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "renderers/prime_surface.h"

namespace {

struct Reader {
  const uint8_t* p;
  size_t n;
  uint32_t u32() {
    uint32_t v = 0;
    const size_t k = n < 4 ? n : 4;
    std::memcpy(&v, p, k);
    p += k;
    n -= k;
    return v;
  }
  uint8_t u8() {
    if (n == 0) return 0;
    --n;
    return *p++;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace player::renderers;
  Reader r{data, size};
  std::vector<int> owned;
  {
    PrimeSurface s;
    const uint8_t pick = r.u8();
    s.fourcc = pick & 1 ? make_fourcc('N', 'V', '1', '2') : pick & 2 ? make_fourcc('P', '0', '1', '0') : r.u32();
    s.width = r.u32();
    s.height = r.u32();
    s.num_objects = r.u8() % 8;
    for (uint32_t i = 0; i < 4; ++i) {
      const uint8_t how = r.u8() % 3;
      if (i >= s.num_objects || how == 0) {
        s.objects[i].fd = -1;
      } else if (how == 1 || i == 0) {
        s.objects[i].fd = memfd_create("fuzz", MFD_CLOEXEC);
        if (s.objects[i].fd >= 0) owned.push_back(s.objects[i].fd);
      } else {
        s.objects[i].fd = s.objects[i - 1].fd;  // one number in two objects
      }
      s.objects[i].size = r.u32();
      s.objects[i].drm_format_modifier = r.u8() & 1 ? kDrmFormatModInvalid : r.u32();
    }
    s.num_layers = r.u8() % 6;
    for (auto& l : s.layers) {
      l.num_planes = r.u8() % 6;
      for (int p = 0; p < 4; ++p) {
        l.object_index[p] = r.u8() % 6;
        l.offset[p] = r.u32();
        l.pitch[p] = r.u32();
      }
    }
    auto plan = check_export(s);
    if (plan.ok()) {
      if (plan->object >= 4 || plan->fd < 0 || s.objects[plan->object].fd != plan->fd) std::abort();
    }
    if (s.num_objects > 4) s.num_objects = 4;  // what the export takes over
  }
  for (int fd : owned) {
    if (fcntl(fd, F_GETFD) != -1) std::abort();  // leaked
  }
  return 0;
}

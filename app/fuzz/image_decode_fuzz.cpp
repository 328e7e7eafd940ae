// libFuzzer target for the picture decoding behind the image cache's caps.
// Properties: no input crashes or runs away; a picture that decodes has
// RGBA8 pixels of exactly width x height x 4 bytes within the pixel cap, and
// one decoded for a size class fits its box. The seeds hold big valid
// pictures, headers announcing too many pixels and cut-off files.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <span>

#include "catalog/images/image_decode.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // Qt's own reader messages for every rejected input would drown the run.
  ::setenv("QT_LOGGING_RULES", "qt.gui.imageio*=false", 1);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Each input twice: as it is, and into the poster class's box.
  for (auto box : {std::optional<image_cache::Box>{}, image_cache::box_of("w342")}) {
    auto img = image_cache::decode(std::span<const std::uint8_t>(data, size), box);
    if (!img) continue;
    const std::uint64_t n = std::uint64_t(img->width) * img->height;
    if (n == 0 || n > image_cache::kMaxPixels || img->bytes() != n * 4) std::abort();
    if (box && (img->width > box->width || img->height > box->height)) std::abort();
  }
  return 0;
}

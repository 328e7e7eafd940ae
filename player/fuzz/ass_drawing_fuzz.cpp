// ASS drawings: parse, transform, stroke and fill on a 640×360 window. A
// hostile drawing must stay within the fuzzer's RSS limit.
#include <cstdint>
#include <cstring>
#include <string_view>

#include "renderers/subtitle/ass/bitmap.h"

namespace ass = player::renderers::subtitle::ass;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // First byte: transform and border choice; the rest is the drawing.
  if (size < 1) return 0;
  const uint8_t mode = data[0];
  std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  auto d = ass::outline::parse_drawing(text);
  if (!d) return 0;
  ass::outline::Outline o = d->first;
  if (mode & 1) {
    const double s = 1.0 + (mode >> 4);
    o = ass::outline::transform_3d(o, {s, 0.2, 0, 0.1, s, 0, 0.0001 * (mode & 6), 0, 1});
  }
  if (!ass::outline::within_bounds(o)) return 0;
  const auto window = ass::bitmap::frame_window(640, 360, 16);
  if (mode & 8) o = ass::outline::stroke(o, 64.0 * (mode >> 4), 64.0 * (mode & 7), 64.0 * 640);
  std::optional<ass::bitmap::Bitmap> b;
  try {
    b = ass::bitmap::fill(o, window);
  } catch (const ass::bitmap::TooComplex&) {
    return 0;  // refused before the rasteriser sees it
  }
  if (b) {
    if (b->width > window.x1 - window.x0 || b->height > window.y1 - window.y0) __builtin_trap();
    ass::bitmap::synth_blur(*b, mode & 3, (mode & 0x30) / 8.0, (mode & 0xC0) / 16.0);
  }
  return 0;
}

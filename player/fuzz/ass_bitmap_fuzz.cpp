// Random coverage bitmaps through every image operation; sizes and
// variances bounded, results checked against the size formulas.
#include <cstdint>
#include <cstring>

#include "renderers/subtitle/ass/bitmap.h"

namespace ass = player::renderers::subtitle::ass;
using ass::bitmap::Bitmap;

// Reads size, blur strengths and shift from the first seven bytes and coverage from the rest, then
// blurs one copy with the scalar filters and one with the default filters and traps unless they
// are equal. An unshifted copy goes through the outline fix and a horizontal blur.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 8) return 0;
  const int w = 1 + data[0] % 64, h = 1 + data[1] % 64;
  const int be = data[2] % 8;
  const double r2x = data[3] * data[3] / 16.0, r2y = data[4] * data[4] / 64.0;
  const int dx = data[5] % 64, dy = data[6] % 64;
  Bitmap b{std::vector<uint8_t>(size_t(w) * h, 0), -3, 5, w, h};
  // Short input leaves the remaining pixels at 0.
  std::memcpy(b.data.data(), data + 7, std::min(size - 7, b.data.size()));
  Bitmap fill = b;
  ass::bitmap::shift(b, dx, dy);
  Bitmap scalar = b;
  ass::bitmap::force_scalar_filters(true);
  ass::bitmap::synth_blur(scalar, be, r2x, r2y);
  ass::bitmap::force_scalar_filters(false);
  ass::bitmap::synth_blur(b, be, r2x, r2y);
  if (!(scalar == b)) __builtin_trap();  // vectorised = baseline, bit for bit
  if (b.data.size() != size_t(b.width) * b.height) __builtin_trap();
  ass::bitmap::fix_outline(fill, b);
  Bitmap direct = fill;
  ass::bitmap::blur(direct, r2x, 0);
  const int lx = ass::bitmap::pyramid_level(r2x);
  if (lx == 0) {
    // The blur adds nx columns on each side: a kernel of 4 entries gives nx = 3, so width 10
    // becomes 16 and left -3 becomes -6.
    const int nx = int(ass::bitmap::gauss_kernel(r2x).size()) - 1;
    if (direct.width != w + 2 * nx || direct.left != -3 - nx) __builtin_trap();
  }
  return 0;
}

// rasterize_cue with arbitrary text, layout and sizes: the image stays within
// its caps and every pixel write stays inside the bitmap (ASan).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "renderers/subtitle/rasterizer/rasterizer.h"

using namespace player::renderers;
using namespace player::renderers::subtitle::rasterizer;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const FontSet fonts = *FontSet::load_builtin();
  if (size < 16) return 0;
  uint32_t target, cue_h;
  float scale, line_size;
  std::memcpy(&target, data, 4);
  std::memcpy(&cue_h, data + 4, 4);
  std::memcpy(&scale, data + 8, 4);
  std::memcpy(&line_size, data + 12, 4);
  // Realistic sizes mostly, any size sometimes.
  if (!(data[0] & 0x80)) target %= 8192, cue_h %= 8192;
  player::parsers::vtt::CueLayout layout;
  layout.size = line_size;
  layout.align = static_cast<player::parsers::vtt::TextAlign>(data[1] % 5);
  SubtitleStyle style;
  style.size_scale = scale;
  std::string_view text(reinterpret_cast<const char*>(data + 16), size - 16);
  auto img = rasterize_cue(fonts, text, layout, target, cue_h, style);
  if (!img) return 0;
  if (img->width > kMaxCueSide || img->height > kMaxCueSide) std::abort();
  if (img->rgba.size() != size_t(img->width) * img->height * 4) std::abort();
  if (img->height > std::max<uint64_t>(cue_h, uint64_t(img->line_height) + 4) && img->height > 8) std::abort();
  return 0;
}

// Font files from outside: sfnt, collections, WOFF and WOFF2, then the glyph
// path of the first glyphs of every face.
#include <cstdint>
#include <vector>

#include "renderers/subtitle/ass/bitmap.h"

namespace ass = player::renderers::subtitle::ass;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto faces = ass::fonts::faces_from_bytes(ass::fonts::FontData::shared(std::vector<uint8_t>(data, data + size)),
                                            ass::fonts::kAdded);
  for (const auto& f : faces) {
    for (uint32_t ch : {uint32_t('A'), uint32_t('g'), 0x4E2Du, 0x9E97u}) {
      const uint32_t id = f.glyph_for(ch);
      auto g = ass::outline::load_unit_glyph(f, id);
      if (!g) continue;
      auto [o, adv] = ass::outline::glyph_outline(f, *g, id, {true, true, true, true, false}, 24);
      (void)adv;
      try {
        ass::bitmap::fill(o, {-64, -64, 256, 256});
      } catch (const ass::bitmap::TooComplex&) {
        // a glyph of that many lines is refused, not rasterised
      }
      ass::outline::unit_v_advance(f, id);
    }
  }
  return 0;
}

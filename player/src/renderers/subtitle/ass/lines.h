// The layout phase of one ASS event: logical pen positions, line breaking by
// wrap style, trimming, line metrics, karaoke timing, visual order, line
// alignment, vertical shear, placement in the frame, the clip rectangle in
// frame pixels and the rotation origin of every part.
#pragma once

#include <cstdint>
#include <vector>

#include "renderers/subtitle/ass/context.h"
#include "renderers/subtitle/ass/records.h"

namespace player::renderers::subtitle::ass::layout {

inline constexpr int32_t kKaraokeBefore = -100000000, kKaraokeAfter = 100000000;

// Takes the shaped, outlined glyphs; fills the rest of the Text and sets
// `state.clip_rect` to frame pixels.
Text place_lines(std::vector<Glyph> glyphs, context::State& state);

}  // namespace player::renderers::subtitle::ass::layout

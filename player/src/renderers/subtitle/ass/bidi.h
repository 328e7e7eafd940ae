// Bidirectional order of an event's glyphs: embedding levels from FriBiDi
// (always base level 0) and our own rule-L2 reordering. Segments end after a
// paragraph separator or a letter-spaced glyph and before a segment start, so
// a style change inside a phrase orders each side on its own.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "renderers/subtitle/ass/records.h"

namespace player::renderers::subtitle::ass::bidi {

// One level per glyph; all zero (without analysis) when no glyph is strongly
// right-to-left or an Arabic number.
std::vector<uint8_t> levels(std::span<const layout::Glyph> glyphs);
// Glyph indices in visual order; segments also end before a line break.
std::vector<size_t> visual_order(std::span<const layout::Glyph> glyphs, std::span<const uint8_t> levels);

}  // namespace player::renderers::subtitle::ass::bidi

/*
 * Turns glyphs in logical order into embedding levels, and those into a drawing order. levels cuts
 * the list into segments and passes the ones with right-to-left content to FriBidi; visual_order
 * cuts it again and reverses runs by level. Both cut with the same helper, so no reversal crosses
 * a segment end. visual_order indexes the levels by glyph, so it needs one for each.
 */
#include "renderers/subtitle/ass/bidi.h"

#include <fribidi.h>

#include <algorithm>

namespace player::renderers::subtitle::ass::bidi {
namespace {

bool is_scalar(uint32_t c) { return c <= 0x10FFFF && (c < 0xD800 || c > 0xDFFF); }

// Left-to-right embeddings are not listed: without one of these types they give even levels only,
// which visual_order leaves in place.
bool needs_analysis(uint32_t c) {
  if (!is_scalar(c)) return false;
  const FriBidiCharType t = fribidi_get_bidi_type(c);
  return t == FRIBIDI_TYPE_AL || t == FRIBIDI_TYPE_AN || t == FRIBIDI_TYPE_FSI || t == FRIBIDI_TYPE_RTL ||
         t == FRIBIDI_TYPE_RLE || t == FRIBIDI_TYPE_RLI || t == FRIBIDI_TYPE_RLO;
}

bool is_paragraph_separator(uint32_t c) {
  return c == 0x0A || c == 0x0D || c == 0x1C || c == 0x1D || c == 0x1E || c == 0x85 || c == 0x2029;
}

// Half-open [begin, end) segments of the glyph list.
template <typename ExtraCut>
std::vector<std::pair<size_t, size_t>> segments(std::span<const layout::Glyph> glyphs, ExtraCut cut_before) {
  std::vector<std::pair<size_t, size_t>> out;
  size_t begin = 0;
  for (size_t i = 0; i < glyphs.size(); ++i) {
    // The test against begin prevents an empty segment when the glyph before has just closed one.
    if (i > begin && (glyphs[i].segment_start || cut_before(glyphs[i]))) {
      out.emplace_back(begin, i);
      begin = i;
    }
    const auto& g = glyphs[i];
    // Such a glyph still belongs to the segment it ends: spacing on glyph 2 of 5 gives [0, 3) and
    // [3, 5).
    if (is_paragraph_separator(g.code_point) || g.spacing != 0) {
      out.emplace_back(begin, i + 1);
      begin = i + 1;
    }
  }
  if (begin < glyphs.size()) out.emplace_back(begin, glyphs.size());
  return out;
}

}  // namespace

std::vector<uint8_t> levels(std::span<const layout::Glyph> glyphs) {
  std::vector<uint8_t> out(glyphs.size(), 0);
  if (std::none_of(glyphs.begin(), glyphs.end(), [](const auto& g) { return needs_analysis(g.code_point); }))
    return out;
  for (auto [begin, end] : segments(glyphs, [](const layout::Glyph&) { return false; })) {
    if (std::none_of(glyphs.begin() + long(begin), glyphs.begin() + long(end),
                     [](const auto& g) { return needs_analysis(g.code_point); }))
      continue;
    const size_t n = end - begin;
    std::vector<FriBidiChar> text(n);
    for (size_t i = 0; i < n; ++i) {
      const uint32_t c = glyphs[begin + i].code_point;
      // A placeholder instead of dropping the glyph keeps text and glyphs index for index, which
      // the copy back into out relies on.
      text[i] = is_scalar(c) ? c : 0xFFFC;
    }
    std::vector<FriBidiCharType> types(n);
    std::vector<FriBidiBracketType> brackets(n);
    std::vector<FriBidiLevel> lv(n);
    fribidi_get_bidi_types(text.data(), FriBidiStrIndex(n), types.data());
    fribidi_get_bracket_types(text.data(), FriBidiStrIndex(n), types.data(), brackets.data());
    FriBidiParType base = FRIBIDI_PAR_LTR;
    if (fribidi_get_par_embedding_levels_ex(types.data(), brackets.data(), FriBidiStrIndex(n), &base, lv.data()) == 0)
      continue;  // analysis failed: the segment stays left to right
    for (size_t i = 0; i < n; ++i) out[begin + i] = uint8_t(std::max<FriBidiLevel>(lv[i], 0));
  }
  return out;
}

std::vector<size_t> visual_order(std::span<const layout::Glyph> glyphs, std::span<const uint8_t> lv) {
  std::vector<size_t> order(glyphs.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  if (std::all_of(lv.begin(), lv.end(), [](uint8_t l) { return l == 0; })) return order;
  for (auto [begin, end] : segments(glyphs, [](const layout::Glyph& g) { return g.line_break != 0; })) {
    // Without an odd level lowest_odd stays at 255 and the reversal loop does not run.
    uint8_t highest = 0, lowest_odd = 255;
    for (size_t i = begin; i < end; ++i) {
      highest = std::max(highest, lv[i]);
      if (lv[i] % 2) lowest_odd = std::min(lowest_odd, lv[i]);
    }
    // L2: from the highest level down to the lowest odd one, reverse every
    // maximal run at that level or above.
    for (int level = highest; level >= int(lowest_odd) && level > 0; --level) {
      // Levels 0 1 1 2 2 1: the pass for level 2 gives 0 1 2 4 3 5, the pass for level 1 then
      // gives 0 5 3 4 2 1.
      size_t i = begin;
      while (i < end) {
        // Levels are looked up through order, since earlier passes have already moved glyphs.
        if (lv[order[i]] < level) {
          ++i;
          continue;
        }
        size_t j = i;
        while (j < end && lv[order[j]] >= level) ++j;
        std::reverse(order.begin() + long(i), order.begin() + long(j));
        i = j;
      }
    }
  }
  return order;
}

}  // namespace player::renderers::subtitle::ass::bidi

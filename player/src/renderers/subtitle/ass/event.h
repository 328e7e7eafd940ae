// The first phases of laying out one ASS event: glyph emission from the
// event's items (override blocks applied to the running state) and shaping
// (style segments, scripts, fallback faces, runs, bidi levels, shaped parts).
// Runs on one lane with that lane's caches; nothing is shared.
#pragma once

#include <optional>
#include <utility>
#include <vector>

#include "renderers/subtitle/ass/caches.h"
#include "renderers/subtitle/ass/context.h"
#include "renderers/subtitle/ass/profile.h"
#include "renderers/subtitle/ass/records.h"

namespace player::renderers::subtitle::ass::layout {

// Phase 1: one glyph per decoded character (\N, \n, \h and brace escapes
// resolved) or per drawing item; karaoke timing goes to the first glyph
// after its tag only. Leaves `state` as the event's final state.
std::vector<Glyph> emit_glyphs(context::State& state, Caches& caches);

// Phase 2: segment starts, scripts, skips of ignorable characters, fallback
// faces, run numbers, bidi levels and the shaped parts of every text glyph.
void shape_glyphs(std::vector<Glyph>& glyphs, const parsers::ass::AssScript& script, Caches& caches);

// Phase 3: outlines, boxes and line metrics of every part (text at em size
// 256, scaled per glyph; drawings at 1 / 2^(p-1)), italic correction and
// letter spacing.
void glyph_outlines(std::vector<Glyph>& glyphs, const context::State& state, Caches& caches);

struct LaidOut {
  Text text;
  context::State state;  // the event's final state; clip_rect in frame pixels
};

// Phases 1 to 4 of one event at `time_ms` with the lane's caches, each timed
// for ASS_PROFILE; nullopt when the event yields no glyph.
std::optional<LaidOut> lay_out(Caches& caches, const parsers::ass::AssScript& script, size_t event_index,
                               int64_t time_ms, const RenderParams& params, PhaseClock& clock);

}  // namespace player::renderers::subtitle::ass::layout

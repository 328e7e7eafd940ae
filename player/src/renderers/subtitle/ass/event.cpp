/*
 * Turns one event at one time into laid-out text, in the fixed order of lay_out(): emit, shape,
 * load outlines, place lines. emit_glyphs() walks the event's items; tags change the running
 * state, and text copies it into a glyph per character or per drawing. shape_glyphs() cuts the
 * glyphs into runs and fills their parts with faces, glyph ids and advances, which
 * glyph_outlines() needs to fetch outlines and boxes. The later steps get the state as the last
 * tag left it, so whatever may differ between glyphs has to be stored in the glyph.
 */
#include "renderers/subtitle/ass/event.h"

#include <bit>
#include <cmath>
#include <limits>

#include "renderers/subtitle/ass/bidi.h"
#include "renderers/subtitle/ass/lines.h"
#include "renderers/subtitle/ass/profile.h"
#include "renderers/subtitle/ass/outline.h"
#include "renderers/subtitle/ass/shape.h"

namespace player::renderers::subtitle::ass::layout {
namespace {

// Rounds halves to even in the default rounding mode (2.5 gives 2, 3.5 gives 4), clamps to the
// int32_t range and turns NaN into 0.
int32_t rint32(double v) {
  if (std::isnan(v)) return 0;
  v = std::nearbyint(v);
  if (v >= double(std::numeric_limits<int32_t>::max())) return std::numeric_limits<int32_t>::max();
  if (v <= double(std::numeric_limits<int32_t>::min())) return std::numeric_limits<int32_t>::min();
  return int32_t(v);
}

// One UTF-8 character at `i`; invalid bytes decode as U+FFFD one at a time.
uint32_t next_utf8(std::string_view s, size_t& i) {
  const auto b = [&](size_t k) { return uint8_t(s[k]); };
  const uint8_t c = b(i);
  // The lead byte sets the length; a stray continuation byte or one from 0xF8 up gives 0. Encoded
  // surrogates and values above 0x10FFFF still get through here, and shape_glyphs() replaces them
  // before shaping.
  int len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
  if (len == 0 || i + len > s.size()) {
    ++i;
    return 0xFFFD;
  }
  // The mask keeps the lead byte's payload bits. For C3 A9 it leaves 3, and 3 << 6 | 0x29 is
  // U+00E9.
  uint32_t cp = len == 1 ? c : c & (0x7F >> len);
  for (int k = 1; k < len; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) {
      ++i;
      return 0xFFFD;
    }
    cp = cp << 6 | (b(i + k) & 0x3F);
  }
  i += len;
  return cp;
}

// Takes a snapshot of the state, so tags applied later do not reach glyphs already emitted.
Glyph from_state(const context::State& s) {
  Glyph g;
  g.font = s.font;
  g.drawing_scale = s.drawing_scale;
  // trunc drops the fraction (2.7 becomes 2), which leaves rint32 only the clamping to do.
  g.baseline_offset = rint32(std::trunc(s.baseline_offset));
  g.colors = s.colors;
  g.blur = s.blur;
  // Huge borders and shadows cost outlines and bitmaps in proportion but show
  // no more than these.
  const auto fx = s.visible_effects();
  g.shadow_x = fx.shadow_x, g.shadow_y = fx.shadow_y;
  g.rot_x = s.rot_x, g.rot_y = s.rot_y, g.rot_z = s.rot_z;
  g.shear_x = s.shear_x, g.shear_y = s.shear_y;
  g.border_x = fx.border_x, g.border_y = fx.border_y;
  g.spacing = s.spacing;
  g.be = s.be;
  g.border_style = s.border_style;
  g.bold = s.bold, g.italic = s.italic;
  g.fade_alpha = s.fade_alpha;
  g.scale_x = s.scale_x, g.scale_y = s.scale_y;
  g.karaoke_value = s.karaoke_duration_ms;
  g.karaoke_start_ms = s.karaoke_start_ms;
  g.karaoke_start_set = s.karaoke_start_set;
  g.karaoke_kind = s.karaoke_kind;
  g.decoration = uint8_t((s.underline ? kDecorUnderline : 0) | (s.strikeout ? kDecorStrikeout : 0));
  return g;
}

// Called after each emitted glyph, so the timing of a karaoke tag sits on the first glyph after it
// alone. mark_segments() relies on this to find where a syllable begins.
void clear_karaoke(context::State& s) {
  s.karaoke_kind = 0;
  s.karaoke_duration_ms = 0;
  s.karaoke_start_ms = 0;
  s.karaoke_start_set = false;
}

bool vertical_font(const context::State& s) { return !s.font_name.empty() && s.font_name[0] == '@'; }

void emit_text(std::string_view text, context::State& s, std::vector<Glyph>& out) {
  const bool hard_n = s.wrap_style == 2;
  const double k = std::abs(s.font_size * s.play_scale[1]);
  const auto emit = [&](uint32_t c) {
    Glyph g = from_state(s);
    g.code_point = c;
    // Under an '@' font the characters below U+02F1, Latin letters among them, do not get the
    // vertical flag.
    if (vertical_font(s) && c >= 0x02F1) g.decoration |= kDecorVertical;
    // Text is shaped and outlined at a fixed size of 256, with the real size moved into the scale,
    // so the size handed to the caches does not vary with the font size. For k = 48 the scale is
    // multiplied by 0.1875 and size_ratio is 5.33. A k of 0 would divide by zero and is left out.
    if (k != 0) {
      g.size = 256;
      g.scale_x *= k / 256;
      g.scale_y *= k / 256;
      g.size_ratio = 256 / k;
    }
    // Kept apart from the advance, which shaping has yet to fill in; glyph_outlines() adds it at
    // the end.
    g.letter_spacing = rint32(s.spacing * s.play_scale[0] / s.params.aspect * s.scale_x * 64);
    out.push_back(std::move(g));
    clear_karaoke(s);
  };
  for (size_t i = 0; i < text.size();) {
    if (text[i] == '\\' && i + 1 < text.size()) {
      const char n = text[i + 1];
      if (n == 'N' || n == 'n' || n == 'h' || n == '{' || n == '}') {
        // \n breaks the line only in wrap style 2 and is a space otherwise; \h is a no-break
        // space.
        emit(n == 'N' ? '\n' : n == 'n' ? (hard_n ? '\n' : ' ') : n == 'h' ? 0xA0 : uint32_t(n));
        i += 2;
        continue;
      }
      // For an unknown escape just the backslash is emitted, and the character after it is read
      // again as ordinary text.
      emit('\\');
      ++i;
      continue;
    }
    const uint32_t c = next_utf8(text, i);
    emit(c == '\t' ? ' ' : c);
  }
}

// Decides whether b may continue a's segment. Fonts are compared by family and vertical flag, not
// by cache index, and a drawing matches nothing, so it stands in a segment of its own.
bool same_style(const Glyph& a, const Glyph& b, const Caches& caches) {
  if (a.drawing || b.drawing) return false;
  if (a.font.has_value() != b.font.has_value()) return false;
  if (a.font && b.font) {
    const auto& fa = caches.fonts.fonts[*a.font].desc;
    const auto& fb = caches.fonts.fonts[*b.font].desc;
    if (fa.family != fb.family || fa.vertical != fb.vertical) return false;
  }
  return a.size == b.size && a.colors == b.colors && a.be == b.be && a.blur == b.blur && a.shadow_x == b.shadow_x &&
         a.shadow_y == b.shadow_y && a.rot_x == b.rot_x && a.rot_y == b.rot_y && a.rot_z == b.rot_z &&
         a.shear_x == b.shear_x && a.shear_y == b.shear_y && a.scale_x == b.scale_x && a.scale_y == b.scale_y &&
         a.border_style == b.border_style && a.border_x == b.border_x && a.border_y == b.border_y &&
         a.spacing == b.spacing && a.italic == b.italic && a.bold == b.bold &&
         (a.decoration & 3) == (b.decoration & 3);
}

void mark_segments(std::vector<Glyph>& glyphs, const Caches& caches) {
  uint8_t last_kind = 0;
  for (size_t i = 0; i < glyphs.size(); ++i) {
    auto& g = glyphs[i];
    bool start = i == 0;
    if (!start) {
      // A nonzero duration opens a segment each time. With a zero duration the kind must differ
      // from the last one seen, which is remembered across the glyphs in between because
      // clear_karaoke() has set theirs to 0.
      start = g.karaoke_value != 0 || (g.karaoke_kind != 0 && g.karaoke_kind != last_kind) ||
              !same_style(glyphs[i - 1], g, caches);
    }
    if (g.karaoke_kind != 0) last_kind = g.karaoke_kind;
    g.segment_start = start;
  }
}

// Brings the shaper's values to the glyph's scale. The y values change sign because the shaper
// counts upwards and the layout downwards.
void fill_part(Glyph& g, Part& p, const shape::Shaped& s, size_t face) {
  p.face = face;
  p.glyph_id = s.glyph_id;
  p.offset_x = rint32(s.x_offset * g.scale_x);
  p.offset_y = rint32(-s.y_offset * g.scale_y);
  p.advance_x = rint32(s.x_advance * g.scale_x);
  p.advance_y = rint32(-s.y_advance * g.scale_y);
}

// Keeps the box twice: unscaled in outline_box, and scaled and rounded in box_x0 to box_y1.
// shift_y is already in scaled units and so is added after the multiplication.
void scale_box(Part& p, const outline::Rect& r, double shift_y) {
  p.outline_box = std::array<double, 4>{r.min_x, r.min_y, r.max_x, r.max_y};
  p.box_x0 = rint32(r.min_x * p.out_scale_x);
  p.box_y0 = rint32(r.min_y * p.out_scale_y + shift_y);
  p.box_x1 = rint32(r.max_x * p.out_scale_x);
  p.box_y1 = rint32(r.max_y * p.out_scale_y + shift_y);
}

void drawing_part(Glyph& g, Part& p, const context::State& state, Caches& caches) {
  const auto& d = caches.drawing(*g.drawing);
  // A drawing without an outline leaves the part and the glyph's advance as they were.
  if (!d) return;
  const uint32_t n = uint32_t(g.drawing_scale - 1) & 31;
  // Each step of the drawing scale halves the size: 1 gives a factor of 1, and 4 gives n = 3 and
  // 1/8. At n = 31 the drawing shrinks to nothing.
  const double factor = n == 31 ? 0 : 1.0 / double(1u << n);
  p.outline = d->first;
  p.out_scale_x = g.scale_x * factor * state.play_scale[0] / state.params.aspect;
  p.out_scale_y = factor * g.scale_y * state.play_scale[1];
  const auto& r = d->second;
  // The height above the baseline. A drawing 100 high with a baseline offset of 20 has h = 80 *
  // 64: at scale 1 it gets an ascender of 80 pixels and a descender of 20, and is moved up by 80.
  const double h = (r.max_y - r.min_y) - double(g.baseline_offset) * 64;
  p.shift_x = 0;
  p.shift_y = -h * p.out_scale_y;
  p.advance_x = rint32((r.max_x - r.min_x) * p.out_scale_x);
  p.advance_y = 0;
  scale_box(p, r, p.shift_y);
  p.ascender = rint32(h * p.out_scale_y);
  p.descender = rint32(double(g.baseline_offset) * 64 * p.out_scale_y);
  g.advance_x = p.advance_x;
  g.advance_y = 0;
}

void text_part(const Glyph& g, Part& p, Caches& caches) {
  const auto& font = caches.fonts.fonts[*g.font];
  const auto& face = *caches.db.faces[p.face];
  outline::GlyphFlags flags;
  // Styles the face lacks are imitated: a slant for an italic value of 56 or more, and emboldening
  // when the wanted weight exceeds the face's by more than 150. So 700 on a face of 400 is
  // emboldened, 500 is not.
  flags.synth_italic = font.desc.italic >= 56 && !face.italic;
  flags.synth_bold = !face.bold && font.desc.weight - int32_t(face.weight) > 150;
  flags.underline = g.decoration & kDecorUnderline;
  flags.strikeout = g.decoration & kDecorStrikeout;
  flags.vertical = g.decoration & kDecorVertical;
  const auto sized = caches.sized(face, p.face, p.glyph_id, g.size, flags);
  if (!sized) return;
  p.outline = sized->outline;
  p.out_scale_x = g.scale_x;
  p.out_scale_y = g.scale_y;
  p.shift_x = p.shift_y = 0;
  const double a = face.ascender, d = face.descender;
  // Scales font units so that ascender to descender, not the em, spans the size. With 800 and -200
  // at size 256, m is 16.384, giving 13107 and 3277 before out_scale_y. A face with no usable
  // height falls back to its em.
  const double m = g.size * 64 / (a - d > 0 ? a - d : std::max<double>(face.units_per_em, 1));
  p.ascender = rint32(std::round(a * m) * p.out_scale_y);
  p.descender = rint32(std::round(-d * m) * p.out_scale_y);
  if (sized->cbox) scale_box(p, *sized->cbox, 0);
}

}  // namespace

// Runs after shape_glyphs(), which sets the face, glyph id and skip flag read here. It adds letter
// spacing to the advances in place, so a second run over the same glyphs would add it twice.
void glyph_outlines(std::vector<Glyph>& glyphs, const context::State& state, Caches& caches) {
  for (size_t i = 0; i < glyphs.size(); ++i) {
    Glyph& g = glyphs[i];
    if (g.drawing) {
      drawing_part(g, g.parts.front(), state, caches);
    } else if (g.font && !g.skip) {
      for (auto& p : g.parts) text_part(g, p, caches);
    }
    if (i > 0 && glyphs[i - 1].italic && !g.italic) {
      // The italic overhang of the previous word must not run into this one.
      size_t k = i - 1;
      // Steps back over italic glyphs with an empty box, such as spaces, to the last one that
      // shows something.
      while (k > 0) {
        const auto& f = glyphs[k].parts.front();
        if (f.box_x1 > f.box_x0 || !glyphs[k].italic) break;
        --k;
      }
      // Widens the advance to the glyph's right edge: with an advance of 640 and an edge at 700 it
      // becomes 700.
      glyphs[k].advance_x = std::max(glyphs[k].advance_x, glyphs[k].parts.front().box_x1);
    }
    g.advance_x = rint32(double(g.advance_x) + g.letter_spacing);
  }
}

std::vector<Glyph> emit_glyphs(context::State& state, Caches& caches) {
  std::vector<Glyph> out;
  for (const auto& item : state.event->items) {
    if (const auto* tags = std::get_if<parsers::ass::item::Tags>(&item.v)) {
      state.apply_tags(tags->tags, false, 1.0, caches.db, caches.fonts);
      continue;
    }
    const auto& text = std::get<parsers::ass::item::Text>(item.v).text;
    if (state.drawing_scale != 0) {
      // While a drawing scale is set, a whole text item becomes one glyph. It keeps its real size
      // instead of 256, because drawing_part() applies the play scale itself.
      Glyph g = from_state(state);
      g.drawing = text;
      g.code_point = kDrawingCodePoint;
      g.script = shape::kZyyy;
      g.size = std::abs(state.font_size * state.play_scale[1]);
      out.push_back(std::move(g));
      clear_karaoke(state);
      continue;
    }
    emit_text(text, state, out);
  }
  return out;
}

void shape_glyphs(std::vector<Glyph>& glyphs, const parsers::ass::AssScript& script, Caches& caches) {
  mark_segments(glyphs, caches);
  shape::resolve_scripts(glyphs);
  for (size_t i = 0; i < glyphs.size(); ++i) {
    auto& g = glyphs[i];
    if (g.drawing) g.script = shape::kZyyy;
    if (shape::is_ignorable(g.code_point)) {
      g.skip = true;
      // An ignorable character takes over the face slot of the glyph before it instead of looking
      // one up.
      if (i > 0) g.face_slot = glyphs[i - 1].face_slot;
      continue;
    }
    if (!g.drawing && g.font) std::tie(g.face_slot, g.cmap_glyph) = caches.fonts.fonts[*g.font].glyph(caches.db, g.code_point);
  }
  shape::assign_runs(glyphs);
  const auto levels = bidi::levels(glyphs);
  for (size_t i = 0; i < glyphs.size(); ++i) {
    glyphs[i].bidi_level = levels[i];
    // From here on skip means that shaping has produced nothing for this character. It replaces
    // the marks set above and is cleared when the shaper returns a glyph for it.
    glyphs[i].skip = !glyphs[i].drawing;
  }
  for (size_t begin = 0; begin < glyphs.size();) {
    size_t end = begin + 1;
    while (end < glyphs.size() && glyphs[end].run_id == glyphs[begin].run_id &&
           glyphs[end].bidi_level == glyphs[begin].bidi_level)
      ++end;
    Glyph& first = glyphs[begin];
    // The first glyph speaks for the whole run: its font, face slot, size, script and spacing are
    // used to shape all of it.
    if (first.drawing || !first.font) {
      begin = end;
      continue;
    }
    const auto& font = caches.fonts.fonts[*first.font];
    if (font.faces.empty()) {
      begin = end;
      continue;
    }
    const size_t face_index = font.faces[std::min(first.face_slot, font.faces.size() - 1)];
    const auto& face = *caches.db.faces[face_index];
    std::vector<uint32_t> chars;
    for (size_t i = begin; i < end; ++i) {
      const uint32_t c = glyphs[i].code_point;
      // A value that is no valid Unicode scalar is shaped as U+FFFD; the glyph keeps its own code
      // point.
      chars.push_back(c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF) ? 0xFFFD : c);
    }
    shape::RunOptions opt;
    opt.language = shape::run_language(script.language.value_or(""), first.script);
    opt.script = first.script;
    // Odd bidi levels run right to left.
    opt.rtl = first.bidi_level % 2;
    opt.vertical = font.desc.vertical;
    opt.kerning = script.kerning;
    // A ligature would fuse letters that the spacing is meant to set apart.
    opt.ligatures = first.spacing == 0;
    std::vector<bool> filled(end - begin, false);
    for (const auto& s : shape::shape_run_cached(face, chars, opt, face_index, first.size, caches.plans, caches.runs)) {
      if (s.cluster >= end - begin) continue;
      // The cluster is an index into the run and leads back to the character. If the shaper gives
      // one character two glyphs, the second gets a new part and both advances add up.
      Glyph& g = glyphs[begin + s.cluster];
      if (filled[s.cluster]) g.parts.push_back(g.parts.back());
      filled[s.cluster] = true;
      Part& p = g.parts.back();
      fill_part(g, p, s, face_index);
      if (g.decoration & kDecorVertical) {
        const double h = double(face.ascender) - double(face.descender);
        const double d = h > 0 ? h : std::max<double>(face.units_per_em, 1);
        p.advance_x = rint32(outline::unit_v_advance(face, s.glyph_id) * g.size * 64 / d);
      }
      g.advance_x = rint32(double(g.advance_x) + p.advance_x);
      g.advance_y = rint32(double(g.advance_y) + p.advance_y);
      g.skip = false;
    }
    for (size_t i = begin; i < end; ++i) {
      Glyph& g = glyphs[i];
      // A character swallowed by a ligature got no glyph. It receives the run's face and its own
      // cmap glyph id but keeps skip, so glyph_outlines() loads nothing for it.
      if (!filled[i - begin] && g.skip) {
        g.parts.front().face = face_index;
        g.parts.front().glyph_id = g.cmap_glyph;
      }
    }
    begin = end;
  }
}

std::optional<LaidOut> lay_out(Caches& caches, const parsers::ass::AssScript& script, size_t event_index,
                               int64_t time_ms, const RenderParams& params, PhaseClock& clock) {
  auto state = context::State::create(script, script.events[event_index], time_ms, params, caches.db, caches.fonts);
  auto glyphs = emit_glyphs(state, caches);
  clock.mark("parse");
  // An event with tags alone or with empty text ends here, since there is nothing to shape or
  // place.
  if (glyphs.empty()) return std::nullopt;
  shape_glyphs(glyphs, script, caches);
  clock.mark("shape");
  glyph_outlines(glyphs, state, caches);
  clock.mark("outlines");
  Text text = place_lines(std::move(glyphs), state);
  clock.mark("layout");
  // The state can be moved out only now, because place_lines() still needed it.
  return LaidOut{std::move(text), std::move(state)};
}

}  // namespace player::renderers::subtitle::ass::layout

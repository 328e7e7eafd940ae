/*
 * Turns a run of shaped glyphs into placed lines of text. place_lines gives the glyphs provisional
 * positions in reading order, breaks and trims the lines, measures them, times karaoke, then
 * places the glyphs in visual order, aligns and shears them. The steps talk through fields of the
 * glyphs: line_break (1 for a wrap, 2 for a newline), skip, trimmed and segment_start, so their
 * order matters. Glyph positions are in 1/64 pixel, line heights and block edges in pixels, and
 * the conversions to 32 bits saturate.
 */
#include "renderers/subtitle/ass/lines.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "renderers/subtitle/ass/bidi.h"

namespace player::renderers::subtitle::ass::layout {
namespace {

// Casting a double outside the target range is undefined, so limits and NaN are handled first; the
// rest truncates towards zero.
int32_t sat32(double v) {
  if (std::isnan(v)) return 0;
  if (v >= double(std::numeric_limits<int32_t>::max())) return std::numeric_limits<int32_t>::max();
  if (v <= double(std::numeric_limits<int32_t>::min())) return std::numeric_limits<int32_t>::min();
  return int32_t(v);
}
// Halves go to the even neighbour in the default rounding mode, 2.5 to 2, unlike round_away, which
// gives 3.
int32_t rint32(double v) { return sat32(std::nearbyint(v)); }
int64_t sat64(double v) {
  if (std::isnan(v)) return 0;
  if (v >= 0x1p63) return std::numeric_limits<int64_t>::max();
  if (v <= -0x1p63) return std::numeric_limits<int64_t>::min();
  return int64_t(v);
}
int32_t add32(int64_t a, int64_t b) { return sat32(double(a + b)); }

bool is_space(const Glyph& g) { return g.code_point == ' '; }
bool is_lf(const Glyph& g) { return g.code_point == '\n'; }

struct Frame {
  double sx, sy, W;
  int32_t margin_l, margin_r, margin_v;
};

// Width in pixels from glyph a's left box edge to glyph b's right one.
double span_width(const std::vector<Glyph>& g, size_t a, size_t b) {
  const auto& pa = g[a].parts.front();
  const auto& pb = g[b].parts.front();
  return (double(pb.pos_x) + pb.box_x1 - (double(pa.pos_x) + pa.box_x0)) / 64;
}

// Wraps at the last space once the line reaches W. With glyphs 10 pixels wide and W = 60, "aaa
// bbb" reaches 60 at glyph 5, so glyph 4 starts a new line. The space is then forgotten, so a word
// wider than W runs over unbroken.
void greedy(std::vector<Glyph>& g, double W) {
  size_t s = 0;
  std::optional<size_t> space;
  for (size_t i = 0; i < g.size(); ++i) {
    if (is_lf(g[i])) {
      if (i + 1 < g.size()) {
        g[i + 1].line_break = 2;
        s = i + 1;
      }
      space.reset();
    } else if (is_space(g[i])) {
      space = i;
    } else if (i != s && span_width(g, s, i) >= W && space && *space + 1 < g.size()) {
      g[*space + 1].line_break = 1;
      s = *space + 1;
      space.reset();
    }
  }
}

// For two lines parted by a wrap, tries the upper line's last word on the lower line and keeps the
// move if their widths come closer. Widths 100 and 20 with a last word of 30 and a space of 10
// become 60 and 60. A kept move puts the break nearer the start, so repeated passes come to an
// end.
bool balance_pass(std::vector<Glyph>& g) {
  std::vector<size_t> starts{0};
  for (size_t i = 1; i < g.size(); ++i)
    if (g[i].line_break) starts.push_back(i);
  starts.push_back(g.size());
  bool changed = false;
  for (size_t k = 0; k + 2 < starts.size(); ++k) {
    const size_t s1 = starts[k], s2 = starts[k + 1], s3 = starts[k + 2];
    // Breaks from a newline stay where they are.
    if (g[s2].line_break != 1) continue;
    // Spaces at the line's end do not count in its width, and the space before them is the one to
    // break at.
    size_t e = s2 - 1;
    while (e > s1 && is_space(g[e])) --e;
    std::optional<size_t> last_space;
    for (size_t i = s1; i <= e; ++i)
      if (is_space(g[i])) last_space = i;
    if (!last_space) continue;
    const size_t w = *last_space + 1;
    size_t e1 = *last_space;
    while (e1 > s1 && is_space(g[e1])) --e1;
    if (is_space(g[e1])) e1 = s1;
    size_t f = s3 - 1;
    while (f > s2 && is_space(g[f])) --f;
    const double l1 = span_width(g, s1, e), l2 = span_width(g, s2, f);
    const double l1p = span_width(g, s1, e1), l2p = span_width(g, w, f);
    if (std::abs(l1 - l2) > std::abs(l1p - l2p)) {
      g[w].line_break = 1;
      g[s2].line_break = 0;
      starts[k + 1] = w;
      changed = true;
    }
  }
  return changed;
}

void break_lines(std::vector<Glyph>& g, int32_t wrap_style, double W) {
  // Style 2 breaks at newlines alone, style 1 also wraps, and other values balance the wrapped
  // lines as well.
  if (wrap_style == 2) {
    for (size_t i = 0; i + 1 < g.size(); ++i)
      if (is_lf(g[i])) g[i + 1].line_break = 2;
    return;
  }
  greedy(g, W);
  if (wrap_style == 1) return;
  while (balance_pass(g)) {
  }
}

void trim(std::vector<Glyph>& g) {
  // A glyph that starts a line is not trimmable, which keeps the cuts from running over into a
  // neighbouring line.
  const auto trimmable = [&](size_t i) { return (is_space(g[i]) || is_lf(g[i])) && g[i].line_break == 0; };
  const auto cut = [&](size_t i) { g[i].skip = g[i].trimmed = true; };
  for (size_t i = g.size(); i-- > 1 && trimmable(i);) cut(i);
  size_t i = 0;
  while (i < g.size() && trimmable(i)) cut(i++);
  if (i < g.size()) g[i].segment_start = true;
  for (size_t b = 1; b < g.size(); ++b) {
    if (!g[b].line_break) continue;
    for (size_t k = b; k-- > 1 && trimmable(k);) cut(k);
    // The starting glyph fails trimmable because of its own break, so it is cut here; the first
    // glyph left then starts the segment.
    if (is_space(g[b]) || is_lf(g[b])) {
      cut(b);
      size_t k = b + 1;
      while (k < g.size() && trimmable(k)) cut(k++);
      if (k < g.size()) g[k].segment_start = true;
    } else {
      g[b].segment_start = true;
    }
  }
}

void measure(Text& t, const context::State& s) {
  const auto& g = t.glyphs;
  std::vector<size_t> starts{0};
  for (size_t i = 1; i < g.size(); ++i)
    if (g[i].line_break) starts.push_back(i);
  starts.push_back(g.size());
  double height = 0;
  int32_t bx_max = 0;
  for (size_t k = 0; k + 1 < starts.size(); ++k) {
    const size_t a = starts[k], b = starts[k + 1];
    // A line with nothing left after trimming still takes up height, so its trimmed glyphs are
    // measured after all.
    const bool empty = std::all_of(g.begin() + long(a), g.begin() + long(b), [](const Glyph& x) { return x.trimmed; });
    int32_t asc = 0, desc = 0;
    double bx = 0, by = 0;
    bool all_lf = true;
    for (size_t i = a; i < b; ++i) {
      if (g[i].trimmed && !empty) continue;
      asc = std::max(asc, g[i].parts.front().ascender);
      desc = std::max(desc, g[i].parts.front().descender);
      bx = std::max(bx, g[i].border_x);
      by = std::max(by, g[i].border_y);
      all_lf = all_lf && is_lf(g[i]);
    }
    // A line of newlines alone counts half: ascender 1280 and descender 320 give 12.5 pixels
    // instead of 25.
    const double unit = all_lf ? 1.0 / 128 : 1.0 / 64;
    t.lines.push_back({asc * unit, desc * unit});
    height += asc * unit + desc * unit;
    const int32_t border_y = sat32(std::trunc(by * s.border_scale[1] + 0.5));
    if (k == 0) t.first_border = border_y;
    t.last_border = border_y;
    bx_max = std::max(bx_max, sat32(std::trunc(bx * s.border_scale[0] + 0.5)));
  }
  t.height = height;
  t.border_x = bx_max;
}

// A syllable runs from one segment_start to the next, and T carries the time at which the next one
// begins. Syllables of 500 and 300 ms without offsets cover 0 to 500 and 500 to 800 after the
// event's start. Kind 2 sweeps over its duration; other kinds switch at their start. A syllable
// without a kind takes the last one seen.
void time_karaoke(std::vector<Glyph>& g, const context::State& s) {
  const int64_t elapsed = s.time_ms - s.event->start_ms;
  int64_t T = 0, extra = 0;
  bool restart = false;
  uint8_t last_kind = 0;
  for (size_t a = 0; a < g.size();) {
    size_t b = a + 1;
    while (b < g.size() && !g[b].segment_start) ++b;
    const Glyph& first = g[a];
    const uint8_t kind = first.karaoke_kind ? first.karaoke_kind : last_kind;
    // Start offsets of the syllable's other glyphs carry into the next syllable's time.
    for (size_t i = a + 1; i < b; ++i) {
      if (g[i].karaoke_start_set) extra = 0, restart = true;
      extra += g[i].karaoke_start_ms;
    }
    if (kind == 0) {
      a = b;
      continue;
    }
    last_kind = kind;
    const int64_t start = (first.karaoke_start_set ? 0 : T) + first.karaoke_start_ms;
    const int64_t duration = first.karaoke_value;
    const int64_t end = kind == 2 ? start + duration : start;
    T = restart ? extra : start + duration + extra;
    extra = 0;
    restart = false;
    int64_t x;
    if (elapsed < start) {
      x = kKaraokeBefore;
    } else if (elapsed >= end) {
      x = kKaraokeAfter;
    } else {
      size_t F = a, L = b - 1;
      while (F < b && g[F].skip) ++F;
      while (L > F && g[L].skip) --L;
      if (F == b) F = L = a;
      // elapsed lies from start up to but not at end here, so the divisor is above 0.
      double t = double(elapsed - start) / double(end - start);
      const double r = std::fmod(first.rot_z, 360.0);
      // Text turned upside down is swept from its other end: the fraction is reversed and the two
      // colours change places.
      if (r > 90 && r < 270) {
        t = 1 - t;
        for (size_t i = a; i < b; ++i) std::swap(g[i].colors[0], g[i].colors[1]);
      }
      const auto& pf = g[F].parts.front();
      const auto& pl = g[L].parts.front();
      x = int64_t(pf.pos_x) + rint32((double(pl.pos_x) - pf.pos_x + pl.advance_x) * t);
    }
    for (size_t i = a; i < b; ++i) {
      g[i].karaoke_kind = kind;
      // Stored relative to each glyph, so moving the line later does not disturb it: a sweep at
      // 3200 gives 1200 to a glyph at 2000.
      g[i].karaoke_value = sat32(double(x - g[i].parts.front().pos_x));
    }
    a = b;
  }
}

// The first baseline is y = 0. The next lies one descender and one ascender lower: 5 and 20 pixels
// add 1600. Breaks are read in logical order while glyphs come from t.order, which works because
// reordering stays inside a line.
void place_visual(Text& t) {
  auto& g = t.glyphs;
  std::vector<uint8_t> levels(g.size());
  for (size_t i = 0; i < g.size(); ++i) levels[i] = g[i].bidi_level;
  t.order = bidi::visual_order(g, levels);
  int64_t x = 0, y = 0;
  size_t line = 0;
  for (size_t k = 0; k < g.size(); ++k) {
    if (k > 0 && g[k].line_break && line + 1 < t.lines.size()) {
      x = 0;
      // Two saturated halves may pass the 32-bit range together.
      y += int64_t(rint32(t.lines[line].descender * 64)) + rint32(t.lines[line + 1].ascender * 64);
      ++line;
    }
    Glyph& v = g[t.order[k]];
    if (v.skip) continue;
    int64_t px = x, py = y;
    for (auto& p : v.parts) {
      p.pos_x = add32(px, p.offset_x);
      p.pos_y = add32(py, p.offset_y);
      px += p.advance_x;
      py += p.advance_y;
    }
    x += v.advance_x;
    y += v.advance_y;
  }
}

void align_lines(Text& t, const context::State& s, double W) {
  auto& g = t.glyphs;
  // 2 centres and 3 aligns right; other values leave the line at the left. A 200 pixel line
  // centred in 600 moves by 200 pixels, or 12800 units.
  const int h = s.alignment & 3;
  std::vector<std::pair<size_t, size_t>> lines;
  size_t a = 0;
  for (size_t i = 1; i <= g.size(); ++i)
    if (i == g.size() || g[i].line_break) lines.emplace_back(a, i), a = i;
  std::vector<double> widths;
  for (auto [b, e] : lines) {
    double w = 0;
    for (size_t i = b; i < e; ++i)
      if (!g[i].skip && g[i].code_point != 0 && !is_lf(g[i])) w += g[i].advance_x;
    widths.push_back(w / 64);
  }
  const double M = widths.empty() ? 0 : *std::max_element(widths.begin(), widths.end());
  for (size_t k = 0; k < lines.size(); ++k) {
    const double width = widths[k];
    // With horizontal scrolling the lines align within the widest one, not within the margins.
    const double room = s.hscroll ? M : W;
    const double shift = h == 2 ? (room - width) / 2 : h == 3 ? room - width : 0;
    const int32_t d = rint32(shift * 64);
    // Lines are logical ranges; visual order never crosses a line break.
    for (size_t i = lines[k].first; i < lines[k].second; ++i)
      for (auto& p : g[i].parts) p.pos_x = add32(p.pos_x, d);
  }
}

void block_edges(Text& t) {
  // When every glyph is skipped these starting values remain, with left above right.
  double left = 32000, right = -32000;
  for (const auto& g : t.glyphs) {
    if (g.skip) continue;
    left = std::min(left, g.parts.front().pos_x / 64.0);
    right = std::max(right, (double(g.parts.front().pos_x) + g.advance_x) / 64.0);
  }
  t.text_left = left, t.text_right = right;
  const double a0 = t.lines.empty() ? 0 : t.lines.front().ascender;
  t.text_top = -a0;
  t.text_bottom = t.height - a0;
}

void shear_y(Text& t) {
  auto& g = t.glyphs;
  int64_t acc = 0;
  for (size_t k = 0; k < g.size(); ++k) {
    if (g[k].line_break || g[k].segment_start) acc = 0;
    Glyph& v = g[t.order[k]];
    if (v.scale_x == 0 || v.scale_y == 0) {
      v.skip = true;
      continue;
    }
    if (v.skip) continue;
    const double kp = v.shear_y * v.scale_y / v.scale_x;
    for (auto& p : v.parts) {
      p.pos_y = sat32(std::trunc(double(p.pos_y) + double(acc) + p.offset_x * kp));
      acc = sat64(std::trunc(double(acc) + p.advance_x * kp));
    }
  }
}

int32_t round_away(double v) { return sat32(std::round(v)); }

}  // namespace

// Call it once per state: clip_rect is converted from script units to frame pixels in place, and a
// second call would scale it again.
Text place_lines(std::vector<Glyph> glyphs, context::State& s) {
  const auto& script = *s.script;
  const auto& ev = *s.event;
  const auto& st = *s.style;
  Frame f;
  f.sx = s.params.frame_w / (s.params.aspect * script.play_res_x);
  f.sy = double(s.params.frame_h) / script.play_res_y;
  // A margin of 0 on the event means the style's margin.
  f.margin_l = ev.margin_l ? ev.margin_l : st.margin_l;
  f.margin_r = ev.margin_r ? ev.margin_r : st.margin_r;
  f.margin_v = ev.margin_v ? ev.margin_v : st.margin_v;
  f.W = (double(script.play_res_x) - f.margin_l - f.margin_r) * f.sx;

  Text t;
  t.glyphs = std::move(glyphs);
  auto& g = t.glyphs;
  // Wrapping and karaoke measure with these positions before place_visual replaces them.
  int64_t px = 0, py = 0;
  for (auto& x : g) {
    int64_t qx = px, qy = py;
    for (auto& p : x.parts) {
      p.pos_x = sat32(double(qx)), p.pos_y = sat32(double(qy));
      qx += p.advance_x, qy += p.advance_y;
    }
    px += x.advance_x, py += x.advance_y;
  }
  for (auto& x : g) x.line_break = 0;
  break_lines(g, s.wrap_style, f.W);
  trim(g);
  measure(t, s);
  time_karaoke(g, s);
  place_visual(t);
  align_lines(t, s, f.W);
  block_edges(t);
  shear_y(t);

  // The low two bits choose left (1), centre (2) or right (3); the next two choose top (4), middle
  // (8) or bottom (0).
  const int h = s.alignment & 3, v = s.alignment & 12;
  const double a0 = t.lines.empty() ? 0 : t.lines.front().ascender;
  const double ax = h == 1 ? t.text_left : h == 2 ? (t.text_left + t.text_right) / 2 : t.text_right;
  const double ay = v == 4 ? t.text_top : v == 8 ? (t.text_top + t.text_bottom) / 2 : t.text_bottom;
  if (s.positioned) {
    // Puts the anchor point of the block on the given position.
    t.place_x = s.pos_x * f.sx - ax;
    t.place_y = s.pos_y * f.sy - ay;
  } else {
    t.place_x = f.margin_l * f.sx;
    // place_y is the first baseline, hence a0. At the bottom, a text area ending at 1020, a height
    // of 50 and a0 = 20 give 990, and the block ends at 1020.
    t.place_y = v == 4   ? f.margin_v * f.sy + a0
                : v == 8 ? s.params.frame_h / 2.0 - (t.text_top + t.text_bottom) / 2
                         : (double(script.play_res_y) - f.margin_v) * f.sy - t.height + a0;
  }
  if (s.hscroll)
    t.place_x = s.scroll_direction == 0 ? s.scroll_shift * f.sx - (t.text_right - t.text_left)
                                        : (script.play_res_x - s.scroll_shift) * f.sx;
  // Direction 2 sets the block's bottom edge scroll_shift below scroll_top; the others set its top
  // edge that far above scroll_bottom.
  if (s.vscroll)
    t.place_y = s.scroll_direction == 2 ? (s.scroll_top + s.scroll_shift) * f.sy - t.text_bottom
                                        : (s.scroll_bottom - s.scroll_shift) * f.sy - t.text_top;

  auto& c = s.clip_rect;
  const double kx = double(s.params.frame_w) / script.play_res_x, ky = double(s.params.frame_h) / script.play_res_y;
  c = {round_away(c[0] * kx), round_away(c[1] * ky), round_away(c[2] * kx), round_away(c[3] * ky)};
  if (s.hard_overrides) {
    c[0] = std::max(c[0], 0), c[1] = std::max(c[1], 0);
    c[2] = std::min(c[2], s.params.frame_w), c[3] = std::min(c[3], s.params.frame_h);
  }
  if (s.vscroll) {
    c[1] = std::max(c[1], round_away(s.scroll_top * f.sy));
    c[3] = std::min(c[3], round_away(s.scroll_bottom * f.sy));
  }

  // Without an origin of its own the text turns about its anchor. This needs the final place_x and
  // place_y, so it follows the scrolling.
  const double ox = s.has_origin ? s.org_x * f.sx : t.place_x + ax;
  const double oy = s.has_origin ? s.org_y * f.sy : t.place_y + ay;
  for (auto& x : g)
    for (auto& p : x.parts) {
      p.origin_dx = add32(p.pos_x, rint32((x.shadow_x * s.border_scale[0] / s.params.aspect + t.place_x - ox) * 64));
      p.origin_dy = add32(p.pos_y, rint32((x.shadow_y * s.border_scale[1] + t.place_y - oy) * 64));
    }
  return t;
}

}  // namespace player::renderers::subtitle::ass::layout

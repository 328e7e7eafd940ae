// Font glyphs to sized outlines.
#include <cmath>

#include <hb.h>

#include "renderers/subtitle/ass/outline.h"

namespace player::renderers::subtitle::ass::outline {
namespace {

Pen* pen_of(void* data) { return static_cast<Pen*>(data); }

// A function-local static is initialised once even when several threads arrive together, and the
// immutable table can then be shared without a lock. The void* each callback receives is the Pen
// that load_unit_glyph hands to HarfBuzz.
hb_draw_funcs_t* draw_funcs() {
  static hb_draw_funcs_t* funcs = [] {
    hb_draw_funcs_t* f = hb_draw_funcs_create();
    hb_draw_funcs_set_move_to_func(
        f, [](hb_draw_funcs_t*, void* d, hb_draw_state_t*, float x, float y, void*) { pen_of(d)->move_to(x, y); },
        nullptr, nullptr);
    hb_draw_funcs_set_line_to_func(
        f, [](hb_draw_funcs_t*, void* d, hb_draw_state_t*, float x, float y, void*) { pen_of(d)->line_to(x, y); },
        nullptr, nullptr);
    hb_draw_funcs_set_quadratic_to_func(
        f,
        [](hb_draw_funcs_t*, void* d, hb_draw_state_t*, float cx, float cy, float x, float y, void*) {
          pen_of(d)->quad_to(cx, cy, x, y);
        },
        nullptr, nullptr);
    hb_draw_funcs_set_cubic_to_func(
        f,
        [](hb_draw_funcs_t*, void* d, hb_draw_state_t*, float c1x, float c1y, float c2x, float c2y, float x, float y,
           void*) { pen_of(d)->curve_to(c1x, c1y, c2x, c2y, x, y); },
        nullptr, nullptr);
    hb_draw_funcs_set_close_path_func(
        f, [](hb_draw_funcs_t*, void* d, hb_draw_state_t*, void*) { pen_of(d)->close(); }, nullptr, nullptr);
    hb_draw_funcs_make_immutable(f);
    return f;
  }();
  return funcs;
}

Point wide(float x, float y) { return {static_cast<double>(x), static_cast<double>(y)}; }

// Synthetic emboldening of y-up contours by strength e (outline units).
void embolden(std::vector<Contour>& contours, double e) {
  std::vector<std::vector<Point>> pts;
  pts.reserve(contours.size());
  // Twice the signed area: in y-up units a counter-clockwise unit square gives +2, a clockwise one
  // -2. Holes wound the other way subtract, so the sign is that of the outer shapes; moving each
  // contour by that one sign widens the shapes and narrows their holes.
  double area = 0;
  for (const Contour& c : contours) {
    pts.push_back(contour_points(c));
    const auto& p = pts.back();
    for (size_t i = 0; i < p.size(); ++i) {
      const Point& a = p[i == 0 ? p.size() - 1 : i - 1];
      area += (a.x + p[i].x) * (p[i].y - a.y);
    }
  }
  // Without a net area there is no telling which side is outside, so the contours stay as they
  // are.
  if (area == 0) return;
  const bool neg = area < 0;
  for (size_t ci = 0; ci < contours.size(); ++ci) {
    const auto& p = pts[ci];
    const size_t n = p.size();
    std::vector<Point> moved(n);
    for (size_t j = 0; j < n; ++j) {
      Point shift{0, 0};
      if (n >= 2) {
        size_t prev = (j + n - 1) % n, next = (j + 1) % n;
        // Steps over neighbours on the same point, which give no direction. The bound of n ends
        // the walk when every point coincides, and the zero lengths below then leave the shift at
        // 0.
        for (size_t k = 0; k < n && p[prev] == p[j]; ++k) prev = (prev + n - 1) % n;
        for (size_t k = 0; k < n && p[next] == p[j]; ++k) next = (next + 1) % n;
        Point in{p[j].x - p[prev].x, p[j].y - p[prev].y};
        Point out{p[next].x - p[j].x, p[next].y - p[j].y};
        const double l_in = std::hypot(in.x, in.y), l_out = std::hypot(out.x, out.y);
        if (l_in != 0 && l_out != 0) {
          in = {in.x / l_in, in.y / l_in};
          out = {out.x / l_out, out.y / l_out};
          const double cos = in.x * out.x + in.y * out.y;
          // A corner that nearly turns back on itself gets no shift, as e / (cos + 1) grows
          // without bound towards cos = -1; with this limit it stays below 16 e.
          if (cos > -0.9375) {
            double q = out.x * in.y - out.y * in.x;
            if (neg) q = -q;
            const double l = std::min(l_in, l_out);
            const Point b = neg ? Point{-(in.y + out.y), in.x + out.x} : Point{in.y + out.y, -(in.x + out.x)};
            // q is positive at corners that bend into the shape. There the shorter edge caps the
            // shift at l / q, and for a positive e that branch is reached with q above 0, so it
            // never divides by zero.
            const double f = !(l * (cos + 1) >= e * q) ? l / q : e / (cos + 1);
            shift = {b.x * f, b.y * f};
          }
        }
      }
      // The extra e keeps the left and bottom edges in place: corner (1, 0) of a counter-clockwise
      // unit square shifts by (e, -e) and lands on (1 + 2e, 0), while (0, 0) stays put.
      moved[j] = {p[j].x + e + shift.x, p[j].y + e + shift.y};
    }
    size_t k = 0;
    for (Seg& s : contours[ci])
      for (int i = 0; i < s.point_count(); ++i) s.pts[i] = moved[k++ % n];
  }
}

// Sign of the summed shoelace areas, with control points taken as corners. A subpath ends at a
// Move, a Close or the end of the outline; no area at all counts as positive.
bool positive_orientation(const Outline& o) {
  double sum = 0;
  std::vector<Point> poly;
  auto flush = [&] {
    for (size_t i = 0; i < poly.size(); ++i) {
      const Point& a = poly[i];
      const Point& b = poly[(i + 1) % poly.size()];
      sum += a.x * b.y - a.y * b.x;
    }
    poly.clear();
  };
  for (const Seg& s : o.segs) {
    if (s.kind == Seg::Move) flush();
    for (int i = 0; i < s.point_count(); ++i) poly.push_back(s.pts[i]);
    if (s.kind == Seg::Close) flush();
  }
  flush();
  return sum >= 0;
}

}  // namespace

// Each move opens a contour; the other calls append to the last one and drop segments that come
// before a first move.
void Pen::move_to(float x, float y) { contours.push_back({Seg::move(wide(x, y))}); }
void Pen::line_to(float x, float y) {
  if (!contours.empty()) contours.back().push_back(Seg::line(wide(x, y)));
}
void Pen::quad_to(float cx, float cy, float x, float y) {
  if (!contours.empty()) contours.back().push_back(Seg::quad(wide(cx, cy), wide(x, y)));
}
void Pen::curve_to(float c1x, float c1y, float c2x, float c2y, float x, float y) {
  if (!contours.empty()) contours.back().push_back(Seg::cubic(wide(c1x, c1y), wide(c2x, c2y), wide(x, y)));
}

// nullopt means no HarfBuzz font or an id past the glyph count. A glyph that draws nothing, such
// as a space, still gives a UnitGlyph, with no contours.
std::optional<UnitGlyph> load_unit_glyph(const fonts::Face& face, uint32_t glyph_id) {
  if (!face.glyphs) return std::nullopt;
  hb_face_t* hb_face = hb_font_get_face(face.glyphs.get());
  if (glyph_id >= hb_face_get_glyph_count(hb_face)) return std::nullopt;
  Pen pen;
  hb_font_get_glyph_shape(face.glyphs.get(), glyph_id, draw_funcs(), &pen);
  UnitGlyph g;
  for (Contour& c : pen.contours)
    if (c.size() >= 2) g.contours.push_back(std::move(c));
  return g;
}

double unit_advance(const fonts::Face& face, uint32_t glyph_id) {
  if (!face.glyphs) return 0;
  return static_cast<float>(hb_font_get_glyph_h_advance(face.glyphs.get(), glyph_id));
}

// HarfBuzz gives downward advances as negative, hence the minus. Without a font or a positive
// advance, ascender minus descender stands in.
double unit_v_advance(const fonts::Face& face, uint32_t glyph_id) {
  double v = 0;
  if (face.glyphs) v = static_cast<float>(-hb_font_get_glyph_v_advance(face.glyphs.get(), glyph_id));
  if (!(v > 0)) v = static_cast<double>(face.ascender) - face.descender;
  return v;
}

std::pair<Outline, double> glyph_outline(const fonts::Face& face, const UnitGlyph& glyph, uint32_t glyph_id,
                                         GlyphFlags flags, double size) {
  const double height = static_cast<double>(face.ascender) - face.descender;
  // Font units to 1/64 pixel: ascender 1600, descender -400 and size 50 give 3200 / 2000 = 1.6. A
  // face without a positive height is scaled by its em, taken as at least 1 to avoid dividing by
  // zero.
  const double s = height > 0 ? size * 64 / height : size * 64 / std::max<double>(face.units_per_em, 1);
  std::vector<Contour> contours = glyph.contours;
  for (Contour& c : contours)
    for (Seg& seg : c)
      for (int i = 0; i < seg.point_count(); ++i) seg.pts[i] = {seg.pts[i].x * s, seg.pts[i].y * s};
  double advance = flags.vertical ? unit_v_advance(face, glyph_id) : unit_advance(face, glyph_id);
  // The slant and the emboldening both need y pointing up, so they come before the flip; neither
  // changes the advance.
  if (flags.synth_italic) {
    const double k = face.is_cff ? 0.17633056640625 : 0.33984375;
    for (Contour& c : contours)
      for (Seg& seg : c)
        for (int i = 0; i < seg.point_count(); ++i) seg.pts[i].x += k * seg.pts[i].y;
  }
  if (flags.synth_bold) {
    const double e = face.units_per_em * s / 128;
    if (e != 0) embolden(contours, e);
  }
  Outline out;
  size_t total = 0;
  for (const Contour& c : contours) total += c.size() + 1;
  out.segs.reserve(total + 10);
  for (const Contour& c : contours) {
    for (Seg seg : c) {
      for (int i = 0; i < seg.point_count(); ++i) seg.pts[i].y = -seg.pts[i].y;
      out.segs.push_back(seg);
    }
    out.segs.push_back(Seg::close());
  }
  advance *= s;
  if (flags.vertical) {
    const double d = std::round(face.typo_descender * s);
    // A quarter turn counter-clockwise on the y-down outline, then a move: with d = -320 and
    // advance = 3200 the glyph origin lands on (2880, 320).
    out = out.map([&](Point p) { return Point{p.y + d + advance, -p.x - d}; });
  }
  if (advance > 0 && (flags.underline || flags.strikeout)) {
    const bool positive = positive_orientation(out);
    auto bar = [&](double position, double thickness) {
      const double t = std::round(thickness * s), p = std::round(position * s);
      // The position is the bar's middle, measured upwards: p = -160 and t = 80 give a bar from
      // 120 to 200 below the baseline.
      const double y0 = -p - std::floor(0.5 * t);
      out.add_rect(positive, 0, y0, advance, y0 + t);
    };
    if (flags.underline && face.underline) bar(face.underline->position, face.underline->thickness);
    if (flags.strikeout && face.strikeout) bar(face.strikeout->position, face.strikeout->size);
  }
  return {std::move(out), advance};
}

}  // namespace player::renderers::subtitle::ass::outline

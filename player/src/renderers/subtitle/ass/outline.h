// Vector shapes of the ASS renderer. Outline coordinates are 64-bit floats in
// outline units of 1/64 pixel, x right, y down; unit glyphs are in font units
// with y up. Every function is pure: callers cache and share results.
#pragma once

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "renderers/subtitle/ass/fonts.h"

namespace player::renderers::subtitle::ass::outline {

struct Point {
  double x = 0, y = 0;
  bool operator==(const Point&) const = default;
};

// One path element; the numeric tags are part of the cache keys' identity.
struct Seg {
  enum Kind : uint8_t { Move = 0, Line = 1, Quad = 2, Cubic = 3, Close = 4 };
  Kind kind = Move;
  std::array<Point, 3> pts{};  // Move/Line: pts[0]; Quad: control, to; Cubic: c1, c2, to

  static Seg move(Point p) { return {Move, {p}}; }
  static Seg line(Point p) { return {Line, {p}}; }
  static Seg quad(Point c, Point p) { return {Quad, {c, p}}; }
  static Seg cubic(Point c1, Point c2, Point p) { return {Cubic, {c1, c2, p}}; }
  static Seg close() { return {Close, {}}; }
  int point_count() const { return kind == Close ? 0 : kind == Quad ? 2 : kind == Cubic ? 3 : 1; }
  bool operator==(const Seg&) const = default;
};

struct Rect {
  double min_x = 0, min_y = 0, max_x = 0, max_y = 0;
  void extend(Point p);
  bool operator==(const Rect&) const = default;
};

// Min/max over the points added, each axis on its own: a NaN coordinate does
// not hide the other one (the control box of outlines).
struct BoxOf {
  std::optional<Rect> r;
  void add(Point p) {  // inlined: it runs per point of every fill
    if (!r) {
      if (std::isnan(p.x) && std::isnan(p.y)) return;
      r = Rect{std::isnan(p.x) ? INFINITY : p.x, std::isnan(p.y) ? INFINITY : p.y, std::isnan(p.x) ? -INFINITY : p.x,
               std::isnan(p.y) ? -INFINITY : p.y};
      return;
    }
    if (!std::isnan(p.x)) r->min_x = std::min(r->min_x, p.x), r->max_x = std::max(r->max_x, p.x);
    if (!std::isnan(p.y)) r->min_y = std::min(r->min_y, p.y), r->max_y = std::max(r->max_y, p.y);
  }
};

// Path rasteriser command, pixels as 32-bit floats.
struct PathCmd {
  enum Kind : uint8_t { MoveTo, LineTo, CurveTo, QuadTo, Close };
  Kind kind = MoveTo;
  std::array<float, 6> v{};  // MoveTo/LineTo: x, y; QuadTo: cx, cy, x, y; CurveTo: c1, c2, p
  bool operator==(const PathCmd&) const = default;
};

struct Outline {
  std::vector<Seg> segs;

  bool has_drawing_segments() const;
  // Appends one closed rectangle; `positive` gives a positive cross-product sum
  // for x1 > x0, y1 > y0 (the orientation of `glyph_outline` bars).
  void add_rect(bool positive, double x0, double y0, double x1, double y1);
  // Min/max over all points, control points included, NaN skipped.
  std::optional<Rect> cbox() const;
  // One command per segment, open contours closed; coordinates / 64.
  std::vector<PathCmd> to_commands() const;
  // The same into `out`, replacing its contents (its storage is reused).
  void to_commands_into(std::vector<PathCmd>& out) const;
  template <class F>
  Outline map(F&& f) const {  // inlined: it runs per point of every piece
    Outline o;
    o.segs.reserve(segs.size());
    for (const Seg& s : segs) {
      Seg t = s;
      for (int i = 0; i < s.point_count(); ++i) t.pts[i] = f(s.pts[i]);
      o.segs.push_back(t);
    }
    return o;
  }
  bool operator==(const Outline&) const = default;
};

// The commands of `o` as to_commands_into makes them, into `out`; every point
// is passed through `map` first, then to `seen` with its segment's kind.
template <class Map, class Seen>
void commands_into(const Outline& o, Map&& map, Seen&& seen, std::vector<PathCmd>& out) {
  out.clear();
  out.reserve(o.segs.size() + 1);
  bool open = false;
  for (const Seg& s : o.segs) {
    PathCmd c;
    switch (s.kind) {
      case Seg::Move:
        if (open) out.push_back({PathCmd::Close, {}});
        c.kind = PathCmd::MoveTo;
        open = true;
        break;
      case Seg::Line: c.kind = PathCmd::LineTo; break;
      case Seg::Quad: c.kind = PathCmd::QuadTo; break;
      case Seg::Cubic: c.kind = PathCmd::CurveTo; break;
      case Seg::Close:
        out.push_back({PathCmd::Close, {}});
        open = false;
        continue;
    }
    for (int i = 0; i < s.point_count(); ++i) {
      const Point p = map(s.pts[i]);
      seen(s.kind, p);
      c.v[2 * i] = static_cast<float>(p.x * (1.0 / 64.0));
      c.v[2 * i + 1] = static_cast<float>(p.y * (1.0 / 64.0));
    }
    out.push_back(c);
  }
  if (open) out.push_back({PathCmd::Close, {}});
}

using Contour = std::vector<Seg>;  // starts with Move; never Close

// Closed contours of straight lines as bare points: what the stroker makes.
// A border is kept until its bitmaps are made, and as segments it took three
// and a half times the bytes to write, copy and hold.
struct Polygon {
  std::vector<Point> pts;
  std::vector<uint32_t> ends;  // per contour: one past its last point

  bool empty() const { return ends.empty(); }
  size_t bytes() const { return pts.size() * sizeof(Point) + ends.size() * sizeof(uint32_t); }
  // Per contour: Move to its first point, Line to each other one, Close.
  Outline outline() const;
  std::optional<Rect> cbox() const;  // as outline().cbox()
  bool operator==(const Polygon&) const = default;
};

// A glyph exactly as the font draws it: font units, y up; contours with fewer
// than 2 segments removed.
struct UnitGlyph {
  std::vector<Contour> contours;
};

// The path sink handed to the font reader.
struct Pen {
  std::vector<Contour> contours;
  void move_to(float x, float y);
  void line_to(float x, float y);
  void quad_to(float cx, float cy, float x, float y);
  void curve_to(float c1x, float c1y, float c2x, float c2y, float x, float y);
  void close() {}
};

struct GlyphFlags {
  bool synth_italic = false;
  bool synth_bold = false;
  bool underline = false;
  bool strikeout = false;
  bool vertical = false;
};

std::optional<UnitGlyph> load_unit_glyph(const fonts::Face& face, uint32_t glyph_id);
double unit_advance(const fonts::Face& face, uint32_t glyph_id);
double unit_v_advance(const fonts::Face& face, uint32_t glyph_id);

// The glyph at `size` pixels (ascender - descender = size) with the flags
// applied; the advance is in outline units.
std::pair<Outline, double> glyph_outline(const fonts::Face& face, const UnitGlyph& glyph, uint32_t glyph_id,
                                         GlyphFlags flags, double size);

// All points of one contour; a last point equal to the first is dropped.
std::vector<Point> contour_points(const std::vector<Seg>& segs);

using Matrix3 = std::array<double, 9>;  // row-major
// Projective map with w = max(m6 x + m7 y + m8, 0.1).
inline Point project(const Matrix3& m, Point p) {
  const double w = std::max(m[6] * p.x + m[7] * p.y + m[8], 0.1);
  return {(m[0] * p.x + m[1] * p.y + m[2]) / w, (m[3] * p.x + m[4] * p.y + m[5]) / w};
}
// Every point projected, then (dx, dy) added.
Outline transform_3d(const Outline& o, const Matrix3& m, double dx = 0, double dy = 0);
std::optional<double> min_transformed_x(const Outline& o, const Matrix3& m);

// Border outline for an elliptical pen of half-axes border_x, border_y
// (outline units); empty when there is nothing to stroke. Borders are capped
// at `max_border` first: a round join costs points in proportion to √width.
Polygon stroke_polygon(const Outline& o, double border_x, double border_y, double max_border = 1e12);
// The same as segments.
inline Outline stroke(const Outline& o, double border_x, double border_y, double max_border = 1e12) {
  return stroke_polygon(o, border_x, border_y, max_border).outline();
}

// ASS drawing commands; nullopt when no point is seen at all, or when the
// drawing starts with 'n' before any 'm'.
std::optional<std::pair<Outline, Rect>> parse_drawing(std::string_view text);

// Pieces whose points, after their transform, are not finite or lie beyond
// ±2^22 pixels are dropped by the callers.
inline constexpr double kMaxCoordPx = 4194304.0;
bool within_bounds(const Outline& o);
inline bool within_bounds(Point p) {  // NaN fails too
  constexpr double limit = kMaxCoordPx * 64.0;
  return std::fabs(p.x) <= limit && std::fabs(p.y) <= limit;
}

}  // namespace player::renderers::subtitle::ass::outline

/*
 * Measures, converts and projects outlines made of segments, and expands bare-point polygons into
 * such segments. Both box functions feed their points through the same accumulator, so they treat
 * NaN alike, and control points count as well as end points. The functions keep no state between
 * calls.
 */
#include "renderers/subtitle/ass/outline.h"

#include <algorithm>
#include <cmath>

namespace player::renderers::subtitle::ass::outline {

// A default Rect already holds the origin, so seed it with a first point when (0, 0) must stay
// out. A NaN coordinate leaves its axis unchanged.
void Rect::extend(Point p) {
  min_x = std::min(min_x, p.x);
  min_y = std::min(min_y, p.y);
  max_x = std::max(max_x, p.x);
  max_y = std::max(max_y, p.y);
}

bool Outline::has_drawing_segments() const {
  return std::any_of(segs.begin(), segs.end(),
                     [](const Seg& s) { return s.kind == Seg::Line || s.kind == Seg::Quad || s.kind == Seg::Cubic; });
}

// The corner order sets the winding: from (0, 0) to (1, 1) the cross products sum to +2 when
// positive, else -2.
void Outline::add_rect(bool positive, double x0, double y0, double x1, double y1) {
  segs.push_back(Seg::move({x0, y0}));
  if (positive) {
    segs.push_back(Seg::line({x1, y0}));
    segs.push_back(Seg::line({x1, y1}));
    segs.push_back(Seg::line({x0, y1}));
  } else {
    segs.push_back(Seg::line({x0, y1}));
    segs.push_back(Seg::line({x1, y1}));
    segs.push_back(Seg::line({x1, y0}));
  }
  segs.push_back(Seg::close());
}

std::optional<Rect> Outline::cbox() const {
  BoxOf b;
  for (const Seg& s : segs)
    for (int i = 0; i < s.point_count(); ++i) b.add(s.pts[i]);
  return b.r;
}

std::optional<Rect> Polygon::cbox() const {
  BoxOf b;
  for (const Point& p : pts) b.add(p);
  return b.r;
}

Outline Polygon::outline() const {
  Outline o;
  // Exact for non-empty contours: a triangle takes Move, two Lines and Close, 3 + 1 segments.
  o.segs.reserve(pts.size() + ends.size());
  // Runs on across contours, because ends holds indices into the whole of pts.
  uint32_t k = 0;
  for (const uint32_t end : ends) {
    if (k < end) o.segs.push_back(Seg::move(pts[k++]));
    while (k < end) o.segs.push_back(Seg::line(pts[k++]));
    o.segs.push_back(Seg::close());
  }
  return o;
}

std::vector<PathCmd> Outline::to_commands() const {
  std::vector<PathCmd> out;
  to_commands_into(out);
  return out;
}

void Outline::to_commands_into(std::vector<PathCmd>& out) const {
  commands_into(*this, [](Point p) { return p; }, [](Seg::Kind, Point) {}, out);
}

std::vector<Point> contour_points(const std::vector<Seg>& segs) {
  std::vector<Point> pts;
  for (const Seg& s : segs)
    for (int i = 0; i < s.point_count(); ++i) pts.push_back(s.pts[i]);
  if (pts.size() >= 2 && pts.back().x == pts.front().x && pts.back().y == pts.front().y) pts.pop_back();
  return pts;
}

Outline transform_3d(const Outline& o, const Matrix3& m, double dx, double dy) {
  return o.map([&](Point p) {
    const Point q = project(m, p);
    // Added after the division by w, so perspective does not scale the shift.
    return Point{q.x + dx, q.y + dy};
  });
}

std::optional<double> min_transformed_x(const Outline& o, const Matrix3& m) {
  std::optional<double> best;
  for (const Seg& s : o.segs)
    for (int i = 0; i < s.point_count(); ++i) {
      const double x = project(m, s.pts[i]).x;
      // A NaN kept as the first best would never be replaced, since every comparison with it is
      // false.
      if (std::isnan(x)) continue;
      if (!best || x < *best) best = x;
    }
  return best;
}

// An outline without points passes.
bool within_bounds(const Outline& o) {
  for (const Seg& s : o.segs)
    for (int i = 0; i < s.point_count(); ++i)
      if (!within_bounds(s.pts[i])) return false;
  return true;
}

}  // namespace player::renderers::subtitle::ass::outline

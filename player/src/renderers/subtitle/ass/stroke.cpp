// Borders: a round-pen stroke of the pre-scaled outline, scaled back so the
// pen becomes an ellipse. Each contour is offset on both sides: round outer
// joins, inner joins mitred up to the shorter segment and bevelled past it,
// round caps on a contour too short to close. Arcs step by one rotation
// worked out per join; a join whose arc would add no point is told by a dot
// and a cross product, without an angle.
#include <agg_curves.h>

#include <algorithm>
#include <cmath>
#include <utility>
#include <vector>

#include "renderers/subtitle/ass/outline.h"

namespace player::renderers::subtitle::ass::outline {
namespace {

// Curves and round joins are flattened to 1/8 px.
constexpr double kApproximationScale = 4.0;
// Vertices closer than this are one.
constexpr double kCoincident = 1e-14;

// `v` at float precision. The barrier keeps the round trip: g++ 12's SLP
// vectoriser drops it when it does two of them in one register.
double to_float(double v) {
  float f = float(v);
  asm("" : "+x"(f));
  return f;
}

struct Vertex {
  double x = 0, y = 0;
  double dist = 0;  // to the next vertex
};

// A segment's offset: (dx, -dy) is the pen's radius to its left.
struct Normal {
  double dx = 0, dy = 0;
};

std::vector<Normal>& scratch_normals() {
  thread_local std::vector<Normal> n;
  return n;
}

// Sets a.dist to b; false when they coincide.
bool measure(Vertex& a, const Vertex& b) {
  const double dx = b.x - a.x, dy = b.y - a.y;
  a.dist = std::sqrt(dx * dx + dy * dy);
  if (a.dist > kCoincident) return true;
  a.dist = 1 / kCoincident;
  return false;
}

// One contour's vertices; a vertex on top of the one before is dropped once
// the next one comes.
struct Vertices {
  std::vector<Vertex> v;
  void add(Vertex p) {
    if (v.size() > 1 && !measure(v[v.size() - 2], v.back())) v.pop_back();
    v.push_back(p);
  }
  void replace_last(Vertex p) {
    if (!v.empty()) v.pop_back();
    add(p);
  }
  // Measures every vertex to the next; on a closed contour the last one
  // goes while it lies on the first.
  void close(bool closed) {
    while (v.size() > 1) {
      if (measure(v[v.size() - 2], v.back())) break;
      const Vertex last = v.back();
      v.pop_back();
      replace_last(last);
    }
    if (closed)
      while (v.size() > 1) {
        if (measure(v.back(), v.front())) break;
        v.pop_back();
      }
  }
};

bool intersection(double ax, double ay, double bx, double by, double cx, double cy, double dx, double dy, double& x,
                  double& y) {
  const double num = (ay - cy) * (dx - cx) - (ax - cx) * (dy - cy);
  const double den = (bx - ax) * (dy - cy) - (by - ay) * (dx - cx);
  if (std::fabs(den) < 1e-30) return false;
  const double r = num / den;
  x = ax + r * (bx - ax);
  y = ay + r * (by - ay);
  return true;
}

double cross(double x1, double y1, double x2, double y2, double x, double y) {
  return (x - x2) * (y2 - y1) - (y - y2) * (x2 - x1);
}

// Offsets contours by a pen of radius `w` (pixels) into `out`, mapped back
// by (sx, sy) and into outline units.
class Offsetter {
 public:
  Offsetter(double w, double sx, double sy, Polygon& out) : w_(w), eps_(w / 1024), sx_(sx), sy_(sy), out_(out) {
    da_ = std::acos(w / (w + 0.125 / kApproximationScale)) * 2;
    cos_da_w2_ = std::cos(da_) * w * w;
    cap_n_ = int(M_PI / da_);
    const double step = M_PI / (cap_n_ + 1);
    cap_cos_ = std::cos(step), cap_sin_ = std::sin(step);
  }

  void stroke(Vertices& src, bool closed) {
    src.close(closed);
    auto& v = src.v;
    const size_t n = v.size();
    if (n < 3) closed = false;
    if (n < 2 + size_t(closed)) return;
    // Each segment's offset, made once for the joins at both of its ends on
    // both sides (backwards it is the exact negation).
    normals_.resize(n);
    for (size_t i = 0; i + 1 < n + size_t(closed); ++i) {
      const Vertex& a = v[i];
      const Vertex& b = v[i + 1 == n ? 0 : i + 1];
      normals_[i] = {w_ * (b.y - a.y) / a.dist, w_ * (b.x - a.x) / a.dist};
    }
    const auto prev = [&](size_t i) { return i == 0 ? n - 1 : i - 1; };
    const auto next = [&](size_t i) { return i + 1 == n ? 0 : i + 1; };
    const auto back = [&](size_t i) { return Normal{-normals_[i].dx, -normals_[i].dy}; };
    if (closed) {
      for (size_t i = 0; i < n; ++i)
        join(v[prev(i)], v[i], v[next(i)], normals_[prev(i)], normals_[i], std::min(v[prev(i)].dist, v[i].dist));
      end();
      for (size_t i = n; i-- > 0;)
        join(v[next(i)], v[i], v[prev(i)], back(i), back(prev(i)), std::min(v[i].dist, v[prev(i)].dist));
      end();
      return;
    }
    cap(v[0], v[1], v[0].dist);
    for (size_t i = 1; i + 1 < n; ++i)
      join(v[i - 1], v[i], v[i + 1], normals_[i - 1], normals_[i], std::min(v[i - 1].dist, v[i].dist));
    cap(v[n - 1], v[n - 2], v[n - 2].dist);
    for (size_t i = n - 2; i >= 1; --i)
      join(v[i + 1], v[i], v[i - 1], back(i), back(i - 1), std::min(v[i].dist, v[i - 1].dist));
    end();
  }

 private:
  void put(double x, double y) { out_.pts.push_back({x * sx_ * 64, y * sy_ * 64}); }
  void end() {
    if (out_.pts.size() > (out_.ends.empty() ? 0 : out_.ends.back())) out_.ends.push_back(uint32_t(out_.pts.size()));
  }

  // The arc about (x, y) from offset (dx1, dy1) to (dx2, dy2), turning
  // with the angle; both offsets are put.
  void arc(double x, double y, double dx1, double dy1, double dx2, double dy2) {
    put(x + dx1, y + dy1);
    const double c = dx1 * dy2 - dy1 * dx2, d = dx1 * dx2 + dy1 * dy2;
    // Less than one step of turn: no point between.
    if (!(c >= 0 && d > cos_da_w2_)) {
      double angle = std::atan2(c, d);
      if (angle < 0) angle += 2 * M_PI;
      const int n = int(angle / da_);
      if (n > 0) {
        const double step = angle / (n + 1);
        const double cs = std::cos(step), sn = std::sin(step);
        // Rotated from the unit offset, so that every point lies on the pen.
        const double len = std::sqrt(dx1 * dx1 + dy1 * dy1);
        double ux = dx1 / len * w_, uy = dy1 / len * w_;
        for (int i = 0; i < n; ++i) {
          const double rx = ux * cs - uy * sn, ry = ux * sn + uy * cs;
          ux = rx, uy = ry;
          put(x + ux, y + uy);
        }
      }
    }
    put(x + dx2, y + dy2);
  }

  void cap(const Vertex& v0, const Vertex& v1, double len) {
    const double dx1 = (v1.y - v0.y) / len * w_, dy1 = (v1.x - v0.x) / len * w_;
    put(v0.x - dx1, v0.y + dy1);
    double ux = -dx1, uy = dy1;
    for (int i = 0; i < cap_n_; ++i) {
      const double rx = ux * cap_cos_ - uy * cap_sin_, ry = ux * cap_sin_ + uy * cap_cos_;
      ux = rx, uy = ry;
      put(v0.x + ux, v0.y + uy);
    }
    put(v0.x + dx1, v0.y - dy1);
  }

  // The join at v1 of the segments from v0 and to v2, with their offsets
  // and the length of the shorter one.
  void join(const Vertex& v0, const Vertex& v1, const Vertex& v2, Normal n1, Normal n2, double shorter) {
    const double dx1 = n1.dx, dy1 = n1.dy, dx2 = n2.dx, dy2 = n2.dy;
    const double cp = cross(v0.x, v0.y, v1.x, v1.y, v2.x, v2.y);
    if (cp > 0) {
      // Inner side: the offsets' meeting point while it lies within the
      // shorter segment's reach, else a bevel.
      const double limit = std::max(shorter / w_, 1.01) * w_;
      double xi, yi;
      if (intersection(v0.x + dx1, v0.y - dy1, v1.x + dx1, v1.y - dy1, v1.x + dx2, v1.y - dy2, v2.x + dx2,
                       v2.y - dy2, xi, yi)) {
        const double ex = xi - v1.x, ey = yi - v1.y;
        if (std::sqrt(ex * ex + ey * ey) <= limit) return put(xi, yi);
      } else {
        const double x2 = v1.x + dx1, y2 = v1.y - dy1;
        // Parallel: straight on, or back the way it came.
        if ((cross(v0.x, v0.y, v1.x, v1.y, x2, y2) < 0) == (cross(v1.x, v1.y, v2.x, v2.y, x2, y2) < 0))
          return put(x2, y2);
      }
      put(v1.x + dx1, v1.y - dy1);
      put(v1.x + dx2, v1.y - dy2);
      return;
    }
    // Outer side. Nearly straight on, the bevel would not show: one point.
    const double mx = (dx1 + dx2) / 2, my = (dy1 + dy2) / 2;
    if (kApproximationScale * (w_ - std::sqrt(mx * mx + my * my)) < eps_) {
      double xi, yi;
      if (intersection(v0.x + dx1, v0.y - dy1, v1.x + dx1, v1.y - dy1, v1.x + dx2, v1.y - dy2, v2.x + dx2,
                       v2.y - dy2, xi, yi))
        put(xi, yi);
      else
        put(v1.x + dx1, v1.y - dy1);
      return;
    }
    arc(v1.x, v1.y, dx1, -dy1, dx2, -dy2);
  }

  const double w_, eps_, sx_, sy_;
  std::vector<Normal>& normals_ = scratch_normals();
  double da_ = 0, cos_da_w2_ = 0, cap_cos_ = 1, cap_sin_ = 0;
  int cap_n_ = 0;
  Polygon& out_;
};

// Feeds the pen the outline's contours as a path of lines: curves flattened,
// coordinates in pixels as 32-bit floats. A point after a close without a
// move starts a contour at the last contour's start.
class Path {
 public:
  explicit Path(Offsetter& pen) : pen_(pen) {
    c3_.approximation_scale(kApproximationScale);
    c4_.approximation_scale(kApproximationScale);
    src_.v.clear();
  }

  void move_to(Point p) {
    if (started_) finish();
    start_ = p, started_ = true;
    after_point_ = true;
    begin();
    last_ = p;
  }
  void line_to(Point p) {
    if (vertex(p)) src_.add({p.x, p.y});
    last_ = p;
  }
  void quad_to(Point c, Point p) {
    c3_.init(last_.x, last_.y, c.x, c.y, p.x, p.y);
    drain(c3_);
    last_ = p;
  }
  void cubic_to(Point c1, Point c2, Point p) {
    c4_.init(last_.x, last_.y, c1.x, c1.y, c2.x, c2.y, p.x, p.y);
    drain(c4_);
    last_ = p;
  }
  void close() {
    // Only after a point: a second close is no contour.
    if (!after_point_) return;
    after_point_ = false;
    closed_ = true;
    finish();
    begin();
  }
  void end() {
    if (started_) finish();
  }

 private:
  // The first point of all starts the first contour; false for it.
  bool vertex(Point p) {
    after_point_ = true;
    if (started_) return true;
    start_ = p, started_ = true;
    begin();
    return false;
  }
  void begin() {
    src_.v.clear();
    closed_ = false;
    src_.replace_last({start_.x, start_.y});
  }
  void finish() { pen_.stroke(src_, closed_); }
  template <class Curve>
  void drain(Curve& curve) {
    double x, y;
    curve.rewind(0);
    curve.vertex(&x, &y);  // the start, which the path has already
    while (!agg::is_stop(curve.vertex(&x, &y)))
      if (vertex({x, y})) src_.add({x, y});
  }

  Offsetter& pen_;
  Vertices& src_ = scratch();
  // Kept per thread, as their point storage is.
  agg::curve3_div& c3_ = curves().first;
  agg::curve4_div& c4_ = curves().second;
  Point start_, last_;
  bool started_ = false, closed_ = false, after_point_ = false;

  static Vertices& scratch() {
    thread_local Vertices v;
    return v;
  }
  static std::pair<agg::curve3_div, agg::curve4_div>& curves() {
    thread_local std::pair<agg::curve3_div, agg::curve4_div> c;
    return c;
  }
};

}  // namespace

Polygon stroke_polygon(const Outline& o, double border_x, double border_y, double max_border) {
  if (!o.has_drawing_segments() || (border_x <= 0 && border_y <= 0)) return {};
  if (!within_bounds(o)) return {};
  border_x = std::min(border_x, max_border);
  border_y = std::min(border_y, max_border);
  double rx = 1, ry = 1, w;
  if (border_x >= border_y) {
    w = border_x;
    ry = std::max(border_y / border_x, 0.01);
  } else {
    w = border_y;
    rx = std::max(border_x / border_y, 0.01);
  }
  // A pen that is not a number would make its step counts undefined.
  if (!std::isfinite(w) || !std::isfinite(rx) || !std::isfinite(ry)) return {};
  // Built in a per-thread buffer and copied once at its final size: growing
  // the result point by point cost more than the stroking itself.
  thread_local Polygon poly;
  poly.pts.clear();
  poly.ends.clear();
  Offsetter pen(w / 64, rx, ry, poly);
  Path path(pen);
  // Pre-scaled so that the round pen is the ellipse once scaled back; in
  // pixels at float precision, as the fill takes its commands.
  const auto at = [&](Point p) {
    return Point{to_float(p.x / rx * (1.0 / 64.0)), to_float(p.y / ry * (1.0 / 64.0))};
  };
  bool open = false;
  for (const Seg& s : o.segs) {
    switch (s.kind) {
      case Seg::Move:
        if (open) path.close();
        path.move_to(at(s.pts[0]));
        open = true;
        break;
      case Seg::Line: path.line_to(at(s.pts[0])); break;
      case Seg::Quad: path.quad_to(at(s.pts[0]), at(s.pts[1])); break;
      case Seg::Cubic: path.cubic_to(at(s.pts[0]), at(s.pts[1]), at(s.pts[2])); break;
      case Seg::Close:
        path.close();
        open = false;
        break;
    }
  }
  if (open) path.close();
  path.end();
  Polygon out{{poly.pts.begin(), poly.pts.end()}, {poly.ends.begin(), poly.ends.end()}};
  // A one-off huge border must not pin its buffers for the thread's life.
  if (poly.pts.capacity() > (size_t{1} << 15)) poly = {};
  return out;
}

}  // namespace player::renderers::subtitle::ass::outline

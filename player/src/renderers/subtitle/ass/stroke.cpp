// Borders: a round-pen stroke of the pre-scaled outline, scaled back so the
// pen becomes an ellipse.
#include <agg_conv_curve.h>
#include <agg_conv_stroke.h>
#include <agg_conv_transform.h>
#include <agg_path_storage.h>
#include <agg_trans_affine.h>

#include <algorithm>
#include <optional>
#include <vector>

#include "renderers/subtitle/ass/outline.h"

namespace player::renderers::subtitle::ass::outline {

// Curves and round joins are flattened to 1/8 px.
constexpr double kApproximationScale = 4.0;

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
  const Outline pre = (rx == 1 && ry == 1) ? o : o.map([&](Point p) { return Point{p.x / rx, p.y / ry}; });

  // The stroker's storage is kept per thread: made afresh for every border,
  // its vertex blocks were most of a cold frame's allocations.
  struct Pipeline {
    agg::path_storage path;
    agg::conv_curve<agg::path_storage> curves{path};
    agg::conv_stroke<agg::conv_curve<agg::path_storage>> pen{curves};
    agg::trans_affine scale;
    agg::conv_transform<agg::conv_stroke<agg::conv_curve<agg::path_storage>>> back{pen, scale};
  };
  thread_local std::optional<Pipeline> kept;
  if (!kept) kept.emplace();
  Pipeline& pipe = *kept;
  agg::path_storage& path = pipe.path;
  path.remove_all();
  thread_local std::vector<PathCmd> cmds;
  pre.to_commands_into(cmds);
  for (const PathCmd& c : cmds) {
    const auto& v = c.v;
    switch (c.kind) {
      case PathCmd::MoveTo: path.move_to(v[0], v[1]); break;
      case PathCmd::LineTo: path.line_to(v[0], v[1]); break;
      case PathCmd::QuadTo: path.curve3(v[0], v[1], v[2], v[3]); break;
      case PathCmd::CurveTo: path.curve4(v[0], v[1], v[2], v[3], v[4], v[5]); break;
      case PathCmd::Close: path.close_polygon(); break;
    }
  }
  pipe.curves.approximation_scale(kApproximationScale);
  auto& pen = pipe.pen;
  pen.width(2 * w / 64);
  pen.line_join(agg::round_join);
  pen.line_cap(agg::round_cap);
  pen.miter_limit(4.0);
  pen.approximation_scale(kApproximationScale);
  pipe.scale = agg::trans_affine_scaling(rx, ry);
  auto& back = pipe.back;

  // Built in a per-thread buffer and copied once at its final size: growing
  // the result point by point cost more than the stroking itself.
  thread_local Polygon poly;
  poly.pts.clear();
  poly.ends.clear();
  back.rewind(0);
  double x, y;
  bool open = false;
  const auto close = [&] { poly.ends.push_back(uint32_t(poly.pts.size())); };
  for (;;) {
    const unsigned cmd = back.vertex(&x, &y);
    if (agg::is_stop(cmd)) break;
    if (agg::is_move_to(cmd)) {
      if (open) close();
      poly.pts.push_back({x * 64, y * 64});
      open = true;
    } else if (agg::is_vertex(cmd)) {
      poly.pts.push_back({x * 64, y * 64});
    } else if (agg::is_end_poly(cmd)) {
      if (open) close();
      open = false;
    }
  }
  if (open) close();
  Polygon out{{poly.pts.begin(), poly.pts.end()}, {poly.ends.begin(), poly.ends.end()}};
  // A one-off huge border must not pin its buffers for the thread's life.
  if (poly.pts.capacity() > (size_t{1} << 15)) poly = {};
  if (cmds.capacity() > (size_t{1} << 15)) cmds = {};
  if (path.total_vertices() > (size_t{1} << 15) || out.pts.size() > (size_t{1} << 15)) kept.reset();
  return out;
}

}  // namespace player::renderers::subtitle::ass::outline

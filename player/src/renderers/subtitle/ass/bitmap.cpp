#include "renderers/subtitle/ass/bitmap.h"

#include "renderers/subtitle/ass/area_raster.h"
#include "renderers/subtitle/ass/tile_raster.h"

#include <agg_curves.h>
#include <agg_rasterizer_scanline_aa.h>
#include <agg_rasterizer_sl_clip.h>
#include <agg_scanline_u.h>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cmath>

namespace player::renderers::subtitle::ass::bitmap {
namespace {

using Rasterizer = agg::rasterizer_scanline_aa<agg::rasterizer_sl_clip_dbl>;

// Curves are flattened to 1/8 px.
constexpr double kApproximationScale = 4.0;

template <typename Ras>
struct Feeder {
  Ras& ras;
  const Window& w;
  double cx = 0, cy = 0;

  // Whether the control-point box meets the window (1 px of slack).
  bool meets(std::initializer_list<double> xs, std::initializer_list<double> ys) const {
    const auto [x0, x1] = std::minmax(xs);
    const auto [y0, y1] = std::minmax(ys);
    return x1 >= w.x0 - 1 && x0 <= w.x1 + 1 && y1 >= w.y0 - 1 && y0 <= w.y1 + 1;
  }

  template <typename Curve>
  void feed(Curve& curve) {
    curve.rewind(0);
    double x, y;
    bool first = true;
    for (unsigned cmd; !agg::is_stop(cmd = curve.vertex(&x, &y));) {
      if (first) {
        first = false;  // the start point is already in the path
        continue;
      }
      ras.line_to_d(x, y);
    }
  }

  void add(const outline::PathCmd& c) {
    const auto& v = c.v;
    switch (c.kind) {
      case outline::PathCmd::MoveTo:
        ras.move_to_d(v[0], v[1]);
        cx = v[0], cy = v[1];
        break;
      case outline::PathCmd::LineTo:
        ras.line_to_d(v[0], v[1]);
        cx = v[0], cy = v[1];
        break;
      case outline::PathCmd::QuadTo:
        // A curve beside the window only adds its net winding: its chord does the same.
        if (meets({cx, v[0], v[2]}, {cy, v[1], v[3]})) {
          // Kept per thread: a fresh curve allocates its point blocks anew.
          thread_local agg::curve3_div curve;
          curve.approximation_scale(kApproximationScale);  // before init: init subdivides
          curve.init(cx, cy, v[0], v[1], v[2], v[3]);
          feed(curve);
        } else {
          ras.line_to_d(v[2], v[3]);
        }
        cx = v[2], cy = v[3];
        break;
      case outline::PathCmd::CurveTo:
        if (meets({cx, v[0], v[2], v[4]}, {cy, v[1], v[3], v[5]})) {
          thread_local agg::curve4_div curve;
          curve.approximation_scale(kApproximationScale);
          curve.init(cx, cy, v[0], v[1], v[2], v[3], v[4], v[5]);
          feed(curve);
        } else {
          ras.line_to_d(v[4], v[5]);
        }
        cx = v[4], cy = v[5];
        break;
      case outline::PathCmd::Close: ras.close_polygon(); break;
    }
  }
};

// The rasteriser sums cells in int: per pixel row a line adds at most 256 to
// the cover and 2^17 to the area of the cells it crosses, and the sweep takes
// cover * 512 - area, so up to 8191 lines may cross one row.
constexpr int64_t kMaxRowCrossings = 8191;

// The most lines crossing one pixel row of the window once curves are
// flattened (a quadratic counts 2, a cubic 3: their monotone pieces), closing
// lines included. Only outlines with more lines than the cap are swept.
// Calls f(lo, hi, weight) for each flattened line's row span, closing lines included.
template <typename F>
void each_line(const std::vector<outline::PathCmd>& cmds, F&& f) {
  float cy = 0, sy = 0;
  bool started = false;
  const auto add = [&](std::initializer_list<float> ys, int64_t weight) {
    const auto [lo, hi] = std::minmax(ys);
    f(lo, hi, weight);
  };
  for (const outline::PathCmd& c : cmds) {
    const auto& v = c.v;
    switch (c.kind) {
      case outline::PathCmd::MoveTo:
        if (started) add({cy, sy}, 1);
        started = true;
        cy = sy = v[1];
        break;
      case outline::PathCmd::LineTo: add({cy, v[1]}, 1), cy = v[1]; break;
      case outline::PathCmd::QuadTo: add({cy, v[1], v[3]}, 2), cy = v[3]; break;
      case outline::PathCmd::CurveTo: add({cy, v[1], v[3], v[5]}, 3), cy = v[5]; break;
      case outline::PathCmd::Close: add({cy, sy}, 1), cy = sy; break;
    }
  }
  if (started) add({cy, sy}, 1);
}

int64_t max_row_crossings(const std::vector<outline::PathCmd>& cmds, const Window& w) {
  // The clipper drops lines above and below the window.
  const auto meets = [&](float lo, float hi) { return !(hi < w.y0 || lo > w.y1); };
  int64_t total = 0;
  each_line(cmds, [&](float lo, float hi, int64_t weight) {
    if (meets(lo, hi)) total += weight;
  });
  // Almost every outline stays under the cap in total: no sweep for those.
  if (total <= kMaxRowCrossings) return total;
  // Per row of the window: the weight entering and leaving there, so the
  // sweep costs the window's height, never a list of the lines.
  thread_local std::vector<int64_t> delta;
  delta.assign(size_t(int64_t(w.y1) - w.y0 + 3), 0);
  each_line(cmds, [&](float lo, float hi, int64_t weight) {
    if (!meets(lo, hi)) return;
    const int64_t r0 = lo > float(w.y0) ? std::min<int64_t>(int64_t(std::floor(lo)), w.y1) : w.y0;
    const int64_t r1 = hi < float(w.y1) ? std::max<int64_t>(int64_t(std::floor(hi)) + 1, w.y0) : w.y1;
    delta[size_t(r0 - w.y0)] += weight;
    delta[size_t(r1 + 1 - w.y0)] -= weight;
  });
  int64_t run = 0, most = 0;
  for (const int64_t d : delta) most = std::max(most, run += d);
  return most;
}

thread_local bool t_sorted_cells = false;
std::atomic<bool> g_area_fill{false};

}  // namespace

void force_sorted_cells(bool sorted) { t_sorted_cells = sorted; }
void force_area_fill(bool area) { g_area_fill.store(area); }

Window frame_window(int32_t frame_w, int32_t frame_h, double padding) {
  const double cap = std::max(std::max(frame_w, frame_h), 0);
  const double pad = std::isnan(padding) ? 0 : std::clamp(std::ceil(padding), 0.0, cap);
  const auto p = static_cast<int32_t>(pad);
  return {-p, -p, std::max(frame_w, 0) + p, std::max(frame_h, 0) + p};
}

namespace {

// What a fill reads of its shape, gathered in one pass over the (mapped)
// points: the rasteriser's commands as Outline::to_commands makes them, the
// control box, whether a segment draws and whether every point is in bounds.
struct Placed {
  std::vector<outline::PathCmd>& cmds;
  outline::BoxOf box;
  bool drawing = false, bounded = true;

  void note(outline::Point p) {
    box.add(p);
    bounded = bounded && outline::within_bounds(p);
  }

  template <typename Map>
  void add(const outline::Outline& o, Map&& map) {
    outline::commands_into(
        o, map,
        [&](outline::Seg::Kind kind, outline::Point p) {
          drawing = drawing || kind != outline::Seg::Move;
          note(p);
        },
        cmds);
  }

  // As add(p.outline(), map): per contour a move, lines and a close.
  template <typename Map>
  void add(const outline::Polygon& p, Map&& map) {
    using outline::PathCmd;
    cmds.clear();
    cmds.reserve(p.pts.size() + p.ends.size());
    uint32_t k = 0;
    for (const uint32_t end : p.ends) {
      for (PathCmd::Kind kind = PathCmd::MoveTo; k < end; ++k, kind = PathCmd::LineTo) {
        const outline::Point q = map(p.pts[k]);
        note(q);
        cmds.push_back({kind, {static_cast<float>(q.x * (1.0 / 64.0)), static_cast<float>(q.y * (1.0 / 64.0))}});
        drawing = drawing || kind == PathCmd::LineTo;
      }
      cmds.push_back({PathCmd::Close, {}});
    }
  }
};

struct Mapped {
  const outline::Matrix3& m;
  double dx, dy;
  outline::Point operator()(outline::Point p) const {
    const outline::Point q = outline::project(m, p);
    return {q.x + dx, q.y + dy};
  }
};

std::optional<Bitmap> fill_commands(const Placed& placed, const Window& clip);

// The commands of the shape being filled, kept per thread at their largest.
thread_local std::vector<outline::PathCmd> t_cmds;

}  // namespace

std::optional<Bitmap> fill(const outline::Outline& o, const Window& clip) {
  Placed placed{t_cmds};
  placed.add(o, [](outline::Point p) { return p; });
  return fill_commands(placed, clip);
}

std::optional<Bitmap> fill(const outline::Outline& o, const outline::Matrix3& m, double dx, double dy,
                           const Window& clip) {
  Placed placed{t_cmds};
  placed.add(o, Mapped{m, dx, dy});
  return fill_commands(placed, clip);
}

std::optional<Bitmap> fill(const outline::Polygon& p, const outline::Matrix3& m, double dx, double dy,
                           const Window& clip) {
  Placed placed{t_cmds};
  placed.add(p, Mapped{m, dx, dy});
  return fill_commands(placed, clip);
}

namespace {

std::optional<Bitmap> fill_commands(const Placed& placed, const Window& clip) {
  if (!placed.drawing || !placed.bounded) return std::nullopt;
  if (clip.x1 <= clip.x0 || clip.y1 <= clip.y0) return std::nullopt;
  const auto& box = placed.box.r;
  const std::vector<outline::PathCmd>& cmds = placed.cmds;
  // Lines inside the clip box pass the clipper unchanged: skip it for an
  // outline a pixel or more inside the window (slack for the float commands).
  const bool inside = box && box->min_x / 64 >= clip.x0 + 1 && box->max_x / 64 <= clip.x1 - 1 &&
                      box->min_y / 64 >= clip.y0 + 1 && box->max_y / 64 <= clip.y1 - 1;
  if (const int64_t n = max_row_crossings(cmds, clip); n > kMaxRowCrossings)
    throw TooComplex(fmt::format("outline too complex: {} lines cross one pixel row (at most {})", n, kMaxRowCrossings));
  // The mask covers the integer pixel bounds of the control box, cut to the window.
  const double bx0 = std::max(std::floor(box->min_x / 64), double(clip.x0));
  const double by0 = std::max(std::floor(box->min_y / 64), double(clip.y0));
  const double bx1 = std::min(std::ceil(box->max_x / 64), double(clip.x1));
  const double by1 = std::min(std::ceil(box->max_y / 64), double(clip.y1));
  if (!(bx1 > bx0) || !(by1 > by0)) return std::nullopt;
  const auto x0 = int32_t(bx0), y0 = int32_t(by0), x1 = int32_t(bx1), y1 = int32_t(by1);
  Bitmap b;
  b.left = x0, b.top = y0, b.width = x1 - x0, b.height = y1 - y0;
  if (!t_sorted_cells && AreaRaster::fits(b.width, b.height) && !g_area_fill.load(std::memory_order_relaxed)) {
    // Scratch per thread, kept at its largest size.
    thread_local TileRaster tiles;
    tiles.begin(x0, y0, x1, y1);
    Feeder<TileRaster> feeder{tiles, clip};
    for (const outline::PathCmd& c : cmds) feeder.add(c);
    b.data.resize(static_cast<size_t>(b.width) * b.height);
    if (!tiles.finish(b.data.data())) return std::nullopt;
    return b;
  }
  if (!t_sorted_cells && AreaRaster::fits(b.width, b.height)) {
    // One accumulation buffer per thread, kept at its largest size.
    thread_local AreaRaster area;
    area.begin(x0, y0, x1, y1, !inside, clip.x0, clip.y0, clip.x1, clip.y1);
    Feeder<AreaRaster> feeder{area, clip};
    for (const outline::PathCmd& c : cmds) feeder.add(c);
    b.data.resize(static_cast<size_t>(b.width) * b.height);
    if (!area.finish(b.data.data())) return std::nullopt;
    return b;
  }
  // One rasteriser per thread keeps its cell blocks between fills.
  thread_local Rasterizer ras;
  thread_local agg::scanline_u8 sl;
  ras.reset();
  ras.reset_clipping();
  ras.filling_rule(agg::fill_non_zero);
  if (!inside) ras.clip_box(clip.x0, clip.y0, clip.x1, clip.y1);
  Feeder<Rasterizer> feeder{ras, clip};
  for (const outline::PathCmd& c : cmds) feeder.add(c);
  if (!ras.rewind_scanlines()) return std::nullopt;
  b.data.assign(static_cast<size_t>(b.width) * b.height, 0);
  sl.reset(ras.min_x(), ras.max_x());
  while (ras.sweep_scanline(sl)) {
    const int y = sl.y();
    if (y < y0 || y >= y1) continue;
    uint8_t* row = b.data.data() + static_cast<size_t>(y - y0) * b.width;
    unsigned n = sl.num_spans();
    for (auto span = sl.begin(); n--; ++span) {
      int sx = span->x, len = span->len;
      const uint8_t* covers = span->covers;
      if (sx < x0) {
        const int cut = x0 - sx;
        if (cut >= len) continue;
        sx += cut, len -= cut, covers += cut;
      }
      len = std::min(len, x1 - sx);
      if (len > 0) std::copy(covers, covers + len, row + (sx - x0));
    }
  }
  return b;
}

}  // namespace

Bitmap shifted(const Bitmap& b, int32_t dx, int32_t dy) {
  if (b.empty() || (dx == 0 && dy == 0)) return b;
  const int32_t w = b.width + 1, h = b.height + 1;
  Bitmap s{Bytes(static_cast<size_t>(w) * h), b.left, b.top, w, h};
  Bytes& out = s.data;
  for (int32_t y = 0; y < b.height; ++y) {
    std::copy_n(b.data.begin() + static_cast<size_t>(y) * b.width, b.width, out.begin() + static_cast<size_t>(y) * w);
    out[static_cast<size_t>(y) * w + b.width] = 0;
  }
  std::fill_n(out.begin() + static_cast<size_t>(b.height) * w, w, uint8_t{0});
  if (dx != 0) {
    for (int32_t y = 0; y < h; ++y) {
      uint8_t* row = out.data() + static_cast<size_t>(y) * w;
      for (int32_t x = b.width - 1; x >= 0; --x) {
        const int v = row[x];
        const int t = (dx * v) >> 6;
        row[x] = static_cast<uint8_t>(v - t);
        row[x + 1] = static_cast<uint8_t>(std::min(row[x + 1] + t, 255));
      }
    }
  }
  if (dy != 0) {
    for (int32_t y = b.height - 1; y >= 0; --y) {
      uint8_t* up = out.data() + static_cast<size_t>(y) * w;
      uint8_t* down = up + w;
      for (int32_t x = 0; x < w; ++x) {
        const int v = up[x];
        const int t = (dy * v) >> 6;
        up[x] = static_cast<uint8_t>(v - t);
        down[x] = static_cast<uint8_t>(std::min(down[x] + t, 255));
      }
    }
  }
  return s;
}

void shift(Bitmap& b, int32_t dx, int32_t dy) {
  if (b.empty() || (dx == 0 && dy == 0)) return;
  b = shifted(b, dx, dy);
}

void fix_outline(const Bitmap& f, Bitmap& g) {
  if (f.empty() || g.empty()) return;
  const int32_t x0 = std::max(f.left, g.left), x1 = std::min(f.left + f.width, g.left + g.width);
  const int32_t y0 = std::max(f.top, g.top), y1 = std::min(f.top + f.height, g.top + g.height);
  for (int32_t y = y0; y < y1; ++y) {
    const uint8_t* fr = f.data.data() + static_cast<size_t>(y - f.top) * f.width - f.left;
    uint8_t* gr = g.data.data() + static_cast<size_t>(y - g.top) * g.width - g.left;
    for (int32_t x = x0; x < x1; ++x) {
      const uint8_t fv = fr[x], gv = gr[x];
      gr[x] = fv < gv ? static_cast<uint8_t>(gv - fv / 2) : 0;
    }
  }
}

void be_blur_pass(Bitmap& b) {
  if (b.width < 2 || b.height < 2) return;
  const int32_t w = b.width, h = b.height;
  // Horizontal sums of three rows at a time (at most 4 × 255, so 16 bits do),
  // made before the row under them is overwritten; plus one row of zeros.
  thread_local std::vector<uint16_t> ring;
  ring.resize(4 * static_cast<size_t>(w));
  uint16_t* zero = ring.data() + 3 * static_cast<size_t>(w);
  std::fill_n(zero, w, uint16_t{0});
  const auto sums = [&](int32_t y, uint16_t* o) {
    const uint8_t* p = b.data.data() + static_cast<size_t>(y) * w;
    o[0] = static_cast<uint16_t>(2 * p[0] + p[1]);
    for (int32_t x = 1; x + 1 < w; ++x) o[x] = static_cast<uint16_t>(p[x - 1] + 2 * p[x] + p[x + 1]);
    o[w - 1] = static_cast<uint16_t>(p[w - 2] + 2 * p[w - 1]);
  };
  uint16_t* up = zero;
  uint16_t* mid = ring.data();
  sums(0, mid);
  for (int32_t y = 0; y < h; ++y) {
    uint16_t* down = zero;
    if (y + 1 < h) {
      // The one ring row that is neither `up` nor `mid`.
      down = ring.data() + static_cast<size_t>(w) * ((y + 1) % 3);
      sums(y + 1, down);
    }
    uint8_t* o = b.data.data() + static_cast<size_t>(y) * w;
    for (int32_t x = 0; x < w; ++x) o[x] = static_cast<uint8_t>((up[x] + 2 * mid[x] + down[x]) >> 4);
    up = mid, mid = down;
  }
}

namespace {
void be_passes(Bitmap& b, int32_t be) {
  if (be <= 0) return;
  if (be == 1) {
    be_blur_pass(b);
    return;
  }
  for (uint8_t& v : b.data) v = static_cast<uint8_t>(((v >> 1) + 1) >> 1);
  for (int32_t i = 0; i < be - 1; ++i) be_blur_pass(b);
  for (uint8_t& v : b.data) v = static_cast<uint8_t>(v < 33 ? 4 * v : 4 * v - 1);
  be_blur_pass(b);
}
}  // namespace

void synth_blur(Bitmap& b, int32_t be, double r2x, double r2y) {
  if (b.empty()) return;
  if (r2x > 0.001 || r2y > 0.001) blur(b, r2x, r2y);
  be_passes(b, be);
}

Bitmap synth_blurred(const Bitmap& src, int32_t be, double r2x, double r2y) {
  if (src.empty()) return src;
  // The blur makes a new bitmap anyway: no copy of the source first.
  Bitmap b = r2x > 0.001 || r2y > 0.001 ? blurred(src, r2x, r2y) : src;
  be_passes(b, be);
  return b;
}

double cap_variance(double r2, int32_t frame_w, int32_t frame_h) {
  const double sigma = std::max(std::max(frame_w, frame_h), 0) / 4.0;
  if (std::isnan(r2)) return 0;
  return std::min(r2, sigma * sigma);
}

void crop(Bitmap& b, const Window& w) {
  if (b.empty()) return;
  const int32_t x0 = std::max(b.left, w.x0), x1 = std::min(b.left + b.width, w.x1);
  const int32_t y0 = std::max(b.top, w.y0), y1 = std::min(b.top + b.height, w.y1);
  if (x1 <= x0 || y1 <= y0) {
    b = Bitmap{{}, b.left, b.top, 0, 0};
    return;
  }
  if (x0 == b.left && x1 == b.left + b.width && y0 == b.top && y1 == b.top + b.height) return;
  Bitmap out{{}, x0, y0, x1 - x0, y1 - y0};
  out.data.resize(static_cast<size_t>(out.width) * out.height);
  for (int32_t y = y0; y < y1; ++y)
    std::copy_n(b.data.begin() + static_cast<size_t>(y - b.top) * b.width + (x0 - b.left), out.width,
                out.data.begin() + static_cast<size_t>(y - y0) * out.width);
  b = std::move(out);
}

}  // namespace player::renderers::subtitle::ass::bitmap

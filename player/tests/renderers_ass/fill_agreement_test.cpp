// Our fill against FreeType's smooth rasteriser on the same outlines.
#include <gtest/gtest.h>

#include <ft2build.h>
#include FT_FREETYPE_H
#include FT_OUTLINE_H

#include <algorithm>
#include <cmath>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "renderers/subtitle/ass/bitmap.h"
#include "renderers/subtitle/ass/tile_raster.h"

namespace ass = player::renderers::subtitle::ass;
using ass::outline::Outline;
using ass::outline::Seg;

namespace {

// Our y-down 1/64 outline as a FreeType outline (y up) relative to (ox, oy) px.
struct FtOutline {
  std::vector<FT_Vector> points;
  std::vector<char> tags;
  std::vector<short> contours;

  FtOutline(const Outline& o, int ox, int oy_bottom) {
    auto put = [&](ass::outline::Point p, char tag) {
      points.push_back({FT_Pos(std::lround(p.x - ox * 64.0)), FT_Pos(std::lround(oy_bottom * 64.0 - p.y))});
      tags.push_back(tag);
    };
    for (const Seg& s : o.segs) {
      switch (s.kind) {
        case Seg::Move:
          if (!points.empty() && (contours.empty() || contours.back() != short(points.size() - 1))) contours.push_back(short(points.size() - 1));
          put(s.pts[0], FT_CURVE_TAG_ON);
          break;
        case Seg::Line: put(s.pts[0], FT_CURVE_TAG_ON); break;
        case Seg::Quad: put(s.pts[0], FT_CURVE_TAG_CONIC), put(s.pts[1], FT_CURVE_TAG_ON); break;
        case Seg::Cubic:
          put(s.pts[0], FT_CURVE_TAG_CUBIC), put(s.pts[1], FT_CURVE_TAG_CUBIC), put(s.pts[2], FT_CURVE_TAG_ON);
          break;
        case Seg::Close:
          contours.push_back(short(points.size() - 1));
          break;
      }
    }
  }
  FT_Outline view() {
    FT_Outline o{};
    o.n_points = short(points.size());
    o.n_contours = short(contours.size());
    o.points = points.data();
    o.tags = tags.data();
    o.contours = contours.data();
    o.flags = FT_OUTLINE_NONE;
    return o;
  }
};

TEST(FillAgreement, DejaVuSansAgainstFreeType) {
  FT_Library lib;
  ASSERT_EQ(FT_Init_FreeType(&lib), 0);
  const auto faces = ass::fonts::builtin_faces();
  const auto& face = faces.back();
  const unsigned count = 1u << 20;  // stops at the face's glyph count
  for (double size : {12.0, 24.0, 96.0}) {
    uint64_t total = 0, pixels = 0;
    int worst = 0;
    for (uint32_t id = 0; id < count; ++id) {
      auto g = ass::outline::load_unit_glyph(face, id);
      if (!g) break;
      auto o = ass::outline::glyph_outline(face, *g, id, {}, size).first;
      // A sub-pixel offset so edges do not all fall on pixel boundaries.
      o = o.map([](ass::outline::Point p) { return ass::outline::Point{p.x + 64 * 10 + 21, p.y + 64 * 200 + 13}; });
      auto ours = ass::bitmap::fill(o, {-1000, -1000, 3000, 3000});
      if (!ours) continue;
      FtOutline ft(o, ours->left - 1, ours->top + ours->height + 1);
      if (ft.contours.size() > 32000 || ft.points.size() > 32000) continue;
      const int w = ours->width + 2, h = ours->height + 2;
      std::vector<unsigned char> buf(size_t(w) * h, 0);
      FT_Bitmap bm{};
      bm.rows = h;
      bm.width = w;
      bm.pitch = w;
      bm.buffer = buf.data();
      bm.num_grays = 256;
      bm.pixel_mode = FT_PIXEL_MODE_GRAY;
      FT_Outline view = ft.view();
      ASSERT_EQ(FT_Outline_Get_Bitmap(lib, &view, &bm), 0);
      for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
          const int a = (x >= 1 && x <= ours->width && y >= 1 && y <= ours->height) ? ours->at(x - 1, y - 1) : 0;
          const int d = std::abs(a - int(buf[size_t(y) * w + x]));
          total += d;
          worst = std::max(worst, d);
        }
      pixels += size_t(w) * h;
    }
    ASSERT_GT(pixels, 0u);
    const double mean = double(total) / double(pixels);
    RecordProperty("size_" + std::to_string(int(size)), std::to_string(mean) + " / " + std::to_string(worst));
    std::printf("size %.0f: mean |d| %.4f, max %d over %llu px\n", size, mean, worst, (unsigned long long)pixels);
    EXPECT_LE(mean, 1.0) << size;
    EXPECT_LE(worst, 32) << size;
  }
  FT_Done_FreeType(lib);
}

// The area accumulator against the cell-sorting rasteriser it replaced, which
// stays for masks too large for the dense buffer: every mask byte for byte,
// and the same verdict on outlines that cover nothing.
TEST(FillAgreement, AreaAccumulationEqualsSortedCells) {
  const auto both = [](const Outline& o, const ass::bitmap::Window& w) {
    ass::bitmap::force_area_fill(true);
    auto area = ass::bitmap::fill(o, w);
    ass::bitmap::force_area_fill(false);
    ass::bitmap::force_sorted_cells(true);
    auto cells = ass::bitmap::fill(o, w);
    ass::bitmap::force_sorted_cells(false);
    return std::pair{std::move(area), std::move(cells)};
  };
  size_t compared = 0;
  const auto check = [&](const Outline& o, const ass::bitmap::Window& w, const std::string& what) {
    auto [area, cells] = both(o, w);
    ASSERT_EQ(area.has_value(), cells.has_value()) << what;
    if (area) {
      EXPECT_EQ(*area, *cells) << what;
    }
    ++compared;
  };
  // Glyphs, plain and stroked (self-overlapping contours), whole and cut by
  // the window on either side.
  const auto faces = ass::fonts::builtin_faces();
  const auto& face = faces.back();
  for (double size : {13.3, 71.0})
    for (uint32_t id = 1; id < 400; id += 3) {
      auto g = ass::outline::load_unit_glyph(face, id);
      if (!g) break;
      auto o = ass::outline::glyph_outline(face, *g, id, {}, size).first;
      for (auto [dx, dy] : {std::pair{640.0 + 21, 3200.0 + 13}, std::pair{-1000.0 - 7, 64.0 * 3 + 40}}) {
        auto placed = o.map([&](ass::outline::Point p) { return ass::outline::Point{p.x + dx, p.y + dy}; });
        const std::string what = "glyph " + std::to_string(id) + " at " + std::to_string(size);
        check(placed, {-1000, -1000, 3000, 3000}, what);
        check(placed, {0, 0, 40, 60}, what + " cut");
        check(ass::outline::stroke(placed, 150, 90), {-1000, -1000, 3000, 3000}, what + " stroked");
        check(ass::outline::stroke(placed, 150, 90), {2, 1, 30, 50}, what + " stroked, cut");
      }
    }
  // Random polygons, crossing themselves and the window.
  std::mt19937 rng(17);
  for (int round = 0; round < 300; ++round) {
    Outline o;
    const int contours = 1 + int(rng() % 3);
    for (int c = 0; c < contours; ++c) {
      const int n = 3 + int(rng() % 30);
      for (int i = 0; i < n; ++i) {
        const ass::outline::Point p{double(int(rng() % 6400) - 1600), double(int(rng() % 6400) - 1600)};
        o.segs.push_back(i == 0 ? Seg::move(p) : Seg::line(p));
      }
      o.segs.push_back(Seg::close());
    }
    check(o, {0, 0, 50, 50}, "polygon " + std::to_string(round));
    check(o, {-30, -30, 80, 80}, "polygon inside " + std::to_string(round));
  }
  // A sliver inside one pixel whose lines cancel in its cell: nothing.
  Outline sliver{{Seg::move({40, 40}), Seg::line({44, 50}), Seg::line({40, 40}), Seg::close()}};
  check(sliver, {0, 0, 10, 10}, "sliver");
  EXPECT_FALSE(ass::bitmap::fill(sliver, {0, 0, 10, 10}));
  EXPECT_GT(compared, 1000u);
}

// Outlines that stress the tiles: masks wider than one word of tile bits,
// deep windings of either sign, self-crossing stars, slivers and shapes
// smaller than a pixel.
Outline hard_outline(std::mt19937& rng, int round) {
  const auto unit = [&] { return double(rng() % 1000000) / 1000000.0; };
  Outline o;
  const int kind = round % 5;
  // Size in pixels: tiny, glyph-sized, a sign, wider than 64 tiles.
  const double size = kind == 0 ? 0.05 + unit() * 2 : kind == 1 ? 4 + unit() * 60 : kind == 2 ? 100 + unit() * 400
                                                                                     : 1100 + unit() * 400;
  const double cx = 64 * (unit() * size * 1.5 - size * 0.25), cy = 64 * (unit() * 300 - 50);
  const double sy = kind == 3 ? 0.2 : 1.0;
  const int contours = kind == 4 ? 20 + int(rng() % 40) : 1 + int(rng() % 4);
  for (int c = 0; c < contours; ++c) {
    const int n = 3 + int(rng() % 25);
    // Stars: vertices around a circle with a step that makes them cross
    // themselves; kind 4 stacks many in one direction (deep winding).
    const int step = 1 + int(rng() % std::max(1, n / 2));
    const bool reverse = kind != 4 && rng() % 2;
    const double r = 64 * size * (0.3 + 0.7 * unit()) / 2;
    const double ox = cx + (kind == 4 ? 64 * unit() * 3 : 64 * size * (unit() - 0.5));
    const double oy = cy + (kind == 4 ? 64 * unit() * 3 : 64 * size * sy * (unit() - 0.5));
    for (int i = 0; i < n; ++i) {
      const double a = 2 * M_PI * double((i * step) % n) / n * (reverse ? -1 : 1);
      // The widest ones are flat, so that their masks stay in the tiled
      // buffer (larger ones go to the cell-sorting rasteriser anyway).
      const ass::outline::Point p{ox + r * std::cos(a), oy + r * std::sin(a) * (kind == 3 ? 0.2 : 1.0)};
      o.segs.push_back(i == 0 ? Seg::move(p) : i % 4 == 3 ? Seg::quad(p, {p.x + r / 3, p.y - r / 5}) : Seg::line(p));
    }
    o.segs.push_back(Seg::close());
  }
  return o;
}

// Windows inside the mask and cut by it on any side.
std::vector<ass::bitmap::Window> windows_around(const Outline& o) {
  const auto box = o.cbox();
  if (!box) return {};
  const auto x0 = int32_t(std::floor(box->min_x / 64)), x1 = int32_t(std::ceil(box->max_x / 64));
  const auto y0 = int32_t(std::floor(box->min_y / 64)), y1 = int32_t(std::ceil(box->max_y / 64));
  const int32_t w = x1 - x0, h = y1 - y0;
  return {
      {x0 - 5, y0 - 5, x1 + 5, y1 + 5},                        // all inside
      {x0 + w / 3, y0 - 5, x1 + 5, y1 + 5},                    // cut on the left
      {x0 - 5, y0 + h / 2, x1 - w / 4, y1 + 5},                // top and right
      {x0 + w / 4, y0 + h / 4, x1 - w / 4, y1 - h / 4},        // all round
      {x0 - 3000, y0 - 3000, x0 + w / 2 + 1, y0 + h / 3 + 1},  // a corner
  };
}

// The area accumulator (vectorised and baseline sweeps) against the
// cell-sorting rasteriser on hard outlines, inside the window and cut by it.
TEST(FillAgreement, AreaFillEqualsSortedCellsOnHardOutlines) {
  std::mt19937 rng(71);
  ass::bitmap::force_area_fill(true);
  for (int round = 0; round < 100; ++round) {
    const Outline o = hard_outline(rng, round);
    const auto windows = windows_around(o);
    for (size_t k = 0; k < windows.size(); ++k) {
      const auto& win = windows[k];
      const std::string what = "round " + std::to_string(round) + " window " + std::to_string(k);
      const auto tiled = ass::bitmap::fill(o, win);
      ass::bitmap::force_scalar_filters(true);
      const auto scalar = ass::bitmap::fill(o, win);
      ass::bitmap::force_scalar_filters(false);
      ass::bitmap::force_sorted_cells(true);
      const auto sorted = ass::bitmap::fill(o, win);
      ass::bitmap::force_sorted_cells(false);
      ASSERT_EQ(tiled.has_value(), sorted.has_value()) << what;
      ASSERT_EQ(scalar.has_value(), sorted.has_value()) << what;
      if (!sorted) continue;
      EXPECT_EQ(*tiled, *sorted) << what;
      EXPECT_EQ(*scalar, *sorted) << what;
    }
  }
  ass::bitmap::force_area_fill(false);
}

// Squared differences of the tile fill (SIMD or baseline sweep) against the
// exact area accumulator, summed over the outlines one test compares. The
// accumulator rounds each cell's cover down, so where several lines meet in
// one pixel its level drifts by a few from the true area; the tile fill's
// area is exact up to float rounding.
struct Agreement {
  double squared = 0;
  uint64_t pixels = 0;
  int worst = 0;
  double psnr() const { return 10 * std::log10(255.0 * 255.0 * double(pixels) / std::max(squared, 1e-9)); }
};

void compare_fills(Agreement& agreement, const Outline& o, const ass::bitmap::Window& win, const std::string& what,
                   bool scalar = false) {
  ass::bitmap::TileRaster::force_scalar(scalar);
  const auto tiled = ass::bitmap::fill(o, win);
  ass::bitmap::TileRaster::force_scalar(false);
  ass::bitmap::force_area_fill(true);
  const auto area = ass::bitmap::fill(o, win);
  ass::bitmap::force_area_fill(false);
  // Where the accumulator's mask holds only its rounding (a sliver far
  // thinner than a pixel) the tile fill may find nothing.
  if (!tiled) {
    if (area) EXPECT_LE(*std::ranges::max_element(area->data), 4) << what << ": tile fill empty";
    return;
  }
  ASSERT_TRUE(area) << what << ": only the tile fill covers";
  ASSERT_EQ(tiled->left, area->left) << what;
  ASSERT_EQ(tiled->top, area->top) << what;
  ASSERT_EQ(tiled->width, area->width) << what;
  ASSERT_EQ(tiled->height, area->height) << what;
  int worst = 0;
  for (size_t i = 0; i < area->data.size(); ++i) {
    const int d = int(tiled->data[i]) - int(area->data[i]);
    agreement.squared += double(d * d);
    worst = std::max(worst, std::abs(d));
  }
  agreement.pixels += area->data.size();
  agreement.worst = std::max(agreement.worst, worst);
  EXPECT_LE(worst, 6) << what;
}

// The tile fill against the exact area accumulator, pixel by pixel, on hard
// outlines, glyphs plain and stroked, shapes far larger than the window,
// shapes on tile borders and shapes that cross the window's edges.
TEST(FillAgreement, TileFillAgreesWithAreaFill) {
  std::mt19937 rng(1071);
  Agreement hard, glyphs, shapes;
  for (int round = 0; round < 150; ++round) {
    const Outline o = hard_outline(rng, round);
    const auto windows = windows_around(o);
    for (size_t k = 0; k < windows.size(); ++k) {
      const std::string what = "round " + std::to_string(round) + " window " + std::to_string(k);
      compare_fills(hard, o, windows[k], what);
      compare_fills(hard, o, windows[k], what + " scalar", true);
    }
  }
  const auto faces = ass::fonts::builtin_faces();
  const auto& face = faces.back();
  for (double size : {9.5, 40.0, 130.0})
    for (uint32_t id = 1; id < 300; id += 7) {
      auto g = ass::outline::load_unit_glyph(face, id);
      if (!g) break;
      auto o = ass::outline::glyph_outline(face, *g, id, {}, size).first;
      o = o.map([](ass::outline::Point p) { return ass::outline::Point{p.x + 64 * 16 + 5, p.y + 64 * 40 + 50}; });
      const std::string what = "glyph " + std::to_string(id) + " at " + std::to_string(size);
      compare_fills(glyphs, o, {-100, -100, 4000, 4000}, what);
      compare_fills(glyphs, o, {20, 10, 45, 70}, what + " cut");
      const Outline stroked = ass::outline::stroke(o, 200, 120);
      compare_fills(glyphs, stroked, {-100, -100, 4000, 4000}, what + " stroked");
      compare_fills(glyphs, stroked, {17, 0, 33, 48}, what + " stroked, cut");
    }
  // Edges exactly on tile and pixel borders, a vertical edge on the mask's
  // right border, and a square far larger than the window around it.
  const auto square = [](double x0, double y0, double x1, double y1) {
    return Outline{{Seg::move({x0, y0}), Seg::line({x1, y0}), Seg::line({x1, y1}), Seg::line({x0, y1}), Seg::close()}};
  };
  compare_fills(shapes, square(0, 0, 64 * 32, 64 * 48), {-5, -5, 100, 100}, "tile-aligned square");
  compare_fills(shapes, square(64 * 3, 64 * 3, 64 * 16, 64 * 19), {0, 0, 16, 100}, "edge on the right border");
  compare_fills(shapes, square(-64 * 5000, -64 * 5000, 64 * 5000, 64 * 5000), {0, 0, 300, 200}, "huge square");
  compare_fills(shapes, square(-64 * 5000, -64 * 5000, 64 * 5000, 64 * 5000), {0, 0, 300, 200}, "huge, scalar", true);
  // A tall sliver of one column left of the window: its winding reaches
  // every pixel right of it.
  Outline wind;
  for (int i = 0; i < 30; ++i) {
    const Outline q = square(64 * 2 + i, 64 * 1 + 3 * i, 64 * 90 - 7 * i, 64 * 70 - i);
    wind.segs.insert(wind.segs.end(), q.segs.begin(), q.segs.end());
  }
  compare_fills(shapes, wind, {-10, -10, 200, 200}, "deep winding");
  compare_fills(shapes, wind, {40, 30, 60, 45}, "deep winding, cut inside");
  for (const auto& [name, a] : {std::pair{"hard", hard}, {"glyphs", glyphs}, {"shapes", shapes}}) {
    std::printf("%s: %.1f dB over %llu px, worst %d\n", name, a.psnr(), (unsigned long long)a.pixels, a.worst);
    EXPECT_GE(a.psnr(), 50.0) << name;
  }
}

// The area of a convex polygon (pixels) inside the unit square at (px, py).
double area_in_pixel(std::vector<std::pair<double, double>> poly, double px, double py) {
  const auto clip = [&](auto inside, auto cut) {
    std::vector<std::pair<double, double>> out;
    for (size_t i = 0; i < poly.size(); ++i) {
      const auto a = poly[i], b = poly[(i + 1) % poly.size()];
      if (inside(a)) out.push_back(a);
      if (inside(a) != inside(b)) out.push_back(cut(a, b));
    }
    poly = std::move(out);
  };
  for (const double e : {px, px + 1}) {
    const bool low = e == px;
    clip([&](auto p) { return low ? p.first >= e : p.first <= e; },
         [&](auto a, auto b) { return std::pair{e, a.second + (e - a.first) * (b.second - a.second) / (b.first - a.first)}; });
  }
  for (const double e : {py, py + 1}) {
    const bool low = e == py;
    clip([&](auto p) { return low ? p.second >= e : p.second <= e; },
         [&](auto a, auto b) { return std::pair{a.first + (e - a.second) * (b.first - a.first) / (b.second - a.second), e}; });
  }
  double twice = 0;
  for (size_t i = 0; i < poly.size(); ++i) {
    const auto a = poly[i], b = poly[(i + 1) % poly.size()];
    twice += a.first * b.second - b.first * a.second;
  }
  return std::abs(twice) / 2;
}

// The tile fill against the exact area of convex polygons of either
// orientation, from slivers to shapes wider than a row of tiles, whole and
// cut by the window: every pixel within one level of the true coverage.
TEST(FillAgreement, TileFillIsExactAreaOnConvexPolygons) {
  std::mt19937 rng(5);
  const auto unit = [&] { return double(rng() % 1000000) / 1000000.0; };
  for (int round = 0; round < 200; ++round) {
    const double size = round % 4 == 0 ? 0.3 + unit() * 2 : round % 4 == 1 ? 3 + unit() * 30 : 40 + unit() * 120;
    const int n = 3 + int(rng() % 6);
    std::vector<double> angles(size_t(n), 0.0);
    for (double& a : angles) a = unit() * 2 * M_PI;
    std::sort(angles.begin(), angles.end());
    if (rng() % 2) std::reverse(angles.begin(), angles.end());
    const double cx = 50 + unit() * 20, cy = 40 + unit() * 20, rx = size * (0.2 + unit()), ry = size * (0.2 + unit());
    Outline o;
    std::vector<std::pair<double, double>> poly;
    for (int i = 0; i < n; ++i) {
      // On the 1/256 grid both fills round to, so the exact area is the one drawn.
      const double x = std::round((cx + rx * std::cos(angles[size_t(i)])) * 256) / 256;
      const double y = std::round((cy + ry * std::sin(angles[size_t(i)])) * 256) / 256;
      poly.emplace_back(x, y);
      o.segs.push_back(i == 0 ? Seg::move({x * 64, y * 64}) : Seg::line({x * 64, y * 64}));
    }
    o.segs.push_back(Seg::close());
    for (const auto& win : windows_around(o)) {
      const std::string what = "round " + std::to_string(round) + " window " + std::to_string(win.x0) + "," +
                               std::to_string(win.y0) + "-" + std::to_string(win.x1) + "," + std::to_string(win.y1);
      for (const bool scalar : {false, true}) {
        ass::bitmap::TileRaster::force_scalar(scalar);
        const auto b = ass::bitmap::fill(o, win);
        ass::bitmap::TileRaster::force_scalar(false);
        if (!b) continue;
        int bad = 0;
        for (int32_t y = 0; y < b->height && bad < 3; ++y)
          for (int32_t x = 0; x < b->width && bad < 3; ++x) {
            const double exact = std::min(255.0, 256 * area_in_pixel(poly, b->left + x, b->top + y));
            if (std::abs(double(b->at(x, y)) - exact) > 1.0) {
              ADD_FAILURE() << what << (scalar ? " scalar" : "") << ": at " << x << "," << y << " "
                            << int(b->at(x, y)) << " for " << exact;
              ++bad;
            }
          }
      }
    }
  }
}

}  // namespace

// Our fill against FreeType's smooth rasteriser on the same outlines.
#include <gtest/gtest.h>

#include <ft2build.h>
#include FT_FREETYPE_H
#include FT_OUTLINE_H

#include <cmath>

#include "renderers/subtitle/ass/bitmap.h"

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

}  // namespace

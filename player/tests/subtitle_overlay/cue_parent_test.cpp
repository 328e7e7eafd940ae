#include "renderers/subtitle/cue_parent.h"

#include <gtest/gtest.h>

namespace player::renderers::subtitle {
namespace {

TEST(CueParentFit, Table) {
  struct Case {
    uint32_t W, H, vw, vh, reserve;
    bool in_pic;
    float left, top, right, bottom, cue_h, pl, pt, pw, ph;
  } cases[] = {
      {1920, 1080, 1920, 800, 0, true, 0, 140, 1920, 940, 800, 0, 140, 1920, 800},
      {1920, 1080, 1920, 800, 0, false, 0, 0, 1920, 1080, 800, 0, 140, 1920, 800},
      {1920, 1080, 1920, 1080, 600, false, 0, 0, 1920, 594, 594, 0, 0, 1920, 1080},  // reserve cut to 486
      {1920, 1080, 0, 0, 0, true, 0, 0, 1920, 1080, 1080, 0, 0, 1920, 1080},       // unknown video size
      {1920, 1080, 1440, 1080, 0, true, 240, 0, 1680, 1080, 1080, 240, 0, 1440, 1080},  // pillarbox
      {10, 2, 10, 2, 1000, false, 0, 0, 10, 1.1f, 1.1f, 0, 0, 10, 2},              // bottom ≥ top + 1
  };
  for (const auto& c : cases) {
    CueParent p = CueParent::fit(c.W, c.H, c.vw, c.vh, c.reserve, c.in_pic);
    EXPECT_EQ(p.left, c.left) << c.W << "x" << c.H << " " << c.vw << "x" << c.vh;
    EXPECT_EQ(p.top, c.top);
    EXPECT_EQ(p.right, c.right);
    EXPECT_NEAR(p.bottom, c.bottom, 1e-4);
    EXPECT_NEAR(p.cue_height, c.cue_h, 1e-4);
    EXPECT_EQ(p.picture_left, c.pl);
    EXPECT_EQ(p.picture_top, c.pt);
    EXPECT_EQ(p.picture_width, c.pw);
    EXPECT_EQ(p.picture_height, c.ph);
  }
  // The 10 × 2 case: the reserve of 0.9 leaves 1.1, above top + 1.
  CueParent z = CueParent::fit(10, 2, 10, 2, 1000, false);
  EXPECT_GE(z.bottom, z.top + 1);
}

SubtitleBitmap plain(uint32_t w, uint32_t h, parsers::vtt::CueLayout layout) {
  SubtitleBitmap b;
  b.width = w;
  b.height = h;
  b.line_height = 40;
  b.layout = layout;
  return b;
}

TEST(CueParentFit, Placement) {
  using parsers::vtt::CueLayout;
  using parsers::vtt::CueLine;
  using parsers::vtt::TextAlign;
  CueParent p = CueParent::fit(1920, 1080, 1920, 1080, 0, false);
  auto at = [&](CueLayout l, uint32_t w = 200, uint32_t h = 84) { return place_bitmap(p, plain(w, h, l)); };
  // Default: centred, bottom 8 % of the cue height (floor(86.4) = 86) above the parent's bottom.
  EXPECT_EQ(at({}), (std::array<float, 2>{860, 1080 - 84 - 86}));
  CueLayout start;
  start.align = TextAlign::Start;
  EXPECT_EQ(at(start)[0], 960);  // left edge at the centre
  CueLayout left;
  left.align = TextAlign::Left;
  EXPECT_EQ(at(left)[0], 0);
  CueLayout right;
  right.align = TextAlign::Right;
  EXPECT_EQ(at(right)[0], 1720);
  CueLayout minus1;
  minus1.line = CueLine{CueLine::Kind::Number, 0, -1};
  EXPECT_EQ(at(minus1)[1], 1080 - 84);
  CueLayout zero;
  zero.line = CueLine{CueLine::Kind::Number, 0, 0};
  EXPECT_EQ(at(zero)[1], 0);
  CueLayout full;
  full.line = CueLine{CueLine::Kind::Percent, 1.0f, 0};
  EXPECT_EQ(at(full)[1], 1080 - 84);  // clamped back inside
  EXPECT_EQ(at({}, 4000)[0], 0);       // wider than the parent: pinned left
  // ASS frames sit at their origin inside the picture.
  CueParent lb = CueParent::fit(1920, 1080, 1920, 800, 0, true);
  SubtitleBitmap a;
  a.width = a.height = 10;
  a.is_ass_image = true;
  a.origin = {5, 7};
  EXPECT_EQ(place_bitmap(lb, a), (std::array<float, 2>{5, 147}));
  // Quad: centre and half sizes in device units, drawn at inv_scale.
  a.inv_scale = 2.0f;
  auto q = quad_uniform(lb, a, {0, 0}, 0.5f, 0.25f);
  EXPECT_FLOAT_EQ(q[0], 2.0f * 10 / 1920 - 1);
  EXPECT_FLOAT_EQ(q[1], 1 - 2.0f * 10 / 1080);
  EXPECT_FLOAT_EQ(q[2], 20.0f / 1920);
  EXPECT_FLOAT_EQ(q[3], 20.0f / 1080);
  EXPECT_EQ(q[4], 0.5f);
  EXPECT_EQ(q[5], 0.25f);
}

}  // namespace
}  // namespace player::renderers::subtitle

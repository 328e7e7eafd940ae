/*
 * Checks how drawing commands become an outline and a bounding box, both in units of 1/64 of a
 * drawing unit. A table runs short command strings through the parser and compares a printed form
 * of the segments, and separate tests cover splines and numbers beyond the integer range. Having
 * no result differs from having an empty outline: the first means no starting move was seen.
 */
#include <gtest/gtest.h>

#include "renderers/subtitle/ass/outline.h"

namespace ass = player::renderers::subtitle::ass;
using ass::outline::Outline;
using ass::outline::parse_drawing;
using ass::outline::Rect;
using ass::outline::Seg;

namespace {

// The letters are indexed by segment kind, so their order must match the enum. Points are cast to
// 64-bit integers, so the saturated shapes below must not be printed this way.
std::string dump(const Outline& o) {
  std::string s;
  for (const Seg& g : o.segs) {
    static const char* names = "MLQCZ";
    s += names[g.kind];
    for (int i = 0; i < g.point_count(); ++i) s += " " + std::to_string(int64_t(g.pts[i].x)) + "," + std::to_string(int64_t(g.pts[i].y));
    s += ";";
  }
  return s;
}

struct Case {
  const char* text;
  bool has_result;
  const char* outline;
  Rect rect;
};

TEST(Drawing, Table) {
  // Coordinates are scaled by 64, so 10 becomes 640. A lone move gives an empty outline but still
  // a box at its point, and a curve with too few points adds nothing.
  const Case cases[] = {
      {"m 0 0 l 10 0 10 10", true, "M 0,0;L 640,0;L 640,640;Z;", {0, 0, 640, 640}},
      {"m 10 10", true, "", {640, 640, 640, 640}},
      {"", false, "", {}},
      {"n 5 5 l 10 10", false, "", {}},
      {"M 0 0 L 10 10", false, "", {}},
      {"m 0 0 b 1 1 2 2", true, "", {0, 0, 0, 0}},
      {"m 0 0 l 2e 3 4 5", true, "", {0, 0, 0, 0}},
      {"m 0 0 l -.5e1 +2", true, "M 0,0;L -320,128;Z;", {-320, 0, 0, 128}},
      {"m 0 0 l 10 10 m 20 20 l 30 30", true, "M 0,0;L 640,640;Z;M 1280,1280;L 1920,1920;Z;", {0, 0, 1920, 1920}},
      {"m 0 0 l 10 10 n 20 20 l 30 30", true, "M 0,0;L 640,640;L 1920,1920;Z;", {0, 0, 1920, 1920}},
      // A failed number ends the command; bytes that are no command are skipped.
      {"m 0 0 l 1 x 2 3", true, "", {0, 0, 0, 0}},
      {"m 0 0 l 1 1 l", true, "M 0,0;L 64,64;Z;", {0, 0, 64, 64}},
      {"m 5. .5 l 1e1 0", true, "M 320,32;L 640,0;Z;", {320, 0, 640, 32}},
      // A move alone draws nothing; m after an m with a failed number still counts as seen.
      {"m n 5 5 l 6 6", true, "M 320,320;L 384,384;Z;", {320, 320, 384, 384}},
      {"m 0 0 b 0 10 10 10 10 0", true, "M 0,0;C 0,640 640,640 640,0;Z;", {0, 0, 640, 640}},
      {"m 0 0 p 1 1", true, "", {0, 0, 0, 0}},
      {"m 0 0 s 1 1 2 2", true, "", {0, 0, 0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = parse_drawing(c.text);
    ASSERT_EQ(r.has_value(), c.has_result);
    if (!r) continue;
    EXPECT_EQ(dump(r->first), c.outline);
    EXPECT_EQ(r->second, c.rect);
  }
}

TEST(Drawing, SplineClosesWithCopies) {
  auto r = parse_drawing("m 0 0 s 100 0 100 100 0 100 c");
  ASSERT_TRUE(r);
  const auto& segs = r->first.segs;
  // Four control points closed with copies of the first three make seven, and each run of four
  // gives one cubic: 7 - 3 = 4, plus the move and the close.
  ASSERT_EQ(segs.size(), 6u);
  EXPECT_EQ(segs[0].kind, Seg::Move);
  for (int i = 1; i <= 4; ++i) EXPECT_EQ(segs[i].kind, Seg::Cubic);
  EXPECT_EQ(segs[5].kind, Seg::Close);
}

TEST(Drawing, SplineIntegerConversion) {
  // p0 (0,0) p1 (100,0) p2 (100,100) p3 (0,100) in drawing units: (6400, ...) in outline units.
  auto r = parse_drawing("m 0 0 s 100 0 100 100 0 100");
  ASSERT_TRUE(r);
  const auto& segs = r->first.segs;
  ASSERT_GE(segs.size(), 2u);
  // The numbers follow from integer thirds, 6400 / 3 = 2133, with halves rounded down: 0 + 1066 =
  // 1066 and 6400 - 1067 = 5333. The second control point is 6400 - 2133 = 4267, where a direct
  // two thirds would truncate to 4266.
  EXPECT_EQ(segs[0].pts[0], (ass::outline::Point{5333, 1066}));
  EXPECT_EQ(segs[1].pts[0], (ass::outline::Point{6400, 2133}));
  EXPECT_EQ(segs[1].pts[1], (ass::outline::Point{6400, 4267}));
  EXPECT_EQ(segs[1].pts[2], (ass::outline::Point{5333, 5333}));
}

TEST(Drawing, HugeNumbersSaturate) {
  auto r = parse_drawing("m 0 0 l 1e400 -1e400 l 1e-400 5");
  ASSERT_TRUE(r);
  // As a double this limit is 2^63, since the nearest smaller values are 1024 apart. A number too
  // small to represent becomes 0, and the rest of its command is still read.
  EXPECT_EQ(r->second.max_x, 9223372036854775807.0);
  EXPECT_EQ(r->second.min_y, -9223372036854775808.0);
  EXPECT_EQ(r->first.segs[2].pts[0], (ass::outline::Point{0, 320}));
  // Such a shape is refused by every consumer of outlines.
  EXPECT_FALSE(ass::outline::within_bounds(r->first));
  // Curves of saturated points convert without overflow.
  EXPECT_TRUE(parse_drawing("m -1e300 -1e300 s 1e300 1e300 -1e300 1e300 1e300 -1e300 c"));
}

}  // namespace

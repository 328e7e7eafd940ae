/*
 * Checks vector outlines from font glyph to filled coverage: contour bookkeeping, 3D transforms,
 * stroking and glyph scaling. Coordinates are in 1/64 pixel with y pointing down, so 640 is 10
 * pixels, while fill windows and bitmap positions are in whole pixels. The glyph tests load a
 * glyph in font units first and then pass it to glyph_outline with flags and a size. They share
 * one set of built-in faces, which the last test also reads from several threads at once.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <thread>

#include "renderers/subtitle/ass/bitmap.h"
#include "renderers/subtitle/ass/outline.h"

namespace ass = player::renderers::subtitle::ass;
using namespace ass::outline;

namespace {

// The static vector is built on the first call and lives until the program ends, so references to
// its faces stay valid across tests. C++ makes that first call thread-safe.
const std::vector<ass::fonts::Face>& builtin() {
  static const auto faces = ass::fonts::builtin_faces();
  return faces;
}
const ass::fonts::Face& dejavu() { return builtin().back(); }

// Adds up twice the signed area of each contour, so the sign gives the winding: a 10 by 5
// rectangle yields 100 or -100. Control points count as plain corners, which makes curves
// approximate. Points are only summed at a Close, so a contour without one adds nothing itself and
// its points run into the next.
double cross_sum(const Outline& o) {
  double sum = 0;
  std::vector<Point> poly;
  for (const Seg& s : o.segs) {
    if (s.kind == Seg::Close) {
      for (size_t i = 0; i < poly.size(); ++i) {
        const Point a = poly[i], b = poly[(i + 1) % poly.size()];
        sum += a.x * b.y - a.y * b.x;
      }
      poly.clear();
    }
    for (int i = 0; i < s.point_count(); ++i) poly.push_back(s.pts[i]);
  }
  return sum;
}

TEST(Outline, CommandsCloseOpenContours) {
  // Neither contour is closed here, so to_commands has to supply a Close before the second move
  // and another at the end.
  Outline o{{Seg::move({0, 0}), Seg::line({64, 0}), Seg::move({128, 128}), Seg::line({0, 64})}};
  auto c = o.to_commands();
  std::vector<PathCmd::Kind> kinds;
  for (const auto& p : c) kinds.push_back(p.kind);
  EXPECT_EQ(kinds, (std::vector<PathCmd::Kind>{PathCmd::MoveTo, PathCmd::LineTo, PathCmd::Close, PathCmd::MoveTo,
                                               PathCmd::LineTo, PathCmd::Close}));
  // Commands are in pixels: 64 units become 1.0, and the second move's y of 128 becomes 2.0.
  EXPECT_FLOAT_EQ(c[1].v[0], 1.0f);
  EXPECT_FLOAT_EQ(c[3].v[1], 2.0f);
}

TEST(Outline, ContourPointsAndCbox) {
  // A last point equal to the first is dropped, since closing the contour implies it; a lone point
  // stays. Below, a move, a quad and a cubic give 1 + 2 + 3 = 6 points.
  EXPECT_EQ(contour_points({Seg::move({1, 1}), Seg::line({2, 2}), Seg::line({1, 1})}).size(), 2u);
  EXPECT_EQ(contour_points({Seg::move({1, 1})}).size(), 1u);
  EXPECT_EQ(contour_points({Seg::move({1, 1}), Seg::quad({2, 2}, {3, 3}), Seg::cubic({4, 4}, {5, 5}, {6, 6})}).size(), 6u);
  // The NaN is skipped instead of spoiling the box, and the off-curve point (-5, 3) counts in
  // full, so this bounds the control points and not the exact curve.
  Outline o{{Seg::move({0, NAN}), Seg::quad({-5, 3}, {7, -2}), Seg::close()}};
  EXPECT_EQ(o.cbox(), (Rect{-5, -2, 7, 3}));
  EXPECT_FALSE(Outline{{Seg::close()}}.cbox());
}

TEST(Outline, RectOrientation) {
  Outline pos, neg;
  pos.add_rect(true, 0, 0, 10, 5);
  neg.add_rect(false, 0, 0, 10, 5);
  EXPECT_GT(cross_sum(pos), 0);
  EXPECT_LT(cross_sum(neg), 0);
  EXPECT_EQ(pos.segs.size(), 5u);
}

TEST(Outline, Transform3dKeepsWAboveFloor) {
  Outline o{{Seg::move({10, 20}), Seg::line({30, 40}), Seg::close()}};
  // This matrix gives every point w = -5. The expected 10 -> 100 and 40 -> 400 mean division by a
  // floor of 0.1, which keeps points from flipping sign or reaching infinity.
  const Matrix3 m{1, 0, 0, 0, 1, 0, 0, 0, -5};
  auto t = transform_3d(o, m);
  EXPECT_DOUBLE_EQ(t.segs[0].pts[0].x, 100);
  EXPECT_DOUBLE_EQ(t.segs[1].pts[0].y, 400);
  EXPECT_EQ(min_transformed_x(o, {1, 0, 5, 0, 1, 0, 0, 0, 1}), 15);
  EXPECT_FALSE(min_transformed_x(Outline{}, m));
}

TEST(Stroke, EmptyCasesAndEllipticalPen) {
  Outline square;
  square.add_rect(true, 0, 0, 640, 640);
  EXPECT_TRUE(stroke(square, 0, 0).segs.empty());
  EXPECT_TRUE(stroke(square, -1, -1).segs.empty());
  EXPECT_TRUE(stroke(Outline{{Seg::move({0, 0}), Seg::close()}}, 64, 64).segs.empty());
  // Border 2 px in x, none in y: the stroke reaches 2 px out sideways, 1/100 of that vertically.
  auto s = stroke(square, 128, 0);
  auto box = s.cbox();
  ASSERT_TRUE(box);
  EXPECT_NEAR(box->min_x, -128, 1);
  EXPECT_NEAR(box->max_x, 768, 1);
  EXPECT_NEAR(box->min_y, -1.28, 0.2);
  auto round = stroke(square, 64, 64);
  auto rb = round.cbox();
  EXPECT_NEAR(rb->min_y, -64, 1);
  EXPECT_NEAR(rb->max_x, 704, 1);
  // The cap keeps a hostile border from costing millions of join points.
  auto capped = stroke(square, 1e15, 1e15, 64);
  EXPECT_NEAR(capped.cbox()->max_x, 704, 1);
}

TEST(Stroke, FillsAsARing) {
  Outline square;
  square.add_rect(true, 0, 0, 640, 640);
  // The 10 px square with a 1 px border gives a band from 1 px outside each edge to 1 px inside,
  // so the ring spans -1 to 11 and is hollow from 1 to 9. at() takes bitmap coordinates, hence the
  // subtraction of left and top.
  auto ring = stroke(square, 64, 64);
  auto b = ass::bitmap::fill(ring, {-100, -100, 100, 100});
  ASSERT_TRUE(b);
  // Centre of the square is outside the ring; its edge fully inside.
  EXPECT_EQ(b->at(5 - b->left, 5 - b->top), 0);
  EXPECT_EQ(b->at(10 - b->left, 5 - b->top), 255);
  EXPECT_EQ(b->at(-1 - b->left, 5 - b->top), 255);
  EXPECT_EQ(b->left, -1);
}

// Borders are kept as bare points and filled without becoming segments: the
// contours, their box and every placed fill must be those of the segments.
TEST(Stroke, PolygonFillsAsItsSegments) {
  Outline ring;
  ring.add_rect(true, 0, 0, 640, 640);
  ring.add_rect(false, 128, 128, 512, 512);
  const Polygon p = stroke_polygon(ring, 96, 40);
  ASSERT_GE(p.ends.size(), 2u);
  const Outline segs = p.outline();
  EXPECT_EQ(segs, stroke(ring, 96, 40));
  EXPECT_EQ(p.cbox(), segs.cbox());
  const ass::bitmap::Window wide{-100, -100, 100, 100}, cut{3, -2, 9, 6};
  // The second matrix has a perspective row, so w differs from point to point; the second window
  // cuts through the shape to cover clipping.
  for (const Matrix3& m : {Matrix3{1, 0, 0, 0, 1, 0, 0, 0, 1}, Matrix3{0.9, 0.3, 12, -0.2, 1.1, 7, 1e-4, -2e-4, 1}})
    for (const auto& win : {wide, cut}) {
      const auto want = ass::bitmap::fill(transform_3d(segs, m, 5.5, -3), win);
      ASSERT_TRUE(want);
      EXPECT_EQ(ass::bitmap::fill(p, m, 5.5, -3, win), want);
      EXPECT_EQ(ass::bitmap::fill(segs, m, 5.5, -3, win), want);
    }
  // A contour of one point, and points with a NaN axis, as segments do.
  const Polygon odd{{{1, 2}, {NAN, 5}, {-3, NAN}, {4, 4}}, {1, 4}};
  // Each value in ends is one past a contour's last point: 1 and 4 split the four points into one
  // and three. Four point segments plus two closes make 6.
  EXPECT_EQ(odd.outline().segs.size(), 6u);
  EXPECT_EQ(odd.cbox(), odd.outline().cbox());
  EXPECT_FALSE(ass::bitmap::fill(odd, {1, 0, 0, 0, 1, 0, 0, 0, 1}, 0, 0, wide));
  EXPECT_EQ(Polygon{}.outline(), Outline{});
}

TEST(Glyph, UnitGlyphAndAdvance) {
  const auto& f = dejavu();
  const uint32_t a = f.glyph_for('A');
  ASSERT_NE(a, 0u);
  auto g = load_unit_glyph(f, a);
  ASSERT_TRUE(g);
  EXPECT_FALSE(g->contours.empty());
  EXPECT_DOUBLE_EQ(unit_advance(f, a), 1401);  // DejaVu Sans 'A', font units
  EXPECT_GT(unit_v_advance(f, a), 0);
  // A space is a valid glyph with no contours, which differs from an id the font lacks, where
  // nothing is returned.
  auto space = load_unit_glyph(f, f.glyph_for(' '));
  ASSERT_TRUE(space);
  EXPECT_TRUE(space->contours.empty());
  EXPECT_FALSE(load_unit_glyph(f, 1000000));
}

TEST(Glyph, SizeSetsAscenderToDescender) {
  const auto& f = dejavu();
  const uint32_t id = f.glyph_for('H');
  auto g = load_unit_glyph(f, id);
  auto [o, adv] = glyph_outline(f, *g, id, {}, 100);
  // The size spans ascender to descender, not the em square, and the factor 64 turns pixels into
  // outline units.
  const double s = 100.0 * 64 / (f.ascender - f.descender);
  EXPECT_DOUBLE_EQ(adv, unit_advance(f, id) * s);
  auto box = o.cbox();
  ASSERT_TRUE(box);
  EXPECT_LT(box->min_y, 0);  // y down: the glyph sits above the baseline
  EXPECT_NEAR(box->max_y, 0, 1);
  EXPECT_EQ(o.segs.back().kind, Seg::Close);
}

TEST(Glyph, FlagsItalicBoldVertical) {
  const auto& f = dejavu();
  const uint32_t id = f.glyph_for('l');
  auto g = load_unit_glyph(f, id);
  auto plain = glyph_outline(f, *g, id, {}, 64).first.cbox();
  auto italic = glyph_outline(f, *g, id, {.synth_italic = true}, 64).first.cbox();
  // The slant moves a point right by 0.33984375 of its height above the baseline, so a top at y =
  // -3000 shifts by about 1020 units.
  EXPECT_NEAR(italic->max_x - plain->max_x, -plain->min_y * 0.33984375, 1);
  auto bold = glyph_outline(f, *g, id, {.synth_bold = true}, 64).first.cbox();
  EXPECT_GT(bold->max_x - bold->min_x, plain->max_x - plain->min_x);
  // Vertical: (x, y) -> (y + d + advance, -x - d).
  auto [vo, vadv] = glyph_outline(f, *g, id, {.vertical = true}, 64);
  auto [ho, hadv] = glyph_outline(f, *g, id, {}, 64);
  (void)hadv;
  const double s = 64.0 * 64 / (f.ascender - f.descender);
  const double d = std::round(f.typo_descender * s);
  EXPECT_DOUBLE_EQ(vadv, unit_v_advance(f, id) * s);
  const Point p = ho.segs[0].pts[0], q = vo.segs[0].pts[0];
  EXPECT_DOUBLE_EQ(q.x, p.y + d + vadv);
  EXPECT_DOUBLE_EQ(q.y, -p.x - d);
}

TEST(Glyph, BoldOfZeroAreaGlyphIsUnchanged) {
  const auto& f = dejavu();
  // A line out and back encloses no area, so its winding gives no inside or outside to embolden
  // towards.
  UnitGlyph flat{{{Seg::move({0, 0}), Seg::line({100, 0}), Seg::line({0, 0})}}};
  auto a = glyph_outline(f, flat, 0, {}, 64).first;
  auto b = glyph_outline(f, flat, 0, {.synth_bold = true}, 64).first;
  EXPECT_EQ(a, b);
}

TEST(Glyph, BarsWindLikeTheGlyph) {
  const auto& f = dejavu();
  ASSERT_TRUE(f.underline);
  ASSERT_TRUE(f.strikeout);
  const uint32_t sp = f.glyph_for(' ');
  auto g = load_unit_glyph(f, sp);
  auto [o, adv] = glyph_outline(f, *g, sp, {.underline = true, .strikeout = true}, 64);
  // The space has no contours of its own, so the segments are two rectangles of five each, running
  // from 0 to the advance.
  ASSERT_EQ(o.segs.size(), 10u);  // two bars only
  EXPECT_GT(cross_sum(o), 0);
  EXPECT_DOUBLE_EQ(o.segs[1].pts[0].x, adv);
  // No advance, no bar.
  UnitGlyph empty;
  auto none = glyph_outline(f, empty, 0xFFFFFF, {.underline = true}, 64);
  if (none.second <= 0) {
    EXPECT_TRUE(none.first.segs.empty());
  }
  const uint32_t h = f.glyph_for('H');
  auto hg = load_unit_glyph(f, h);
  auto plain = glyph_outline(f, *hg, h, {}, 64).first;
  auto under = glyph_outline(f, *hg, h, {.underline = true}, 64).first;
  EXPECT_EQ(under.segs.size(), plain.segs.size() + 5);
  // The difference of the sums is the bar's own winding. It must match the glyph's sign, or the
  // two could cancel where they overlap under a nonzero fill.
  EXPECT_EQ(cross_sum(plain) >= 0, cross_sum(under) - cross_sum(plain) >= 0);
}

TEST(Glyph, ZeroHeightFaceScalesBySize) {
  // A copy, because the shared face must not change. With no height and no em size to divide by,
  // the scale falls back to size times 64, so one unit at size 2 becomes 128.
  ass::fonts::Face f = dejavu();
  f.ascender = f.descender = 0;
  f.units_per_em = 0;
  UnitGlyph g{{{Seg::move({0, 0}), Seg::line({1, 1}), Seg::line({1, 0})}}};
  auto o = glyph_outline(f, g, 0, {}, 2).first;
  EXPECT_DOUBLE_EQ(o.segs[1].pts[0].x, 128);
}

}  // namespace

namespace {

// Faces are shared read-only by every render lane.
TEST(Glyph, SharedFacesFromManyThreads) {
  const auto& f = dejavu();
  // Sized before the threads start and never resized; each thread writes only its own element, so
  // no lock is needed. The counts are read after every join.
  std::vector<size_t> counts(4, 0);
  std::vector<std::thread> lanes;
  for (size_t t = 0; t < counts.size(); ++t)
    lanes.emplace_back([&, t] {
      for (uint32_t ch = 0x20; ch < 0x250; ++ch)
        if (auto g = load_unit_glyph(f, f.glyph_for(ch))) counts[t] += glyph_outline(f, *g, 0, {}, 20).first.segs.size();
    });
  for (auto& l : lanes) l.join();
  for (size_t c : counts) EXPECT_EQ(c, counts[0]);
  EXPECT_GT(counts[0], 0u);
}

}  // namespace

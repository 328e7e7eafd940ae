/*
 * Checks the mask operations behind subtitle drawing, from filling outlines to shifting, blurring
 * and cropping the resulting bitmaps. Small cases compare against values that can be worked out by
 * hand; two randomised tests compare the fast code with a plain formula or with slower variants of
 * itself. Outline coordinates are in 1/64 pixel, while bitmaps and windows use whole pixels.
 * Random seeds are fixed, so a failing round can be repeated.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "renderers/subtitle/ass/bitmap.h"

namespace ass = player::renderers::subtitle::ass;
using ass::bitmap::Bitmap;
using namespace ass::bitmap;
using ass::outline::Outline;

namespace {

// Pixels are given row by row, and px must hold w times h of them.
Bitmap make(int32_t w, int32_t h, std::vector<uint8_t> px, int32_t left = 0, int32_t top = 0) {
  return Bitmap{std::move(px), left, top, w, h};
}

// Shifts are in 1/64 pixel. Moving 255 right by 32 passes on half, rounded down to 127, and leaves
// 128, so no coverage is lost. A real shift adds one column and one row; a zero shift keeps the
// size.
TEST(Bitmap, Shift) {
  Bitmap b = make(1, 1, {255});
  shift(b, 32, 0);
  EXPECT_EQ(b, make(2, 2, {128, 127, 0, 0}));
  Bitmap same = make(1, 1, {255});
  shift(same, 0, 0);
  EXPECT_EQ(same, make(1, 1, {255}));
  Bitmap v = make(1, 1, {200});
  shift(v, 0, 16);
  // 16/64 is a quarter: 50 of the 200 moves down a row and 150 stays.
  EXPECT_EQ(v, make(2, 2, {150, 0, 50, 0}));
  Bitmap both = make(1, 1, {255}, 3, 4);
  shift(both, 32, 32);
  // x first: 128 | 127, then each column down by half.
  EXPECT_EQ(both, make(2, 2, {64, 64, 64, 63}, 3, 4));
}

// Pixels are matched by position, so the fill, which starts at 1, lines up with the border's
// second pixel. Where the border is stronger it loses half the fill, 255 - 200 / 2 = 155; where
// both are 255 it drops to 0. The 9 lies outside the fill and stays.
TEST(Bitmap, FixOutline) {
  Bitmap fill = make(3, 1, {200, 255, 0}, 1, 0);
  Bitmap border = make(4, 1, {9, 255, 255, 100}, 0, 0);
  fix_outline(fill, border);
  EXPECT_EQ(border.data, (std::vector<uint8_t>{9, 155, 0, 100}));
  Bitmap empty;
  fix_outline(empty, border);
  EXPECT_EQ(border.data, (std::vector<uint8_t>{9, 155, 0, 100}));
}

// The weights are 1-2-1 in both directions, divided by 16 and rounded down: the centre gives 255 *
// 4 / 16 = 63, the sides 31, the corners 15. A bitmap one pixel wide is left alone.
TEST(Bitmap, BePass) {
  Bitmap b = make(3, 3, {0, 0, 0, 0, 255, 0, 0, 0, 0});
  be_blur_pass(b);
  EXPECT_EQ(b.data, (std::vector<uint8_t>{15, 31, 15, 31, 63, 31, 15, 31, 15}));
  Bitmap thin = make(1, 3, {255, 255, 255});
  be_blur_pass(thin);
  EXPECT_EQ(thin.data, (std::vector<uint8_t>{255, 255, 255}));
}

TEST(Bitmap, BePassEqualsTheFormula) {
  std::mt19937 rng(3);
  for (int round = 0; round < 12; ++round) {
    // Sizes start at 2 because thinner bitmaps skip the blur and wouldn't match the formula.
    const int w = 2 + int(rng() % 50), h = 2 + int(rng() % 40);
    Bitmap b = make(w, h, std::vector<uint8_t>(size_t(w) * h));
    for (auto& v : b.data) v = uint8_t(rng());
    // Neighbours outside the bitmap count as zero, so edges darken instead of repeating their last
    // pixel.
    const auto p = [&](int x, int y) { return x < 0 || y < 0 || x >= w || y >= h ? 0u : uint32_t(b.at(x, y)); };
    const auto hs = [&](int x, int y) { return p(x - 1, y) + 2 * p(x, y) + p(x + 1, y); };
    Bitmap ref = b;
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) ref.data[size_t(y) * w + x] = uint8_t((hs(x, y - 1) + 2 * hs(x, y) + hs(x, y + 1)) >> 4);
    // Must come after the reference loop, which still reads the unblurred pixels of b.
    be_blur_pass(b);
    EXPECT_EQ(b, ref) << w << "x" << h;
  }
}

// The first two bitmaps are too thin for the blur pass to change, so they show rounding alone: 101
// comes back as 100, while 255 must stay 255.
TEST(Bitmap, SynthBlur) {
  Bitmap a = make(1, 1, {101});
  synth_blur(a, 2, 0, 0);
  EXPECT_EQ(a.data, (std::vector<uint8_t>{100}));
  Bitmap b = make(1, 1, {255});
  synth_blur(b, 2, 0, 0);
  EXPECT_EQ(b.data, (std::vector<uint8_t>{255}));
  Bitmap c = make(1, 1, {255});
  synth_blur(c, 0, 0.001, 0.001);  // the bound is exclusive
  EXPECT_EQ(c, make(1, 1, {255}));
  Bitmap d = make(1, 1, {255});
  synth_blur(d, 0, 1.0, 0);
  // A value of 1.0 in one direction widens the single pixel by eight columns.
  EXPECT_EQ(d.width, 9);
}

TEST(Fill, SquareCoverage) {
  Outline o;
  // Columns 1 and 4 are half covered and give 128; the two between them are full.
  o.add_rect(true, 64 + 32, 64, 64 * 4 + 32, 64 * 3);  // x 1.5..4.5, y 1..3
  auto b = fill(o, {0, 0, 100, 100});
  ASSERT_TRUE(b);
  EXPECT_EQ(b->left, 1);
  EXPECT_EQ(b->top, 1);
  EXPECT_EQ(b->width, 4);
  EXPECT_EQ(b->height, 2);
  EXPECT_EQ(b->data, (std::vector<uint8_t>{128, 255, 255, 128, 128, 255, 255, 128}));
  // Both windings fill; a hole wound the other way stays empty (non-zero rule).
  Outline ring;
  ring.add_rect(true, 0, 0, 640, 640);
  ring.add_rect(false, 128, 128, 512, 512);
  auto r = fill(ring, {0, 0, 100, 100});
  EXPECT_EQ(r->at(5, 5), 0);
  EXPECT_EQ(r->at(1, 1), 255);
  Outline twice;
  twice.add_rect(true, 0, 0, 640, 640);
  twice.add_rect(true, 128, 128, 512, 512);
  EXPECT_EQ(fill(twice, {0, 0, 100, 100})->at(5, 5), 255);
}

// Each of these must give no bitmap at all, not an empty one: a path without area, a rectangle of
// zero width, one 1000 pixels outside the window, and one with a NaN coordinate.
TEST(Fill, NothingToFill) {
  EXPECT_FALSE(fill(Outline{{ass::outline::Seg::move({0, 0}), ass::outline::Seg::close()}}, {0, 0, 10, 10}));
  Outline tiny;
  tiny.add_rect(true, 0, 0, 0, 640);  // zero width
  EXPECT_FALSE(fill(tiny, {0, 0, 10, 10}));
  Outline far;
  far.add_rect(true, 64000, 64000, 64640, 64640);
  EXPECT_FALSE(fill(far, {0, 0, 10, 10}));
  Outline nan;
  nan.add_rect(true, 0, 0, NAN, 64);
  EXPECT_FALSE(fill(nan, {0, 0, 10, 10}));
}

TEST(Fill, ClippedToTheWindow) {
  Outline big;
  big.add_rect(true, -64e5, -64e5, 64e5, 64e5);  // 200000 px square
  auto b = fill(big, {-10, -20, 30, 40});
  ASSERT_TRUE(b);
  EXPECT_EQ(b->left, -10);
  EXPECT_EQ(b->top, -20);
  EXPECT_EQ(b->width, 40);
  EXPECT_EQ(b->height, 60);
  for (uint8_t v : b->data) ASSERT_EQ(v, 255);
  // A curve far beside the window only contributes its winding.
  Outline curve{{ass::outline::Seg::move({-64e4, 0}), ass::outline::Seg::cubic({-64e5, 64e3}, {-64e5, 128e3}, {-64e4, 192e3}),
                 ass::outline::Seg::line({640, 192e3}), ass::outline::Seg::line({640, 0}), ass::outline::Seg::close()}};
  auto c = fill(curve, {0, 0, 20, 20});
  ASSERT_TRUE(c);
  // The right edge lies at 640 / 64 = 10 pixels and limits the width, while the curve is thousands
  // of pixels to the left. If its winding were lost, the columns wouldn't be filled.
  EXPECT_EQ(c->width, 10);
  for (uint8_t v : c->data) ASSERT_EQ(v, 255);
}

TEST(Fill, FrameWindowAndCrop) {
  // The margin of 50.2 is rounded up to 51 and added on every side, so the bottom is 1080 + 51 =
  // 1131. A huge margin stops at one frame width, giving -640 to 1280.
  auto w = frame_window(1920, 1080, 50.2);
  EXPECT_EQ(w.x0, -51);
  EXPECT_EQ(w.y1, 1131);
  auto capped = frame_window(640, 360, 1e9);
  EXPECT_EQ(capped.x0, -640);
  EXPECT_EQ(capped.x1, 1280);
  Bitmap b = make(4, 2, {1, 2, 3, 4, 5, 6, 7, 8}, -2, 0);
  // The bitmap covers columns -2 to 1, so the window keeps columns 0 and 1 of its second row,
  // which hold 7 and 8.
  crop(b, {0, 1, 10, 10});
  EXPECT_EQ(b, make(2, 1, {7, 8}, 0, 1));
  crop(b, {100, 100, 200, 200});
  EXPECT_TRUE(b.empty());
  // The cap applies to the variance, so the limit is a deviation of 480 squared; small values pass
  // unchanged.
  EXPECT_DOUBLE_EQ(cap_variance(1e10, 1920, 1080), 480.0 * 480.0);
  EXPECT_DOUBLE_EQ(cap_variance(4, 1920, 1080), 4);
}

// The fill's vectorised row sweep and its clipper-free lines against the
// baseline sweep and the cell-sorting rasteriser: random many-pointed stars
// (windings far past one, either direction), inside the window and cut by it.
// The exact area accumulator (the tile fill's reference).
TEST(Fill, SimdAndUnclippedEqualScalarAndSorted) {
  force_area_fill(true);
  std::mt19937 rng(3);
  // Adds quarters of a unit, so points also fall between the 1/64 pixel steps.
  const auto coord = [&](int span) { return double(int(rng() % unsigned(span * 64))) + (rng() % 4) / 4.0; };
  for (int round = 0; round < 60; ++round) {
    const int span = 4 + int(rng() % 150);
    std::vector<ass::outline::Seg> segs;
    // The loop bound is drawn again on each pass. The first contour is certain, and there are at
    // most three.
    for (int contour = 0; contour < 1 + int(rng() % 3); ++contour) {
      segs.push_back(ass::outline::Seg::move({coord(span), coord(span)}));
      for (int k = 0; k < 3 + int(rng() % 20); ++k) segs.push_back(ass::outline::Seg::line({coord(span), coord(span)}));
      segs.push_back(ass::outline::Seg::close());
    }
    const Outline o{segs};
    // Mostly around the shape (no clipping); every third cut through it.
    const int32_t cut = round % 3 == 0 ? int32_t(rng() % unsigned(span)) : -2;
    // On cutting rounds the window can turn inside out: with span 20 and cut 19 it runs from 19 to
    // 13. The variants must then also agree on whether there is a result.
    const Window win{cut, -2, span + 2 - cut / 2, span + 2};
    const auto simd = fill(o, win);
    // Each switch is turned off again before the next fill, so every variant differs from the
    // default in one respect.
    force_scalar_filters(true);
    const auto scalar = fill(o, win);
    force_scalar_filters(false);
    force_sorted_cells(true);
    const auto sorted = fill(o, win);
    force_sorted_cells(false);
    ASSERT_EQ(simd.has_value(), scalar.has_value()) << round;
    ASSERT_EQ(simd.has_value(), sorted.has_value()) << round;
    if (!simd) continue;
    EXPECT_EQ(*simd, *scalar) << round;
    EXPECT_EQ(*simd, *sorted) << round;
  }
  force_area_fill(false);
}

}  // namespace

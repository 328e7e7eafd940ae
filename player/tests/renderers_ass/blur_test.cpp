/*
 * Checks the blur against values worked out by hand, against a plain reference written from the
 * formulas, and against second runs made under other conditions. Small variances go through one
 * horizontal and one vertical kernel pass, while larger ones go through a pyramid of shrink and
 * expand steps whose level depends on the variance. The blur calls edit their bitmap in place, so
 * a test that needs the input again copies it first. Random bitmaps come from fixed seeds, so a
 * failure repeats.
 */
#include <gtest/gtest.h>

#include <random>
#include <thread>

#include "renderers/subtitle/ass/bitmap.h"

namespace ass = player::renderers::subtitle::ass;
using namespace ass::bitmap;

namespace {

// A kernel holds the centre weight and then one side, so side weights count twice: for variance
// 1.0, 26146 + 2 * (15858 + 3538 + 290 + 9) = 65536. The exact sum keeps a flat area at its own
// level.
TEST(Blur, GaussKernel) {
  EXPECT_EQ(gauss_kernel(0.001), (Kernel{65536}));
  EXPECT_EQ(gauss_kernel(0.01), (Kernel{65536, 0}));
  EXPECT_EQ(gauss_kernel(1.0), (Kernel{26146, 15858, 3538, 290, 9}));
  for (double r2 : {0.5, 3.0, 40.0, 1000.0}) {
    auto k = gauss_kernel(r2);
    uint64_t sum = k[0];
    for (size_t i = 1; i < k.size(); ++i) sum += 2 * uint64_t{k[i]};
    EXPECT_EQ(sum, 65536u) << r2;
  }
}

// Each threshold is the level's own variance plus 4^k: 2.5 + 4 = 6.5, 12.5 + 16 = 28.5, 52.5 + 64
// = 116.5 and 212.5 + 256 = 468.5.
TEST(Blur, PyramidLevels) {
  EXPECT_EQ(pyramid_level(6.4), 0);
  EXPECT_EQ(pyramid_level(6.5), 1);
  EXPECT_EQ(pyramid_level(28.4), 1);
  EXPECT_EQ(pyramid_level(28.5), 2);
  EXPECT_EQ(pyramid_level(116.5), 3);
  EXPECT_EQ(pyramid_level(468.4), 3);
  EXPECT_EQ(pyramid_level(468.5), 4);
  EXPECT_EQ(pyramid_variance(), (std::array<double, 5>{0, 2.5, 12.5, 52.5, 212.5}));
}

// The variance table from its definition: k shrink and k expand steps of a unit impulse.
TEST(Blur, PyramidVarianceFromTheFilters) {
  // One shrink and expand pair adds 2.5, counted in pixels of the level above it, and each level
  // down makes that four times larger at full size: 2.5, then 2.5 + 10 = 12.5, 12.5 + 40 = 52.5
  // and 52.5 + 160 = 212.5.
  for (int k = 1; k <= 4; ++k) {
    std::vector<double> p(64u << k, 0.0);
    p[p.size() / 2] = 1;
    auto at = [](const std::vector<double>& a, int64_t i) { return i < 0 || i >= int64_t(a.size()) ? 0.0 : a[i]; };
    for (int s = 0; s < k; ++s) {
      // Output m reads inputs 2m - 4 to 2m + 1, so n inputs reach (n + 5) >> 1 outputs. A shorter
      // array would cut the tail and lower the measured variance.
      std::vector<double> o((p.size() + 5) >> 1);
      for (int64_t m = 0; m < int64_t(o.size()); ++m)
        o[m] = (at(p, 2 * m - 4) + 5 * at(p, 2 * m - 3) + 10 * at(p, 2 * m - 2) + 10 * at(p, 2 * m - 1) +
                5 * at(p, 2 * m) + at(p, 2 * m + 1)) / 32;
      p = o;
    }
    for (int s = 0; s < k; ++s) {
      std::vector<double> o(2 * p.size() + 4);
      for (int64_t m = 0; m <= int64_t(p.size()) + 1; ++m) {
        o[2 * m] = (5 * at(p, m - 2) + 10 * at(p, m - 1) + at(p, m)) / 16;
        o[2 * m + 1] = (at(p, m - 2) + 10 * at(p, m - 1) + 5 * at(p, m)) / 16;
      }
      p = o;
    }
    // The filters shift the impulse as well as spreading it, so the variance is taken about the
    // measured mean, not about the starting index.
    double sum = 0, mean = 0, m2 = 0;
    for (size_t i = 0; i < p.size(); ++i) sum += p[i], mean += p[i] * double(i);
    mean /= sum;
    for (size_t i = 0; i < p.size(); ++i) m2 += p[i] * (double(i) - mean) * (double(i) - mean);
    EXPECT_NEAR(m2 / sum, pyramid_variance()[k], 1e-9) << k;
  }
}

TEST(Blur, PyramidGeometry) {
  Bitmap b{std::vector<uint8_t>(10, 255), 5, 7, 10, 1};
  // Variance 10 lies between 6.5 and 28.5, which is level 1. The row grows by 16 on each side, 10
  // + 32 = 42, while the tiny vertical variance leaves the height at 1.
  blur(b, 10, 0.0005);
  EXPECT_EQ(b.width, 42);
  EXPECT_EQ(b.height, 1);
  EXPECT_EQ(b.left, 5 - 16);
  EXPECT_EQ(b.top, 7);
  ASSERT_EQ(b.data.size(), 42u);
}

TEST(Blur, DirectGeometryAndValues) {
  Bitmap b{{255}, 0, 0, 1, 1};
  blur(b, 1, 0.0005);
  EXPECT_EQ(b.width, 9);
  EXPECT_EQ(b.height, 1);
  EXPECT_EQ(b.left, -4);
  // Centre: 255 * 26146 / 65536 ≈ 101.7.
  EXPECT_EQ(b.data[4], 102);
  EXPECT_EQ(b.data[3], b.data[5]);
}

// A reference of the direct path written pixel by pixel from the formulas.
Bitmap direct_reference(const Bitmap& in, double r2x, double r2y) {
  auto kx = gauss_kernel(r2x), ky = gauss_kernel(r2y);
  const int nx = int(kx.size()) - 1, ny = int(ky.size()) - 1;
  const int w = in.width + 2 * nx, h = in.height + 2 * ny;
  std::vector<uint32_t> mid(size_t(w) * in.height);
  auto px = [&](int x, int y) -> uint32_t { return x < 0 || x >= in.width ? 0 : in.at(x, y); };
  for (int y = 0; y < in.height; ++y)
    for (int x = 0; x < w; ++x) {
      uint32_t acc = kx[0] * px(x - nx, y);
      for (int i = 1; i <= nx; ++i) acc += kx[i] * (px(x - nx - i, y) + px(x - nx + i, y));
      // Weights carry 16 fractional bits, and this rounds them down to 8. The largest value is 255
      // * 256 = 65280, so the vertical sum plus its rounding term, 65280 * 65536 + 8388608, still
      // fits in 32 bits.
      mid[size_t(y) * w + x] = (acc + 128) >> 8;
    }
  auto m = [&](int x, int y) -> uint32_t { return y < 0 || y >= in.height ? 0 : mid[size_t(y) * w + x]; };
  Bitmap out{std::vector<uint8_t>(size_t(w) * h), in.left - nx, in.top - ny, w, h};
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      uint32_t acc = ky[0] * m(x, y - ny);
      for (int i = 1; i <= ny; ++i) acc += ky[i] * (m(x, y - ny - i) + m(x, y - ny + i));
      out.data[size_t(y) * w + x] = uint8_t(std::min<uint32_t>((acc + 8388608) >> 24, 255));
    }
  return out;
}

TEST(Blur, DirectPathEqualsTheFormulas) {
  std::mt19937 rng(7);
  for (int round = 0; round < 20; ++round) {
    const int w = 1 + int(rng() % 40), h = 1 + int(rng() % 30);
    Bitmap b{std::vector<uint8_t>(size_t(w) * h), 0, 0, w, h};
    for (auto& v : b.data) v = rng() % 3 == 0 ? 0 : uint8_t(rng());
    // Variances stop at 6.39, below the 6.5 where the pyramid starts, so the direct reference
    // applies to every round.
    const double r2x = (rng() % 640) / 100.0, r2y = (rng() % 640) / 100.0;
    Bitmap ref = direct_reference(b, r2x, r2y);
    blur(b, r2x, r2y);
    EXPECT_EQ(b, ref) << r2x << " " << r2y;
  }
}

// Working images stay with the thread from blur to blur: whatever an earlier,
// larger blur left in them must not show in a later one.
TEST(Blur, EarlierBlursLeaveNoTrace) {
  std::mt19937 rng(5);
  const auto random = [&](int w, int h, bool zero_rows) {
    Bitmap b{std::vector<uint8_t>(size_t(w) * h), -4, 7, w, h};
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) b.data[size_t(y) * w + x] = zero_rows && y % 3 == 1 ? 0 : uint8_t(rng());
    return b;
  };
  const std::vector<Bitmap> later{random(37, 29, true), random(90, 12, false), random(5, 61, true)};
  // By the thresholds above these cover level 0 on both axes, level 2 in x only, level 3 in y
  // only, and level 4 on both.
  const std::vector<std::pair<double, double>> variances{{3, 2}, {40, 0.5}, {0.5, 300}, {700, 900}};
  std::vector<Bitmap> fresh;
  // The expected results come from a new thread, whose working images the large blurs below cannot
  // have touched. The join must come before fresh is read.
  std::thread([&] {
    for (const auto& b : later)
      for (auto [vx, vy] : variances) {
        Bitmap c = b;  // in place here, on a new bitmap below
        synth_blur(c, 2, vx, vy);
        fresh.push_back(std::move(c));
      }
  }).join();
  Bitmap big{std::vector<uint8_t>(size_t(400) * 300, 255), 0, 0, 400, 300};
  blur(big, 600, 600);
  be_blur_pass(big);
  Bitmap solid{std::vector<uint8_t>(size_t(300) * 200, 255), 0, 0, 300, 200};
  blur(solid, 4, 4);  // the direct path last: its working rows are all ink
  size_t i = 0;
  for (const auto& b : later)
    for (auto [vx, vy] : variances) {
      EXPECT_EQ(synth_blurred(b, 2, vx, vy), fresh[i]) << b.width << "x" << b.height << " " << vx << " " << vy;
      ++i;
    }
  // This compares with the formulas instead of another blur run, so an error shared by both runs
  // would still show.
  Bitmap zero_rows = later[0];
  Bitmap ref = direct_reference(zero_rows, 3, 2);
  blur(zero_rows, 3, 2);
  EXPECT_EQ(zero_rows, ref);
}

TEST(Blur, PyramidKeepsMassAndShape) {
  // A solid block stays solid in the middle and its mass is kept within rounding.
  Bitmap b{std::vector<uint8_t>(64 * 64, 255), 0, 0, 64, 64};
  blur(b, 40, 40);
  uint64_t sum = 0;
  for (uint8_t v : b.data) sum += v;
  EXPECT_NEAR(double(sum), 64.0 * 64 * 255, 64.0 * 64 * 255 * 0.01);
  // Subtracting left and top turns the block's own coordinates into indices of the grown bitmap.
  const int cx = -b.left + 32, cy = -b.top + 32;
  EXPECT_EQ(b.at(cx, cy), 255);
  EXPECT_EQ(b.at(0, 0), 0);
  // The placement keeps the centre of mass where it was (x 0..64 -> 32).
  double mx = 0, my = 0;
  for (int y = 0; y < b.height; ++y)
    for (int x = 0; x < b.width; ++x) mx += b.at(x, y) * (x + b.left + 0.5), my += b.at(x, y) * (y + b.top + 0.5);
  EXPECT_NEAR(mx / double(sum), 32, 0.5);
  EXPECT_NEAR(my / double(sum), 32, 0.5);
}

}  // namespace

namespace {

// The vectorised filters against the baseline build of the same code.
TEST(Blur, SimdEqualsScalar) {
  std::mt19937 rng(11);
  for (int round = 0; round < 30; ++round) {
    const int w = 1 + int(rng() % 300), h = 1 + int(rng() % 60);
    Bitmap b{std::vector<uint8_t>(size_t(w) * h), 2, -3, w, h};
    for (auto& v : b.data) v = rng() % 4 == 0 ? 0 : uint8_t(rng());
    const double r2x = double(rng() % 200000) / 100.0, r2y = double(rng() % 60000) / 100.0;
    const int be = int(rng() % 4);
    Bitmap simd = b, scalar = b;
    synth_blur(simd, be, r2x, r2y);
    // The switch goes back before the comparison. Left on, later rounds would compare the scalar
    // filters with themselves.
    force_scalar_filters(true);
    synth_blur(scalar, be, r2x, r2y);
    force_scalar_filters(false);
    EXPECT_EQ(simd, scalar) << r2x << " " << r2y;
  }
}

}  // namespace

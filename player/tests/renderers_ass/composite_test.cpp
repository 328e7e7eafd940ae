/*
 * Checks how a list of images becomes either an atlas with vertices for drawing or a finished RGBA
 * picture. In both cases images are clipped to the frame, the result covers only the box around
 * what is left, and there is no result when nothing is visible. List order is blending order,
 * whatever order the atlas is packed in. The threaded tests take the one-thread picture as the
 * truth and require the same bytes from any other thread count.
 */
#include <gtest/gtest.h>

#include <random>

#include "renderers/subtitle/ass/composite.h"

namespace ass = player::renderers::subtitle::ass;
using ass::combine::Image;

namespace {

// The image shows the whole bitmap, placed at x, y in the frame. The colour is red, green, blue
// and then transparency, so a low byte of 00 is opaque and FF is invisible.
Image solid(int32_t x, int32_t y, int32_t w, int32_t h, uint32_t color, uint8_t value = 255) {
  auto b = std::make_shared<ass::bitmap::Bitmap>();
  b->width = w, b->height = h;
  b->data.assign(size_t(w) * h, value);
  return Image{b, 0, 0, w, h, x, y, color};
}

TEST(Layers, NothingVisible) {
  EXPECT_FALSE(ass::layers({}, 100, 100));
  // The first image starts at x 200, outside a frame 100 wide, and the second is fully
  // transparent.
  std::vector<Image> v{solid(200, 0, 10, 10, 0xFFFFFF00), solid(0, 0, 10, 10, 0xFFFFFFFF)};
  EXPECT_FALSE(ass::layers(v, 100, 100));
}

TEST(Layers, PackingOrderAndVertices) {
  // Two equal heights, then a taller one: the tall one is packed first, its triangles stay last.
  std::vector<Image> v{solid(0, 0, 10, 5, 0xFF000000), solid(20, 0, 10, 5, 0x00FF0080), solid(40, 10, 8, 20, 0x0000FF00)};
  auto l = ass::layers(v, 100, 100);
  ASSERT_TRUE(l);
  // Each cell has a one-pixel gutter on every side, so 10x5 takes 12x7 and 8x20 takes 10x22. That
  // makes 388 pixels and a width of ceil(19.70 * 1.15) = 23.
  const uint64_t area = 12 * 7 * 2 + 10 * 22;
  EXPECT_EQ(l->atlas_w, uint32_t(std::ceil(std::sqrt(double(area)) * 1.15)));
  EXPECT_EQ(l->bbox_x, 0);
  EXPECT_EQ(l->bbox_y, 0);
  EXPECT_EQ(l->bbox_w, 48);
  EXPECT_EQ(l->bbox_h, 30);
  // An image is two triangles, so 6 vertices of 8 floats: position within the box, atlas position,
  // then the premultiplied colour.
  ASSERT_EQ(l->vertices.size(), 3u * 48);
  // Third image (tall) sits at atlas (1, 1).
  const float* t = l->vertices.data() + 2 * 48;
  EXPECT_FLOAT_EQ(t[2], 1.0f / l->atlas_w);
  EXPECT_FLOAT_EQ(t[3], 1.0f / l->atlas_h);
  EXPECT_FLOAT_EQ(t[0], 40.0f / 48);
  EXPECT_FLOAT_EQ(t[1], 10.0f / 30);
  // First image follows it on the shelf: the tall cell is 8 + 2 wide, so x = 10 + 1.
  const float* a = l->vertices.data();
  EXPECT_FLOAT_EQ(a[2], 11.0f / l->atlas_w);
  // Corners: TL, TR, BL, BL, TR, BR.
  EXPECT_FLOAT_EQ(a[8 * 1 + 0], 10.0f / 48);
  EXPECT_FLOAT_EQ(a[8 * 2 + 1], 5.0f / 30);
  EXPECT_FLOAT_EQ(a[8 * 5 + 0], 10.0f / 48);
  EXPECT_FLOAT_EQ(a[8 * 5 + 1], 5.0f / 30);
  // Premultiplied colour: image 2 has transparency 0x80.
  const float* b = l->vertices.data() + 48;
  const float alpha = (255 - 128) / 255.0f;
  EXPECT_FLOAT_EQ(b[7], alpha);
  EXPECT_FLOAT_EQ(b[4], 0);
  EXPECT_FLOAT_EQ(b[5], alpha);
  // Coverage copied, gutters empty.
  EXPECT_EQ(l->atlas[1 * l->atlas_w + 1], 255);
  EXPECT_EQ(l->atlas[0], 0);
  // The tall image fills columns 1 to 8. Column 9 is its right gutter, 10 is the left gutter of
  // the next cell, and 11 is that cell's first ink.
  EXPECT_EQ(l->atlas[1 * l->atlas_w + 9], 0);
  EXPECT_EQ(l->atlas[1 * l->atlas_w + 10], 0);
  EXPECT_EQ(l->atlas[1 * l->atlas_w + 11], 255);
}

TEST(Layers, ClippedToFrameAndSourceOffset) {
  auto b = std::make_shared<ass::bitmap::Bitmap>();
  b->width = 4, b->height = 2;
  b->data = {1, 2, 3, 4, 5, 6, 7, 8};
  // The source starts at column 1 and lands at x -1, so that column is cut and values 3 and 4
  // remain. At y 9 of a frame 10 high only the first row fits.
  std::vector<Image> v{Image{b, 1, 0, 3, 2, -1, 9, 0x00000000}};
  auto l = ass::layers(v, 100, 10);
  ASSERT_TRUE(l);
  EXPECT_EQ(l->bbox_x, 0);
  EXPECT_EQ(l->bbox_y, 9);
  EXPECT_EQ(l->bbox_w, 2);
  EXPECT_EQ(l->bbox_h, 1);
  EXPECT_EQ(l->atlas[1 * l->atlas_w + 1], 3);
  EXPECT_EQ(l->atlas[1 * l->atlas_w + 2], 4);
}

TEST(Layers, TooBigForTheAtlas) {
  // With its gutters this image is 2049 wide, one more than the 2048 that the next case shows to
  // be accepted.
  std::vector<Image> wide{solid(0, 0, 2047, 1, 0)};
  EXPECT_FALSE(ass::layers(wide, 4000, 100));
  std::vector<Image> ok{solid(0, 0, 2046, 1, 0)};
  EXPECT_TRUE(ass::layers(ok, 4000, 100));
  std::vector<Image> tall;
  // Two cells of 1502 do not fit side by side in 2048, so five of them would need 5 * 1002 = 5010
  // rows.
  for (int i = 0; i < 5; ++i) tall.push_back(solid(0, 0, 1500, 1000, 0));
  EXPECT_FALSE(ass::layers(tall, 4000, 4000));
}

TEST(Composite, BlendsOverInOrder) {
  std::vector<Image> v{solid(0, 0, 2, 1, 0xFF000000), solid(1, 0, 2, 1, 0x0000FF80, 255)};
  auto f = ass::composite(v, 10, 10);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->width, 3);
  EXPECT_EQ(f->height, 1);
  // Pixel 0: opaque red.
  EXPECT_EQ(std::vector<uint8_t>(f->rgba.begin(), f->rgba.begin() + 4), (std::vector<uint8_t>{255, 0, 0, 255}));
  // Pixel 1: blue at a = 127 over red.
  const uint32_t a = ass::div255(255 * 127);
  EXPECT_EQ(f->rgba[4], ass::div255(255 * (255 - a)));
  EXPECT_EQ(f->rgba[6], ass::div255(255 * a));
  EXPECT_EQ(f->rgba[7], 255);
  // Pixel 2: blue alone, premultiplied.
  EXPECT_EQ(f->rgba[10], ass::div255(255 * a));
  EXPECT_EQ(f->rgba[11], ass::div255(255 * a));
  EXPECT_FALSE(ass::composite(std::vector<Image>{solid(20, 20, 2, 2, 0)}, 10, 10));
  EXPECT_EQ(ass::div255(255 * 255), 255u);
  EXPECT_EQ(ass::div255(0), 0u);
}

TEST(Composite, BandsEqualOneThread) {
  std::mt19937 rng(3);
  std::vector<Image> v;
  for (int i = 0; i < 40; ++i) {
    const int w = 50 + int(rng() % 600), h = 20 + int(rng() % 300);
    auto b = std::make_shared<ass::bitmap::Bitmap>();
    b->width = w, b->height = h;
    b->data.resize(size_t(w) * h);
    for (auto& p : b->data) p = uint8_t(rng());
    // Clearing the low four bits keeps transparency at F0 or less, so no image drops out as
    // invisible.
    v.push_back(Image{b, 0, 0, w, h, int(rng() % 1800) - 100, int(rng() % 1000) - 50, uint32_t(rng()) & 0xFFFFFFF0});
  }
  auto one = ass::composite_with_threads(v, 1920, 1080, 1);
  ASSERT_TRUE(one);
  // A picture below this size might not be split at all, and the comparison would then prove
  // nothing.
  ASSERT_GE(int64_t{one->width} * one->height, ass::kBandMinPixels);
  for (unsigned threads : {3u, 4u, 8u}) {
    auto banded = ass::composite_with_threads(v, 1920, 1080, threads);
    ASSERT_TRUE(banded);
    EXPECT_EQ(banded->rgba, one->rgba) << threads;
  }
  // One row never uses bands, and the result is still the same.
  std::vector<Image> row{solid(0, 0, 1900, 1, 0x10203000)};
  EXPECT_EQ(ass::composite_with_threads(row, 1920, 1080, 8)->rgba, ass::composite_with_threads(row, 1920, 1080, 1)->rgba);
  EXPECT_GT(ass::process_cpu_count(), 0u);
}

TEST(Composite, ConcurrentCallersShareThePool) {
  std::vector<Image> v{solid(0, 0, 1000, 600, 0x80808000, 200)};
  auto ref = ass::composite_with_threads(v, 1920, 1080, 1);
  std::vector<std::thread> callers;
  // Worker threads only count matches, and the check on 6 * 5 = 30 runs after the joins.
  std::atomic<int> same{0};
  for (int i = 0; i < 6; ++i)
    callers.emplace_back([&] {
      for (int k = 0; k < 5; ++k)
        if (ass::composite_with_threads(v, 1920, 1080, 8)->rgba == ref->rgba) ++same;
    });
  for (auto& t : callers) t.join();
  EXPECT_EQ(same.load(), 30);
}

}  // namespace

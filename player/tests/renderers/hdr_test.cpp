#include <cmath>

#include "gpu_fixture.h"

namespace player::renderers::testing {
namespace {

// The 10-bit luma code whose normalised P010 sample decodes (8-bit limited
// expansion, ST 2084) closest to `nits`.
int luma_code_for(double nits) {
  const double m1 = 0.1593017578125, m2 = 78.84375, c1 = 0.8359375, c2 = 18.8515625, c3 = 18.6875;
  const double l = std::pow(nits / 10000.0, m1);
  const double pq = std::pow((c1 + c2 * l) / (1 + c3 * l), m2);
  const double norm = (pq * 219.0 + 16.0) / 255.0;
  return static_cast<int>(std::lround(norm * 65535.0 / 64.0));
}

class HdrTest : public GpuTest {
 protected:
  std::shared_ptr<AVFrame> flat(double nits, int w = 64, int h = 32) {
    auto f = make_frame(AV_PIX_FMT_YUV420P10LE, w, h);
    const int y = luma_code_for(nits);
    fill_planar<uint16_t>(*f, [y](int, int) { return std::array<int, 3>{y, 512, 512}; });
    return f;
  }
  DetectionBuf detection() {
    auto d = renderer_->read_detection();
    EXPECT_TRUE(d.ok());
    return d.ok() ? *d : DetectionBuf{};
  }
};

TEST_F(HdrTest, FirstFrameUsesTheStaticPeakThenTheWindow) {
  auto& r = make_renderer(64, 32);
  ASSERT_EQ(r.render_frame({flat(1000), true}), RenderOutcome::Drawn);
  auto d = detection();
  EXPECT_FLOAT_EQ(d.out_peak, 100.0f);
  EXPECT_FLOAT_EQ(d.out_average, 0.25f);
  EXPECT_EQ(d.scene_frame_num, 1u);
  EXPECT_EQ(d.frame_idx, 1u);

  // Flat 1000 nits: the window's peak is about 10 (units of 100 nits).
  for (int i = 0; i < 4; ++i) ASSERT_EQ(r.render_frame({flat(1000), true}), RenderOutcome::Drawn);
  d = detection();
  EXPECT_NEAR(d.out_peak, 10.0f, 0.5f);
  EXPECT_NEAR(d.out_average, 10.0f, 0.5f);
  EXPECT_EQ(d.scene_frame_num, 5u);

  // A cut to 100 nits restarts the window with that frame.
  ASSERT_EQ(r.render_frame({flat(100), true}), RenderOutcome::Drawn);
  d = detection();
  EXPECT_EQ(d.scene_frame_num, 1u);
  EXPECT_NEAR(d.max_total, 100u, 5u);
  ASSERT_EQ(r.render_frame({flat(100), true}), RenderOutcome::Drawn);
  d = detection();
  EXPECT_NEAR(d.out_peak, 1.0f, 0.06f);
  EXPECT_FLOAT_EQ(d.out_average, 0.25f + std::max(0.0f, d.out_average - 0.25f));
}

TEST_F(HdrTest, WindowHoldsAtMost63Frames) {
  auto& r = make_renderer(16, 16);
  for (int i = 0; i < 70; ++i) ASSERT_EQ(r.render_frame({flat(400, 16, 16), true}), RenderOutcome::Drawn);
  const auto d = detection();
  EXPECT_EQ(d.scene_frame_num, 63u);
  EXPECT_EQ(d.frame_idx, 70u % 64u);
}

TEST_F(HdrTest, BrightPaddingIsIgnored) {
  auto& r = make_renderer(64, 32);
  // 64x32 image, of which 32x16 is the picture; the padding is 10 000 nits.
  auto f = make_frame(AV_PIX_FMT_YUV420P10LE, 64, 32);
  const int dark = luma_code_for(100);
  const int bright = luma_code_for(10000);
  fill_planar<uint16_t>(*f, [&](int x, int y) {
    return std::array<int, 3>{x < 32 && y < 16 ? dark : bright, 512, 512};
  });
  f->crop_right = 32;
  f->crop_bottom = 16;
  for (int i = 0; i < 3; ++i) ASSERT_EQ(r.render_frame({f, true}), RenderOutcome::Drawn);
  const auto d = detection();
  EXPECT_NEAR(d.out_peak, 1.0f, 0.06f);
}

TEST_F(HdrTest, TonemappedPixelsStayInRange) {
  auto& r = make_renderer(64, 32);
  for (int i = 0; i < 3; ++i) ASSERT_EQ(r.render_frame({flat(1000), true}), RenderOutcome::Drawn);
  r.wait_idle();
  auto px = r.read_texture(*r.ring()->current_ring_texture());
  ASSERT_TRUE(px.ok());
  // Flat grey with a window average of about 10: slope 0.25 / 10 brings the
  // signal to 0.25, which the Mobius curve keeps, then 0.25^(1/2.4) = 0.561.
  EXPECT_NEAR((*px)[1], 143, 4);
  EXPECT_NEAR((*px)[0], (*px)[1], 6);
  EXPECT_EQ((*px)[3], 255);
}

}  // namespace
}  // namespace player::renderers::testing

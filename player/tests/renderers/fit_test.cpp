/*
 * Checks the renderer's arithmetic that can be worked out without a device: the quad that fits a
 * frame into a target, the merging of queued commands, and the workgroup counts and uniform fields
 * for HDR tonemapping. Each test calls free functions with plain numbers and compares what they
 * return, so the tests share no state and can run in any order.
 */
#include <gtest/gtest.h>

#include "renderers/video_renderer.h"

namespace player::renderers {
namespace {

using Kind = VideoRendererCommand::Kind;

// sx and sy are the quad's expected half extents, where 1 reaches the target's edge.
struct FitCase {
  PhysicalSize target;
  PhysicalSize frame;
  float sx;
  float sy;
};

TEST(VertexFit, ScalesToTheFrameAspect) {
  // Second row: the target's aspect is 1.25 and the frame's 1.7778, so the width fills and sy =
  // 1.25 / 1.7778 = 0.703125. In the third the target is the wider one, so sx = 1.3333 / 1.7778 =
  // 0.75.
  const FitCase cases[] = {
      {{1280, 720}, {1920, 1080}, 1.0f, 1.0f},
      {{1280, 1024}, {1920, 1080}, 1.0f, 0.703125f},
      {{1920, 1080}, {1440, 1080}, 0.75f, 1.0f},
      // Odd sizes: computed in 32-bit floats.
      {{1001, 777}, {1921, 1081},  1.0f, (1001.0f / 777.0f) / (1921.0f / 1081.0f)},
      {{333, 999}, {17, 9}, 1.0f, (333.0f / 999.0f) / (17.0f / 9.0f)},
  };
  for (const auto& c : cases) {
    const auto q = fit_quad(c.target, c.frame, 1.0f);
    ASSERT_TRUE(q.has_value());
    SCOPED_TRACE(testing::Message() << c.target.width << "x" << c.target.height << " <- " << c.frame.width << "x"
                                    << c.frame.height);
    EXPECT_FLOAT_EQ((*q)[25], c.sx);  // last vertex (sx, sy, 0 | 1, 0)
    EXPECT_FLOAT_EQ((*q)[26], c.sy);
    EXPECT_FLOAT_EQ((*q)[0], -c.sx);
    EXPECT_FLOAT_EQ((*q)[1], -c.sy);
  }
}

TEST(VertexFit, VerticesInOrderWithTheTextureTopAtTheTop) {
  const auto q = fit_quad({1920, 1080}, {1440, 1080}, 1.0f);
  ASSERT_TRUE(q.has_value());
  // Two triangles of five floats a vertex: x, y, z, u, v. v runs against y, so y = 1 takes v = 0,
  // the texture's first row.
  const QuadVertices want = {-0.75f, -1, 0, 0, 1, 0.75f, -1, 0, 1, 1, -0.75f, 1, 0, 0, 0,
                             -0.75f, 1,  0, 0, 0, 0.75f, -1, 0, 1, 1, 0.75f,  1, 0, 1, 0};
  EXPECT_EQ(*q, want);
  EXPECT_EQ(kFullQuad, *fit_quad({640, 360}, {1280, 720}, 1.0f));
}

// A zero dimension has no aspect to divide by, so no quad comes back.
TEST(VertexFit, ZeroFrameDimensionLeavesTheQuad) {
  EXPECT_FALSE(fit_quad({1280, 720}, {0, 720}, 1.0f));
  EXPECT_FALSE(fit_quad({1280, 720}, {1920, 0}, 1.0f));
}

TEST(Commands, OnlyTheLastOfEachKindCounts) {
  const VideoRendererCommand burst[] = {{Kind::Resize, 800, 600},   {Kind::FrameSize, 640, 360},
                                        {Kind::Resize, 1024, 768},  {Kind::Resize, 1280, 720},
                                        {Kind::FrameSize, 1920, 1080}};
  const auto c = coalesce_commands(burst);
  EXPECT_EQ(c.resize, (PhysicalSize{1280, 720}));
  EXPECT_EQ(c.frame_size, (PhysicalSize{1920, 1080}));

  const VideoRendererCommand only_resize[] = {{Kind::Resize, 0, 720}};
  const auto r = coalesce_commands(only_resize);
  EXPECT_FALSE(r.frame_size);
  EXPECT_EQ(r.resize, (PhysicalSize{0, 720}));  // the command task ignores it
}

TEST(Uniform, WorkgroupsAndFields) {
  struct Case {
    uint32_t w, h, x, y;
  };
  // A group covers 32 x 32 pixels, rounded up: 1080 / 32 = 33.75 gives 34, and one pixel more than
  // 1920 gives 61.
  for (const Case c : {Case{1920, 1080, 60, 34}, Case{3840, 2160, 120, 68}, Case{1921, 1081, 61, 34},
                       Case{16, 16, 1, 1}}) {
    const auto wg = accumulate_workgroups(c.w, c.h);
    EXPECT_EQ(wg[0], c.x) << c.w;
    EXPECT_EQ(wg[1], c.y) << c.h;
    const auto u = tonemap_uniforms(HdrTonemapParams{}, c.w, c.h);
    EXPECT_EQ(u.num_wg, c.x * c.y);
    EXPECT_EQ(u.frame_w, c.w);
    EXPECT_EQ(u.frame_h, c.h);
    EXPECT_EQ(u.web_inverse, 0u);
  }
  const auto u = tonemap_uniforms(HdrTonemapParams{}, 1920, 1080);
  EXPECT_EQ(u.num_wg, 2040u);
  EXPECT_FLOAT_EQ(u.tone_param, 0.01f);
  EXPECT_FLOAT_EQ(u.desat, 0.0f);
  EXPECT_FLOAT_EQ(u.peak, 100.0f);  // a peak parameter of 0 seeds 10 000 nits
  EXPECT_FLOAT_EQ(u.scene_threshold, 0.2f);
  EXPECT_FLOAT_EQ(tonemap_uniforms(HdrTonemapParams{0.01f, 0.0f, 12.5f, 0.2f}, 16, 16).peak, 12.5f);
}

}  // namespace
}  // namespace player::renderers

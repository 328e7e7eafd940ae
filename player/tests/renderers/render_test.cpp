/*
 * Draws known frames with the offscreen renderer on a real device and checks pixels, resource
 * labels, log lines and the effect of commands. A frame is filled from luma and chroma codes,
 * rendered, waited for and read back as RGBA bytes from the ring's current texture, then compared
 * with ffmpeg's conversion or with fixed values. Commands are carried out by a task on the
 * fixture's runtime, so tests poll until the effect shows. A test must make its renderer before it
 * draws or sends.
 */
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "gpu_fixture.h"
#include "support/log_capture.h"
#include "utils/log.h"

namespace player::renderers::testing {
namespace {

// The width is eight bars of 8 pixels; bars_frame indexes kBars with x / 8, so a wider frame would
// read past the table.
constexpr int kW = 64;
constexpr int kH = 32;

// Eight bars 8 pixels wide: black, white and six 75% BT.709 colours.
constexpr std::array<std::array<int, 3>, 8> kBars = {{{16, 128, 128},
                                                      {235, 128, 128},
                                                      {168, 44, 136},
                                                      {145, 147, 44},
                                                      {134, 63, 52},
                                                      {63, 193, 204},
                                                      {51, 109, 212},
                                                      {28, 212, 120}}};

std::shared_ptr<AVFrame> bars_frame() {
  auto f = make_frame(AV_PIX_FMT_YUV420P, kW, kH);
  // Bar edges fall on even columns, so each chroma sample belongs to a single bar.
  fill_planar<uint8_t>(*f, [](int x, int) { return kBars[x / 8]; });
  return f;
}

// ffmpeg's conversion of the same frame: RGB24 rows. Accurate rounding and
// full chroma interpolation: swscale's default fast path is up to 3 codes
// off the exact matrix.
std::vector<uint8_t> ffmpeg_rgb(const AVFrame& f) {
  const std::string dir = QM_TEST_TMP;
  const std::string in = dir + "/bars.yuv";
  const std::string out = dir + "/bars.rgb";
  {
    // The block closes the stream, so the file is complete on disk before ffmpeg opens it.
    std::ofstream o(in, std::ios::binary);
    for (int p = 0; p < 3; ++p) {
      const int w = p == 0 ? f.width : (f.width + 1) / 2;
      const int h = p == 0 ? f.height : (f.height + 1) / 2;
      // Rows are written one by one at their visible width: linesize may include padding, which
      // the rawvideo reader would take for pixels.
      for (int y = 0; y < h; ++y) o.write(reinterpret_cast<const char*>(f.data[p] + y * f.linesize[p]), w);
    }
  }
  const std::string cmd = std::string(QM_FFMPEG) + " -v error -y -f rawvideo -pix_fmt yuv420p -s " +
                          std::to_string(f.width) + "x" + std::to_string(f.height) + " -i " + in +
                          " -sws_flags bicubic+accurate_rnd+full_chroma_int -vf scale=in_color_matrix=bt709:in_range=tv:out_range=pc,format=rgb24 -f rawvideo " + out;
  EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
  std::ifstream i(out, std::ios::binary);
  // If the output cannot be opened the result is empty, and the caller's size check stops the
  // test.
  return {std::istreambuf_iterator<char>(i), {}};
}

class RenderTest : public GpuTest {
 protected:
  // The GPU has to finish before the texture is read, hence wait_idle between drawing and reading.
  // A failed read gives an empty vector, so callers check the size before they index into it.
  std::vector<uint8_t> draw_and_read(const RenderFrame& f) {
    EXPECT_EQ(renderer_->render_frame(f), RenderOutcome::Drawn);
    renderer_->wait_idle();
    auto px = renderer_->read_texture(*renderer_->ring()->current_ring_texture());
    EXPECT_TRUE(px.ok());
    return px.ok() ? *px : std::vector<uint8_t>{};
  }
};

TEST_F(RenderTest, LabelsOfTheRenderResources) {
  auto& r = make_renderer(64, 32);
  const std::vector<std::string> want = {
      "texture_bind_group_layout", "hdr_detect_frag_layout", "shader.vert", "shader.frag", "shader_hdr (P010)",
      "Pipeline Layout", "Pipeline Layout (HDR)", "Render Pipeline (SDR/NV12)", "Render Pipeline (HDR/P010)",
      "Vertex Buffer", "HDR Tonemap Uniform", "HDR Detect Buffer", "hdr_detect_frag_bind_group",
      "hdr_detect_compute_layout", "HDR Detect Pipeline Layout", "shader_hdr_detect (P010)",
      "shader_hdr_detect (P010)", "shader_hdr_detect (P010)", "HDR Detect (publish)", "HDR Detect (accumulate)",
      "HDR Detect (finalize)", "video sampler"};
  // The whole list is compared, order and repeats included, so a new, dropped or moved resource
  // needs the same change above.
  EXPECT_EQ(r.resources().labels, want);
  EXPECT_EQ(r.ring()->current_ring_texture()->image->label, "offscreen video");
  EXPECT_EQ(r.ring()->current_ring_texture()->image->format, VK_FORMAT_R8G8B8A8_UNORM);
  EXPECT_EQ(r.debug_output(), "gpu Vulkan  surface 64x32 - -");
}

TEST_F(RenderTest, SdrBarsMatchFfmpegConversion) {
  make_renderer(kW, kH);
  auto frame = bars_frame();
  const auto ours = draw_and_read({frame, false});
  const auto ref = ffmpeg_rgb(*frame);
  ASSERT_EQ(ref.size(), size_t{kW * kH * 3});
  ASSERT_EQ(ours.size(), size_t{kW * kH * 4});
  for (int bar = 0; bar < 8; ++bar) {
    // The middle of a bar, 4 pixels from its edges, keeps interpolated chroma of the neighbouring
    // bars out of the comparison.
    const int x = bar * 8 + 4;
    const int y = kH / 2;
    for (int c = 0; c < 3; ++c) {
      // Ours has 4 bytes a pixel and ffmpeg's 3, so the same pixel lies at different offsets.
      const int got = ours[(y * kW + x) * 4 + c];
      const int want = ref[(y * kW + x) * 3 + c];
      EXPECT_NEAR(got, want, 2) << "bar " << bar << " channel " << c;
    }
    EXPECT_EQ(ours[(y * kW + x) * 4 + 3], 255);
  }
  // Black and white exactly.
  EXPECT_EQ(ours[(16 * kW + 4) * 4 + 0], 0);
  // Column 12 lies in the second bar, the white one.
  EXPECT_EQ(ours[(16 * kW + 12) * 4 + 1], 255);
}

TEST_F(RenderTest, TenBitSdrUsesTheSdrPipeline) {
  make_renderer(kW, kH);
  auto f = make_frame(AV_PIX_FMT_YUV420P10LE, kW, kH);
  // Left half black (64), right half white (940), neutral chroma (512).
  fill_planar<uint16_t>(*f, [](int x, int) { return std::array<int, 3>{x < kW / 2 ? 64 : 940, 512, 512}; });
  const auto px = draw_and_read({f, false});
  ASSERT_FALSE(px.empty());
  for (int c = 0; c < 3; ++c) {
    // Columns 8 and 56 are far from the edge at column 32, where the two halves blend.
    EXPECT_NEAR(px[(8 * kW + 8) * 4 + c], 0, 2);
    EXPECT_NEAR(px[(8 * kW + 56) * 4 + c], 255, 2);
  }
  // The detection stays untouched by SDR frames.
  auto d = renderer_->read_detection();
  ASSERT_TRUE(d.ok());
  // Only HDR frames are counted into the detection window, so the counter is still 0.
  EXPECT_EQ(d->scene_frame_num, 0u);
}

TEST_F(RenderTest, FitLetterboxesAfterFrameSize) {
  auto& r = make_renderer(kW, kH);
  send({VideoRendererCommand::Kind::FrameSize, 32, 32});  // fits against the construction size
  // A square frame in a 64 x 32 target: sx = 1 / 2 = 0.5, so the picture covers columns 16 to 47
  // and each bar shrinks to 4 pixels. 0.5 is exact in a float, so == is enough.
  ASSERT_TRUE(eventually([&] { return r.current_quad()[25] == 0.5f; }));
  const auto px = draw_and_read({bars_frame(), false});
  ASSERT_FALSE(px.empty());
  EXPECT_EQ(px[(16 * kW + 4) * 4 + 0], 0);       // bar left of the picture: cleared black
  EXPECT_EQ(px[(16 * kW + 60) * 4 + 0], 0);      // and right of it
  EXPECT_GT(px[(16 * kW + 21) * 4 + 1], 200);  // inside: the white bar, squeezed to x 20..23
}

TEST_F(RenderTest, ResizeCommands) {
  ::player::testing::LogCapture logs(::player::testing::LogCapture::up_to(log::Level::Info));
  auto& r = make_renderer(1280, 720);
  send({VideoRendererCommand::Kind::Resize, 0, 720});
  // Sent after the zero-width resize, so once this size shows, the earlier command has been dealt
  // with as well, and the unchanged target proves that it was ignored.
  send({VideoRendererCommand::Kind::FrameSize, 1920, 1080});
  ASSERT_TRUE(eventually([&] { return r.frame_size() == PhysicalSize{1920, 1080}; }));
  EXPECT_EQ(r.target_size(), (PhysicalSize{1280, 720}));
  send({VideoRendererCommand::Kind::Resize, 1280, 1024});
  ASSERT_TRUE(eventually([&] { return r.target_size() == PhysicalSize{1280, 1024}; }));
  // (1280 / 1024) / (1920 / 1080) = 0.703125. It is polled on its own, since the new target size
  // may be visible before the new quad.
  ASSERT_TRUE(eventually([&] { return r.current_quad()[26] == 0.703125f; }));
  // A zero frame size is stored but leaves the quad.
  send({VideoRendererCommand::Kind::FrameSize, 0, 1080});
  ASSERT_TRUE(eventually([&] { return r.frame_size() == PhysicalSize{0, 1080}; }));
  EXPECT_FLOAT_EQ(r.current_quad()[26], 0.703125f);
  EXPECT_EQ(r.debug_output(), "gpu Vulkan  surface 1280x1024 - -");
  // The ring follows at the next acquire.
  auto slot = r.ring()->acquire();
  ASSERT_TRUE(slot);
  EXPECT_EQ(slot->texture->image->height, 1024u);
  logs.stop();
  // Comparing the whole list also shows that the ignored resize left no line of its own.
  EXPECT_EQ(logs.containing("[renderer] resize"), (std::vector<std::string>{"[renderer] resize 1280x1024"}));
}

TEST_F(RenderTest, RingRebuildsWhileFramesFlow) {
  auto& r = make_renderer(64, 32);
  auto frame = bars_frame();
  for (int i = 0; i < 20; ++i) {
    // Resizes the ring directly, without a command, from 40x24 up to 97x43. Three frames at each
    // size make the ring rebuild while earlier frames may still be in use by the GPU.
    r.ring()->resize(static_cast<uint32_t>(40 + i * 3), static_cast<uint32_t>(24 + i));
    for (int k = 0; k < 3; ++k) ASSERT_EQ(r.render_frame({frame, false}), RenderOutcome::Drawn);
  }
  r.wait_idle();
  EXPECT_EQ(r.ring()->current_ring_texture()->image->width, 40u + 19 * 3);
}

TEST_F(RenderTest, BadFramesAreRefusedAndReportedOnce) {
  ::player::testing::LogCapture logs([](log::Level l, std::string_view) { return l == log::Level::Warn; });
  auto& r = make_renderer(64, 32);
  auto rgb = make_frame(AV_PIX_FMT_RGB24, 16, 16);
  std::shared_ptr<AVFrame> huge(av_frame_alloc(), [](AVFrame* p) { av_frame_free(&p); });
  huge->format = AV_PIX_FMT_YUV420P;
  // One pixel over the device's limit.
  huge->width = static_cast<int>(dev()->max_texture_2d) + 1;  // no buffer: refused before any use
  huge->height = 16;
  std::vector<RenderOutcome> outcomes;
  // Even turns give the oversized frame and odd ones RGB24, so the failures add up across
  // different causes. The 50th in a row, index 49, reports ImportFailing; the ten after it show
  // that this is not repeated.
  for (int i = 0; i < 60; ++i) outcomes.push_back(r.render_frame({i % 2 ? rgb : huge, false}));
  EXPECT_EQ(std::count(outcomes.begin(), outcomes.end(), RenderOutcome::ImportFailing), 1);
  EXPECT_EQ(outcomes[49], RenderOutcome::ImportFailing);
  EXPECT_EQ(outcomes[0], RenderOutcome::ImportFailed);
  // A drawn frame resets the count.
  EXPECT_EQ(r.render_frame({bars_frame(), false}), RenderOutcome::Drawn);
  // Index 49 reports again only because the count restarted at the drawn frame; carried on from
  // 60, these would be failures 61 to 110.
  for (int i = 0; i < 50; ++i) outcomes[i] = r.render_frame({rgb, false});
  EXPECT_EQ(outcomes[49], RenderOutcome::ImportFailing);
  logs.stop();
  const auto warnings = logs.starting_with("[renderer]");
  ASSERT_GE(warnings.size(), 2u);
  // Turn 0 was the oversized frame and turn 1 the RGB24 one, which fixes the order of the first
  // two warnings.
  EXPECT_EQ(warnings[0], "[renderer] HW frame import failed, dropping frame: CPU frame size " +
                             std::to_string(huge->width) + "x16 is outside 1.." +
                             std::to_string(dev()->max_texture_2d));
  EXPECT_EQ(warnings[1], "[renderer] HW frame import failed, dropping frame: unsupported CPU frame format rgb24");
}

}  // namespace
}  // namespace player::renderers::testing

/*
 * Follows a frame through a whole player with an offscreen renderer: drawn by the renderer in the
 * player's video slot, announced by the frame-ready callback, and read back through the texture
 * handle that the player gives out. The fixture supplies the device and the runtime, while its own
 * renderer stays unset because the player makes one.
 */
#include <atomic>

#include "../player/fake_sinks.h"
#include "gpu_fixture.h"
#include "player/player.h"

namespace player::renderers::testing {
namespace {

class OffscreenPlayerTest : public GpuTest {};

// The audio side is not under test here.
class SilentAudio : public player::test::FixedAudioSink {
 public:
  SilentAudio() { output = "audio"; }
  void set_paused(bool) override {}
};

TEST_F(OffscreenPlayerTest, FramesReachTheHandle) {
  net::NetScope net(rt_.executor());
  auto made = player::Player::new_offscreen(net.context(), dev(), 1280, 720, std::make_shared<SilentAudio>());
  ASSERT_TRUE(made.ok()) << made.error().full();
  auto player = std::move(*made);
  auto renderer = std::dynamic_pointer_cast<VideoRenderer>(player.slots().video);
  ASSERT_TRUE(renderer);
  std::atomic<int> ready{0};
  player.set_frame_ready_callback([&] { ++ready; });
  // A handle of the surface's size is there before any frame is drawn.
  auto before = player.current_video_texture();
  EXPECT_EQ(before->width(), 1280u);
  EXPECT_EQ(before->height(), 720u);

  auto f = make_frame(AV_PIX_FMT_YUV420P, 64, 36);
  fill_planar<uint8_t>(*f, [](int, int) { return std::array<int, 3>{235, 128, 128}; });
  ASSERT_EQ(renderer->render_frame({f, false}), RenderOutcome::Drawn);
  renderer->wait_idle();
  EXPECT_EQ(ready.load(), 1);
  auto after = std::dynamic_pointer_cast<RingTexture>(player.current_video_texture());
  ASSERT_TRUE(after);
  EXPECT_EQ(after.get(), before.get());  // the first frame is drawn into slot 0
  auto px = renderer->read_texture(*after);
  ASSERT_TRUE(px.ok());
  // Luma 235 with neutral chroma is limited-range white, so it comes out as 255.
  EXPECT_EQ((*px)[0], 255);
  ASSERT_EQ(renderer->render_frame({f, false}), RenderOutcome::Drawn);
  renderer->wait_idle();
  EXPECT_EQ(ready.load(), 2);
  // The second frame goes into another slot, so the handle changes.
  EXPECT_NE(player.current_video_texture().get(), before.get());
  EXPECT_EQ(player.slots().video->debug_output(), "gpu Vulkan  surface 1280x720 - -");
  renderer.reset();
}

}  // namespace
}  // namespace player::renderers::testing

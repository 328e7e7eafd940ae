#include <atomic>

#include "gpu_fixture.h"

namespace player::renderers::testing {
namespace {

class RingTest : public GpuTest {};

TEST_F(RingTest, SlotOrderPublishAndCallback) {
  auto& r = make_renderer(64, 32);
  auto& ring = *r.ring();
  // Before any publish: slot 0, cleared to opaque black.
  auto first = ring.current_ring_texture();
  auto px = r.read_texture(*first);
  ASSERT_TRUE(px.ok()) << px.error().full();
  EXPECT_EQ((*px)[0], 0);
  EXPECT_EQ((*px)[3], 255);
  EXPECT_EQ(first->image->width, 64u);

  std::atomic<int> a{0}, b{0};
  ring.set_on_ready([&] { ++a; });
  ring.set_on_ready([&] { ++b; });
  std::vector<size_t> order;
  for (int i = 0; i < 4; ++i) {
    auto s1 = ring.acquire();
    auto s2 = ring.acquire();
    ASSERT_TRUE(s1 && s2);
    EXPECT_EQ(s1->index, s2->index) << "acquire must not advance";
    order.push_back(s1->index);
    ring.publish(*s1);
    EXPECT_EQ(ring.current_ring_texture(), s1->texture);
  }
  EXPECT_EQ(order, (std::vector<size_t>{0, 1, 2, 0}));
  EXPECT_EQ(a.load(), 0);
  EXPECT_EQ(b.load(), 4);
}

TEST_F(RingTest, ResizeIsAppliedAtAcquireAndCancelledBySameSize) {
  auto& r = make_renderer(1280, 720);
  auto& ring = *r.ring();
  ring.resize(1920, 1080);
  ring.resize(1280, 720);  // back to the ring's size: cancels
  auto s = ring.acquire();
  ASSERT_TRUE(s);
  EXPECT_EQ(s->width, 1280u);
  ring.publish(*s);
  auto old_published = ring.current_ring_texture();

  ring.resize(0, 500);  // ignored
  ring.resize(320, 200);
  auto n = ring.acquire();
  ASSERT_TRUE(n);
  EXPECT_EQ(n->index, 0u);
  EXPECT_EQ(n->width, 320u);
  EXPECT_EQ(n->texture->image->width, 320u);
  // The last frame of the old size stays shown until the next publish.
  EXPECT_EQ(ring.current_ring_texture(), old_published);
  // A stale slot of the old ring neither moves the new ring on.
  ring.advance(*s);
  EXPECT_EQ(ring.acquire()->index, 0u);
  // New slots are black and readable.
  auto px = r.read_texture(*n->texture);
  ASSERT_TRUE(px.ok());
  EXPECT_EQ((*px)[3], 255);
}

}  // namespace
}  // namespace player::renderers::testing

// Which decoded frames leave the reorder buffer, in which order, and which
// are dropped.
#include "decoders/reorder.h"

#include <gtest/gtest.h>

namespace player::decode {
namespace {

// The tag travels in second_time, so that frames with equal pts can be told apart after they
// leave.
decoders::DecodedVideoFrame frame(int64_t pts, int64_t tag = 0) {
  decoders::DecodedVideoFrame f;
  f.pts_us = pts;
  f.second_time = tag;
  return f;
}

TEST(ReorderBuffer, FirstFrameAtOnceThenDepth) {
  ReorderBuffer buf(4);
  buf.push(frame(80));
  // With no seek target, nothing shown yet and no gate, a single frame leaves without waiting for
  // the depth.
  auto first = buf.pop_due(0, false, false);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->pts_us, 80);
  // Shown: now frames wait until more than four are held.
  for (int64_t t : {200, 120, 160, 240}) {
    buf.push(frame(t));
    EXPECT_FALSE(buf.pop_due(0, true, false)) << t;
  }
  buf.push(frame(280));
  // The fifth frame exceeds the depth of 4, and the lowest time leaves, not the oldest arrival
  // (200).
  EXPECT_EQ(buf.pop_due(0, true, false)->pts_us, 120);
  auto rest = buf.take_sorted();
  ASSERT_EQ(rest.size(), 4u);
  EXPECT_EQ(rest[0].pts_us, 160);
  EXPECT_EQ(rest[3].pts_us, 280);
  EXPECT_EQ(buf.size(), 0u);
}

TEST(ReorderBuffer, SeekTargetOrGateWaitsForDepth) {
  ReorderBuffer seek(4);
  seek.push(frame(0));
  EXPECT_FALSE(seek.pop_due(1000, false, false));
  ReorderBuffer gated(4);
  gated.push(frame(0));
  EXPECT_FALSE(gated.pop_due(0, false, true));
  // At depth 0 one held frame is already more than the depth, so neither the target nor the gate
  // delays it.
  ReorderBuffer in_order(0);
  in_order.push(frame(5));
  EXPECT_TRUE(in_order.pop_due(1000, true, true));
}

TEST(ReorderBuffer, EqualTimesLeaveInArrivalOrder) {
  ReorderBuffer buf(2);
  for (int64_t tag = 0; tag < 6; ++tag) buf.push(frame(tag % 2 == 0 ? 40 : 80, tag));
  // Six frames at depth 2 give four pops, tags 0, 2, 4 and 1; the last two come from take_sorted.
  std::vector<int64_t> tags;
  while (auto f = buf.pop_due(0, true, false)) tags.push_back(f->second_time);
  for (auto& f : buf.take_sorted()) tags.push_back(f.second_time);
  EXPECT_EQ(tags, (std::vector<int64_t>{0, 2, 4, 1, 3, 5}));
}

TEST(ReorderBuffer, DropRules) {
  std::optional<SwitchGate> none;
  std::optional<SwitchGate> gate = SwitchGate{2'000'000, {}};
  struct Case {
    int64_t pts, discard;
    bool ready;
    // The cases hold references, so both optionals must outlive the table.
    const std::optional<SwitchGate>& gate;
    bool dropped;
  } cases[] = {
      {999, 1000, false, none, true},        {1000, 1000, false, none, false},
      {999, 1000, true, none, false},        {999, 0, false, none, false},
      {2'000'000, 0, true, gate, true},      {2'000'001, 0, true, gate, false},
      {2'000'001, 3'000'000, false, gate, true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(drop_leaving_frame(c.pts, c.discard, c.ready, c.gate), c.dropped) << c.pts << " " << c.discard;
}

}  // namespace
}  // namespace player::decode

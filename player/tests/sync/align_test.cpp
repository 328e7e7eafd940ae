#include <limits>

#include <gtest/gtest.h>

#include "player/sync/audio_align.h"

namespace player::sync {
namespace {

TEST(AudioAligner, FirstFrameTable) {
  struct Case {
    int64_t pts_ms, frames;
    bool drop;
    int64_t skip, pad;
  } cases[] = {
      {9'960, 4800, false, 1920, 0},        // 40 ms before the target
      {10'050, 4800, false, 0, 2400},       // 50 ms after
      {10'000, 1024, false, 0, 0},          // on time
      {9'000, 48000, true, 0, 0},           // ends exactly at the target
      {10'000 + 3 * 3600 * 1000, 1024, false, 0, 240'000},  // 3 h late: max pad
      {std::numeric_limits<int64_t>::max(), 1024, false, 0, 240'000},
      {std::numeric_limits<int64_t>::min(), 1024, true, 0, 0},
  };
  for (const auto& c : cases) {
    AudioAligner a(48000, 10'000);
    AlignStep s = a.next(c.pts_ms, c.frames);
    EXPECT_EQ(s.drop, c.drop) << c.pts_ms;
    EXPECT_EQ(s.first, !c.drop) << c.pts_ms;
    EXPECT_EQ(s.skip, c.skip) << c.pts_ms;
    EXPECT_EQ(s.pad, c.pad) << c.pts_ms;
    EXPECT_EQ(a.discontinuities(), 0u);
  }
}

TEST(AudioAligner, ContinuityTable) {
  // After a first frame of 48 000 frames at 0 ms the next is expected at 1000 ms.
  struct Case {
    int64_t pts_ms, frames;
    bool drop;
    int64_t skip, pad;
    uint32_t disc;
  } cases[] = {
      {1'008, 1024, false, 0, 0, 0},     // 8 ms late: within 480 frames
      {990, 1024, false, 0, 0, 0},       // 10 ms early: within
      {1'050, 1024, false, 0, 2400, 1},  // 50 ms gap
      {8'000, 1024, false, 0, 240'000, 1},  // 7 s gap: 5 s of silence
      {900, 4800, true, 4800, 0, 0},     // wholly overlapped
      {900, 9600, false, 4800, 0, 1},    // partly
  };
  for (const auto& c : cases) {
    AudioAligner a(48000, 0);
    ASSERT_FALSE(a.next(0, 48000).drop);
    AlignStep s = a.next(c.pts_ms, c.frames);
    EXPECT_EQ(s.drop, c.drop) << c.pts_ms;
    EXPECT_EQ(s.skip, c.skip) << c.pts_ms;
    EXPECT_EQ(s.pad, c.pad) << c.pts_ms;
    EXPECT_EQ(s.discontinuity, c.disc) << c.pts_ms;
  }
}

TEST(AudioAligner, JitterIsAbsorbedAndLogsThinOut) {
  AudioAligner a(48000, 0);
  a.next(0, 480);
  // 8 ms late then contiguous: expected moves by the frame count, not the pts.
  EXPECT_EQ(a.next(18, 480).pad, 0);
  EXPECT_EQ(a.next(20, 480).pad, 0);
  std::vector<uint32_t> logged;
  int64_t pts = 20;
  for (int i = 0; i < 120; ++i) {
    pts += 100;  // 90 ms gaps each time
    AlignStep s = a.next(pts, 480);
    ASSERT_EQ(s.discontinuity, static_cast<uint32_t>(i + 1));
    if (s.log_discontinuity) logged.push_back(s.discontinuity);
  }
  EXPECT_EQ(logged, (std::vector<uint32_t>{1, 2, 3, 4, 5, 50, 100}));
}

}  // namespace
}  // namespace player::sync

#include "player/sync/audio_stream.h"

namespace player::sync {
namespace {

TEST(AudioStream, PadsTrimsAndEngagesStretchOnce) {
  auto map = std::make_shared<RateMap>(48000);
  AudioStream s(48000, 2, 1000, map);
  std::vector<float> in(2 * 4800, 0.5f), out;
  // 40 ms early: 1920 frames trimmed.
  s.push(960, in, 1.0, out);
  EXPECT_EQ(out.size(), 2u * (4800 - 1920));
  // 50 ms gap: 2400 frames of silence first.
  s.push(1060 + 50, in, 1.0, out);
  ASSERT_EQ(out.size(), 2u * (2400 + 4800));
  EXPECT_EQ(out[0], 0.0f);
  EXPECT_EQ(out[2 * 2400], 0.5f);
  EXPECT_FALSE(s.stretching());
  s.push(1210, in, 1.25, out);
  EXPECT_TRUE(s.stretching());
  EXPECT_EQ(s.input_frames(), 2880u + 7200u + 4800u);
  s.push(1310, in, 1.0, out);
  EXPECT_TRUE(s.stretching());  // stays for the generation
  // Whole overlap: dropped, nothing out.
  EXPECT_TRUE(s.push(1000, in, 1.0, out).drop);
  EXPECT_TRUE(out.empty());
  // A first pts hours late allocates at most 5 s of silence.
  AudioStream late(48000, 2, 0, nullptr);
  late.push(3 * 3600 * 1000, in, 1.0, out);
  EXPECT_EQ(out.size(), 2u * (240000 + 4800));
}

}  // namespace
}  // namespace player::sync

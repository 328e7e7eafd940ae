/*
 * Checks how playback statistics are derived: frame steps become judder counts and interval
 * buckets, clock readings become a drift value, and the shared counters become one snapshot. Times
 * are passed in, so seconds of playback are tested without waiting. Several calls change what they
 * are given: the drift gauge keeps its baseline and minimum between samples, the warning check
 * remembers when it last fired, and the snapshot takes the network stall out of the shared state.
 */
#include <chrono>

#include <gtest/gtest.h>

#include "player/sync/presentation_stats.h"

namespace player::sync {
namespace {

using namespace std::chrono_literals;

// A frame counts as judder when its time on screen does not fit its media step, as with 40 ms
// shown for a 20 ms step. A previous wall time of 0 means there is no earlier frame, so neither
// gap nor interval is recorded. A repeat or a long jump raises the maximum gap but enters no
// bucket.
TEST(PresentationStats, IntervalTable) {
  struct Case {
    uint64_t wall, prev_wall, p, last_p;
    uint64_t judder;
    int bucket;  // -1: none
    uint64_t gap;
  } cases[] = {
      {1040, 1000, 540, 500, 0, 1, 40},   // 40 / 40
      {1040, 1000, 520, 500, 1, 1, 40},   // 40 on screen for a 20 ms step
      {1059, 1000, 559, 500, 0, 3, 59},
      {1024, 1000, 524, 500, 0, 0, 24},
      {1042, 1000, 542, 500, 0, 2, 42},
      {1100, 1000, 600, 500, 0, -1, 100},  // a jump: gap only
      {1030, 1000, 500, 500, 0, -1, 30},   // repeated frame
      {1040, 0, 540, 500, 0, -1, 0},       // first frame of the run
  };
  for (const auto& c : cases) {
    // Fresh for each row, since the counters add up and the gap keeps its maximum.
    player::StatsState st;
    FrameStep s = record_interval(st, c.wall, c.prev_wall, c.p, c.last_p);
    EXPECT_EQ(st.judder_frames.load(), c.judder) << c.wall << "/" << c.p;
    for (int b = 0; b < 4; ++b) EXPECT_EQ(st.interval_hist[b].load(), b == c.bucket ? 1u : 0u) << c.wall << "/" << c.p;
    EXPECT_EQ(st.render_gap_max_ms.load(), c.gap);
    EXPECT_EQ(s.interval_ms, c.prev_wall ? c.wall - c.prev_wall : 0);
  }
}

TEST(PresentationStats, GaugeArmsBaselinesAndResets) {
  DriftGauge g;
  auto t = GaugeClock::time_point{} + 5h;
  // Audio not started since its flush: never baselined.
  for (int i = 0; i < 10; ++i) g.sample(t + i * 1s, 1000 + i * 1000, 5000, 0);
  EXPECT_FALSE(g.baselined());
  EXPECT_EQ(g.take_min(), std::nullopt);
  // The first sample with a nonzero last argument arms the gauge. The baseline follows 2 s later,
  // so 1999 ms is still too soon.
  g.sample(t, 1000, 5000, 40);  // arms
  g.sample(t + 1999ms, 3000, 7000, 2040);
  EXPECT_FALSE(g.baselined());
  g.sample(t + 2s, 3000, 7000, 2040);
  EXPECT_TRUE(g.baselined());
  // The baseline is audio minus video, 7000 - 3000 = 4000. Drift is video plus that offset minus
  // audio: 4000 + 4000 - 7960 = 40, and next 5000 + 4000 - 9010 = -10.
  EXPECT_EQ(g.sample(t + 3s, 4000, 7960, 3000), 40);  // audio 40 ms behind
  EXPECT_EQ(g.sample(t + 4s, 5000, 9010, 4000), -10);
  EXPECT_EQ(g.take_min(), -10);
  // Taking the minimum also clears it, so there is none until another drift is sampled.
  EXPECT_EQ(g.take_min(), std::nullopt);
  EXPECT_EQ(g.sample(t + 4s, 5000, std::nullopt, std::nullopt), std::nullopt);
  g.reset(t + 5s);
  EXPECT_FALSE(g.baselined());
  g.sample(t + 6s, 7000, 11000, 1000);
  EXPECT_FALSE(g.baselined());
  // The 2 s are counted from the reset at t + 5 s, not from the first sample after it.
  g.sample(t + 7s, 8000, 12000, 2000);
  EXPECT_TRUE(g.baselined());
}

// Drift counts by magnitude in both checks: a warning needs more than 150 ms, a health line more
// than 80. A warning stores its time in last, and the next one must come more than 20 s later. A
// nonzero first or third argument makes a health line due even without a drift.
TEST(PresentationStats, WarningAndHealthTable) {
  auto t = GaugeClock::time_point{} + 5h;
  std::optional<GaugeClock::time_point> last;
  EXPECT_FALSE(drift_warning_due(150, t, last));
  EXPECT_TRUE(drift_warning_due(-160, t, last));
  EXPECT_FALSE(drift_warning_due(-160, t + 15s, last));
  EXPECT_FALSE(drift_warning_due(-160, t + 20s, last));
  EXPECT_TRUE(drift_warning_due(-160, t + 21s, last));
  EXPECT_FALSE(health_line_due(0, 80, 0));
  EXPECT_TRUE(health_line_due(0, 81, 0));
  EXPECT_TRUE(health_line_due(0, -81, 0));
  EXPECT_FALSE(health_line_due(0, std::nullopt, 0));
  EXPECT_TRUE(health_line_due(1, std::nullopt, 0));
  EXPECT_TRUE(health_line_due(0, std::nullopt, 5));
}

}  // namespace
}  // namespace player::sync

namespace player::sync {
namespace {

TEST(PresentationStats, PlaybackStatsTakesTheStallOnce) {
  player::StatsState st;
  st.decoder.set("vaapi hevc");
  st.net_stall_ms = 120;
  st.video_buffered_to_ms = 30'000;
  st.audio_buffered_to_ms = 25'000;
  st.frames_decoded = 10;
  st.interval_hist[2] = 7;
  st.underruns = 3;
  auto ps = take_playback_stats(st, nullptr, -12, 20'000, 20'040, {1280, 720});
  EXPECT_EQ(ps.av_drift_ms, -12);
  EXPECT_EQ(ps.decoder, "vaapi hevc");
  EXPECT_EQ(ps.net_stall_ms, 120u);
  // Both buffers are measured from the later position, 20 040: 30 000 - 20 040 = 9 960 for video
  // and 25 000 - 20 040 = 4 960 for audio.
  EXPECT_EQ(ps.video_buffer_ahead_ms, 9'960);
  EXPECT_EQ(ps.audio_buffer_ahead_ms, 4'960);
  EXPECT_EQ(ps.frames_decoded, 10u);
  EXPECT_EQ(ps.underruns, 3u);
  EXPECT_EQ(ps.interval_hist[2], 7u);
  EXPECT_EQ(ps.video_size, std::make_pair(1280u, 720u));
  EXPECT_EQ(st.net_stall_ms.load(), 0u);
  EXPECT_EQ(st.net_stall_last_ms.load(), 120u);
  // The first snapshot moved the 120 ms into net_stall_last_ms, so a second one reports no stall.
  EXPECT_EQ(take_playback_stats(st, nullptr, std::nullopt, 0, 0, {0, 0}).net_stall_ms, 0u);
}

}  // namespace
}  // namespace player::sync

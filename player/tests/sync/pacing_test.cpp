/*
 * Checks the arithmetic that decides when a video frame is shown, skipped or counted late, and the
 * bookkeeping that merges audio and video stalls into one. The pacing functions get the time as an
 * argument, so results are exact and nothing sleeps. Units differ between them: judge_lateness
 * works in milliseconds, while plan_deadline takes nanoseconds for now, microseconds for the frame
 * and the clock, and the frame time again in milliseconds. The starvation calls share one
 * StatsState, so their order matters.
 */
#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "player/stats.h"
#include "player/sync/starvation.h"
#include "player/sync/video_pacing.h"

namespace player::sync {
namespace {

constexpr int64_t kMs = 1'000'000;

// Results are cut toward zero: 65 / 2 = 32.5 gives 32, and -65 gives -32. A quotient too large for
// int64_t, infinity included, becomes the maximum, and 0 / 0 becomes 0.
TEST(Pacing, DivideByRate) {
  EXPECT_EQ(divide_by_rate(65, 1.0), 65);
  EXPECT_EQ(divide_by_rate(65, 2.0), 32);
  EXPECT_EQ(divide_by_rate(-65, 2.0), -32);
  EXPECT_EQ(divide_by_rate(100, 0.5), 200);
  EXPECT_EQ(divide_by_rate(0, 0.0), 0);  // NaN
  EXPECT_EQ(divide_by_rate(std::numeric_limits<int64_t>::max(), 0.5), std::numeric_limits<int64_t>::max());
  EXPECT_EQ(divide_by_rate(5, 0.0), std::numeric_limits<int64_t>::max());
}

// The gate lets a frame through from exactly the target on. A frame at or before the last one
// shown counts as already shown up to 10 000 behind it, and as far behind from 10 001. With a
// first argument of 0 even a repeat is not backward.
TEST(Pacing, GateAndBackward) {
  EXPECT_TRUE(passes_target_gate(-5, 0));
  EXPECT_FALSE(passes_target_gate(4'999'999, 5'000'000));
  EXPECT_TRUE(passes_target_gate(5'000'000, 5'000'000));
  EXPECT_EQ(classify_backward(0, 500, 500), Backward::No);
  EXPECT_EQ(classify_backward(3, 500, 500), Backward::AlreadyShown);
  EXPECT_EQ(classify_backward(3, 500, 540), Backward::No);
  EXPECT_EQ(classify_backward(3, 10'500, 500), Backward::AlreadyShown);
  EXPECT_EQ(classify_backward(3, 10'501, 500), Backward::FarBehind);
}

// An early frame waits for what exceeds 35 ms, divided by the rate: (100 - 35) / 2.0 gives 32. For
// a late one the skip allowance is late / 42 less one, so 84 gives 1 and 420 gives 9.
TEST(Pacing, LateEarlyTable) {
  struct Case {
    int64_t clock, p;
    double rate;
    bool early;
    int64_t wait, late;
    bool log;
    uint32_t skip;
  } cases[] = {
      {1000, 1030, 1.0, true, 0, 0, false, 0},    // 30 ms early: within 35
      {1000, 1100, 1.0, true, 65, 0, false, 0},   // 100 early waits 65
      {1000, 1100, 2.0, true, 32, 0, false, 0},   // halved at 2.0
      {0, 20, 1.0, true, 0, 0, false, 0},         // p below 35
      {1080, 1000, 1.0, false, 0, 80, false, 0},  // 80 late: quiet
      {1081, 1000, 1.0, false, 0, 81, true, 0},   // 81: logs, 81/42 = 1
      {1084, 1000, 1.0, false, 0, 84, true, 1},   // 84: may replace one
      {1420, 1000, 1.0, false, 0, 420, true, 9},
  };
  for (const auto& c : cases) {
    Lateness l = judge_lateness(c.clock, c.p, c.rate);
    EXPECT_EQ(l.early, c.early) << c.clock << " " << c.p;
    EXPECT_EQ(l.wait_ms, c.wait) << c.clock << " " << c.p;
    EXPECT_EQ(l.late_ms, c.late) << c.clock << " " << c.p;
    EXPECT_EQ(l.log_late, c.log) << c.clock << " " << c.p;
    EXPECT_EQ(l.skip_up_to, c.skip) << c.clock << " " << c.p;
  }
}

TEST(Pacing, DeadlineSmoothingTable) {
  const int64_t now = 1000 * kMs;
  // No previous deadline: due when the clock reaches the frame.
  Deadline d = plan_deadline(now, 1'040'000, 1'000'000, 1040, 1.0, std::nullopt);
  EXPECT_EQ(d.to_go_ns, 40 * kMs);
  EXPECT_EQ(d.deadline_ns, now + 40 * kMs);
  EXPECT_FALSE(d.late_frame);
  // Halved at rate 2.
  EXPECT_EQ(plan_deadline(now, 1'040'000, 1'000'000, 1040, 2.0, std::nullopt).to_go_ns, 20 * kMs);
  // On cadence: predicted = prev + 40 ms; the clock says +56 ms: 1/16 of the 16 ms error.
  d = plan_deadline(now, 1'080'000, 1'024'000, 1080, 1.0, PrevDeadline{now, 1'040'000});
  // The previous frame was due at now and this one is 40 ms later in the media, while the clock
  // puts it 56 ms away. A sixteenth of the 16 ms difference is 1 ms, hence now + 41 ms.
  EXPECT_EQ(d.deadline_ns, now + 40 * kMs + 1 * kMs);
  // Never more than 40 ms from the clock.
  d = plan_deadline(now, 1'080'000, 1'080'000, 1080, 1.0, PrevDeadline{now + 500 * kMs, 1'040'000});
  EXPECT_EQ(d.deadline_ns, now + 40 * kMs);
  // Never more than 250 ms ahead.
  d = plan_deadline(now, 5'000'000, 1'000'000, 5000, 1.0, std::nullopt);
  EXPECT_EQ(d.deadline_ns, now + 250 * kMs);
  // The clock past the frame: no wait, counted late past 45 ms.
  d = plan_deadline(now, 1'000'000, 1'046'000, 1000, 1.0, std::nullopt);
  EXPECT_EQ(d.to_go_ns, 0);
  EXPECT_TRUE(d.late_frame);
  // Lateness is compared in whole milliseconds: 45.999 ms counts as 45 and is not past the limit,
  // 46 ms is.
  EXPECT_FALSE(plan_deadline(now, 1'000'000, 1'045'999, 1000, 1.0, std::nullopt).late_frame);
  // The sleep stops 21.5 ms short of the deadline: 40 ms leaves 18.5, and 20 ms leaves nothing to
  // sleep.
  EXPECT_EQ(early_sleep_ns(now + 40 * kMs, now), 18'500'000);
  EXPECT_EQ(early_sleep_ns(now + 20 * kMs, now), 0);
}

// The first flag selects audio (true) or video (false), the second says whether it is starving. A
// stall begins with the first stream to starve and ends when neither does, so a repeated report
// changes nothing.
TEST(Starvation, OverlappingStallsGiveOneBeginAndOneEnd) {
  player::StatsState st;
  EXPECT_EQ(report_starvation(st, false, true), Starvation::Began);
  EXPECT_EQ(report_starvation(st, false, true), Starvation::Unchanged);
  EXPECT_EQ(report_starvation(st, true, true), Starvation::Unchanged);
  // Audio recovering during the video stall must not end the stall.
  EXPECT_EQ(report_starvation(st, true, false), Starvation::Unchanged);
  EXPECT_TRUE(st.video_starving.load());
  EXPECT_EQ(report_starvation(st, true, true), Starvation::Unchanged);
  // Video recovers here, but audio has starved again since the line before, so the stall goes on
  // until audio recovers too.
  EXPECT_EQ(report_starvation(st, false, false), Starvation::Unchanged);
  EXPECT_EQ(report_starvation(st, true, false), Starvation::Ended);
  EXPECT_EQ(st.stall_events.load(), 1u);
  EXPECT_EQ(report_starvation(st, true, true), Starvation::Began);
  EXPECT_EQ(report_starvation(st, true, false), Starvation::Ended);
  EXPECT_EQ(st.stall_events.load(), 2u);
}

}  // namespace
}  // namespace player::sync

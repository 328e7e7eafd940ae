/*
 * Checks the figures kept about frames presented by the window. A frame announcement and a render
 * start each leave a time in a `UiPresent`; the render end consumes them, updates the counters,
 * maxima and averages, and returns what is worth logging. Times are passed in as nanoseconds, so
 * no test depends on a real clock. The figures build up over calls, which is why a case that needs
 * a first present starts from a new `UiPresent`.
 */
#include <gtest/gtest.h>

#include "playback/ui_present.h"

namespace hud {
namespace {

constexpr uint64_t ms(double v) { return static_cast<uint64_t>(v * 1'000'000); }

// Latency runs from the later announcement: 1015 - 1010 is 5 ms, not 15. The announcement is reset
// to 0 once presented, so the next render end finds nothing to count.
TEST(UiPresent, TwoAnnouncementsBeforeOneRenderAreOnePresent) {
  UiPresent g;
  record_frame_ready(g, ms(1000));
  record_frame_ready(g, ms(1010));  // the later one counts
  record_render_start(g, ms(1012));
  const auto end = record_render_end(g, ms(1015));
  EXPECT_TRUE(end.presented);
  EXPECT_EQ(g.presents.load(), 1u);
  EXPECT_EQ(g.max_present_latency_ms.load(), 5u);
  EXPECT_EQ(g.late_presents.load(), 0u);
  EXPECT_EQ(g.frame_ready_ns.load(), 0u);
  EXPECT_FALSE(record_render_end(g, ms(1030)).presented);  // nothing pending
  EXPECT_EQ(g.presents.load(), 1u);
}

// 0 means "nothing pending" in these fields, so a real time of 0 has to be stored as 1.
TEST(UiPresent, ZeroTimesAreStoredAsOne) {
  UiPresent g;
  record_frame_ready(g, 0);
  record_render_start(g, 0);
  EXPECT_EQ(g.frame_ready_ns.load(), 1u);
  EXPECT_EQ(g.render_start_ns.load(), 1u);
}

TEST(UiPresent, IntervalsBucketsAndLogs) {
  struct Case {
    double interval_ms;
    int bucket;  // 0..3, or -1 for none
    bool gap_logged;
  };
  // Lower bounds belong to the bucket above: 25 falls in the second, 42 in the third, 59 in the
  // fourth. At 200 ms the interval counts as a break and enters neither a bucket nor the average.
  const Case cases[] = {{16.7, 0, false}, {25, 1, false}, {41.9, 1, false}, {42, 2, false}, {59, 3, false},
                        {99.9, 3, false}, {150, 3, true}, {199.9, 3, true},  {200, -1, false}};
  for (const auto& c : cases) {
    UiPresent g;
    record_frame_ready(g, ms(1));
    record_render_end(g, ms(2));  // first present: no interval yet
    record_frame_ready(g, ms(2));
    const auto end = record_render_end(g, ms(2 + c.interval_ms));
    const uint64_t buckets[4] = {g.gap_under_25ms.load(), g.gap_25_to_42ms.load(), g.gap_42_to_59ms.load(),
                                 g.gap_59_to_200ms.load()};
    for (int b = 0; b < 4; ++b) EXPECT_EQ(buckets[b], b == c.bucket ? 1u : 0u) << c.interval_ms;
    EXPECT_EQ(end.present_gap_ms.has_value(), c.gap_logged) << c.interval_ms;
    if (c.bucket < 0) {
      EXPECT_EQ(g.present_interval_ema_us.load(), 0u);  // average unchanged
    }
  }
  UiPresent g;
  record_frame_ready(g, ms(1));
  record_render_end(g, ms(2));
  record_frame_ready(g, ms(2));
  EXPECT_EQ(record_render_end(g, ms(152)).present_gap_ms, 150u);
}

// Presents at 10, 50 and 90 ms set the average to 40 ms. The next one, at 141 ms, weighs one
// eighth: (280,000 + 51,000) / 8 = 41,375 us.
TEST(UiPresent, CadenceAndAverage) {
  UiPresent g;
  uint64_t t = ms(10);
  for (int i = 0; i < 3; ++i) {
    record_frame_ready(g, t);
    record_render_end(g, t);
    t += ms(40);
  }
  EXPECT_EQ(g.present_interval_ema_us.load(), 40'000u);
  record_frame_ready(g, t + ms(11));
  record_render_end(g, t + ms(11));  // 51 ms: 11 ms off the average
  EXPECT_EQ(g.off_cadence_presents.load(), 1u);
  EXPECT_EQ(g.present_interval_ema_us.load(), (7 * 40'000u + 51'000u) / 8);
}

// The first render time becomes the average as it is; later ones weigh one eighth.
TEST(UiPresent, RenderTimeSlowAtExactly100ms) {
  UiPresent g;
  record_render_start(g, ms(1));
  EXPECT_EQ(record_render_end(g, ms(101)).slow_render_ms, 100u);
  EXPECT_EQ(g.max_render_ms.load(), 100u);
  EXPECT_EQ(g.render_ema_us.load(), 100'000u);
  record_render_start(g, ms(200));
  EXPECT_FALSE(record_render_end(g, ms(200) + 99'900'000).slow_render_ms.has_value());
  EXPECT_EQ(g.render_ema_us.load(), (7 * 100'000u + 99'900u) / 8);
  EXPECT_FALSE(record_render_end(g, ms(400)).slow_render_ms.has_value());  // no render in progress
  // 21 ms from announcement to render end is late; the 5 ms of the first test was not.
  record_frame_ready(g, ms(500));
  record_render_end(g, ms(521));
  EXPECT_EQ(g.late_presents.load(), 1u);
}

}  // namespace
}  // namespace hud

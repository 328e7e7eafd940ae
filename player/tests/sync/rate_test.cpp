#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "player/sync/rate.h"

namespace player::sync {
namespace {

TEST(RateControl, SetAndGetTable) {
  struct Case {
    double in;
    uint32_t stored;
    double out;
  } cases[] = {
      {1.0, 0, 1.0},
      {std::nan(""), 0, 1.0},
      {std::numeric_limits<double>::infinity(), 0, 1.0},
      {-std::numeric_limits<double>::infinity(), 0, 1.0},
      {3.0, 2'000'000, 2.0},
      {0.1, 500'000, 0.5},
      {1.0000004, 0, 1.0},
      {1.25, 1'250'000, 1.25},
      {1.0000005, 1'000'001, 1.000001},
  };
  for (const auto& c : cases) {
    player::RateControl rc;
    rc.millionths = 77;
    rate_set(rc, c.in);
    EXPECT_EQ(rc.millionths.load(), c.stored) << c.in;
    EXPECT_DOUBLE_EQ(rate_get(rc), c.out) << c.in;
  }
}

TEST(RateMap, IdentityBeforeAnyPoint) {
  RateMap m(48000);
  EXPECT_EQ(m.media_us(1'000'000), 1'000'000);
  EXPECT_EQ(m.media_us(-5), -5);
  EXPECT_DOUBLE_EQ(m.applied_rate(), 1.0);
}

TEST(RateMap, OnePointExtrapolatesAtItsRate) {
  RateMap m(48000);
  m.record(0, 0, 1.25);
  EXPECT_EQ(m.media_us(1'000'000), 1'250'000);
  EXPECT_DOUBLE_EQ(m.applied_rate(), 1.25);
  m.record(48000, 60000, 1.0);
  EXPECT_DOUBLE_EQ(m.applied_rate(), 1.0);
}

TEST(RateMap, InterpolatesAndConsumesPassedPoints) {
  RateMap m(1000);  // one frame per ms
  m.record(1000, 1000, 1.0);
  m.record(2000, 2500, 1.5);
  m.record(3000, 4000, 1.5);
  EXPECT_EQ(m.media_us(500'000), 500'000);      // before the first point
  EXPECT_EQ(m.media_us(1'500'000), 1'750'000);  // halfway to the second
  EXPECT_EQ(m.size(), 3u);
  EXPECT_EQ(m.media_us(2'500'000), 3'250'000);
  EXPECT_EQ(m.size(), 2u);  // the first was passed
  EXPECT_EQ(m.media_us(4'000'000), 5'500'000);  // one left: its rate
  EXPECT_EQ(m.size(), 1u);
}

TEST(RateMap, KeepsTheLast1024Points) {
  RateMap m(48000);
  for (uint64_t i = 0; i < 1025; ++i) m.record(i * 720, static_cast<double>(i * 900), 1.25);
  EXPECT_EQ(m.size(), 1024u);
  // The oldest (0 → 0) is gone: before the new first point (720 → 900)
  // media runs back one for one, so 1 µs (0.048 frames) maps to 180.048.
  EXPECT_EQ(m.media_us(1), 3751);
}

TEST(RateMap, HugeValuesSaturate) {
  RateMap m(48000);
  m.record(0, 0, 2.0);
  EXPECT_EQ(m.media_us(std::numeric_limits<int64_t>::max()), std::numeric_limits<int64_t>::max());
}

}  // namespace
}  // namespace player::sync

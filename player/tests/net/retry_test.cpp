/*
 * Checks the arithmetic behind retry waits and range lengths, with each test independent of the
 * others. scale_delay multiplies a wait up to a cap, jittered spreads one around its value from a
 * draw in [0, 1), and range_len counts the bytes of a single closed range.
 */
#include <gtest/gtest.h>

#include "net/http_client.h"
#include "net/retry.h"

using namespace std::chrono_literals;
using player::net::jittered;
using player::net::range_len;
using player::net::scale_delay;

TEST(ScaleDelay, GrowsCapsAndClampsNegative) {
  // 3 s doubled is 6 s, so the 4 s cap decides.
  EXPECT_EQ(scale_delay(3s, 4s, 2.0f), 4s);
  EXPECT_EQ(scale_delay(250ms, 4s, 2.0f), 500ms);
  EXPECT_EQ(scale_delay(1s, 15s, -1.0f), 0ns);
  EXPECT_EQ(scale_delay(1500ms, 15s, 1.0f), 1500ms);
}

TEST(Jittered, FactorWithinSpreadAndCappedAtOne) {
  EXPECT_EQ(jittered(250ms, 0.0f), 250ms);
  EXPECT_EQ(jittered(250ms, -1.0f), 250ms);
  // The expected values fit a factor of 1 + 0.25 * (2u - 1) for a draw u: 0 gives 0.75 and 0.5
  // gives 1.
  EXPECT_EQ(jittered(1s, 0.25f, [] { return 0.0; }), 750ms);
  EXPECT_EQ(jittered(1s, 0.25f, [] { return 0.5; }), 1s);
  // The largest double below 1, so the top of the spread is reached at most by rounding.
  EXPECT_LE(jittered(1s, 0.25f, [] { return 0x1.fffffffffffffp-1; }), 1250ms);
  EXPECT_EQ(jittered(1s, 3.0f, [] { return 0.0; }), 0ns);
  for (int i = 0; i < 200; ++i) {
    auto d = jittered(250ms, 0.2f);
    EXPECT_GE(d, 200ms);
    EXPECT_LT(d, 300ms);
  }
}

// Both ends count. The last row's length is the largest 64-bit value; starting at 0 instead would
// overflow it.
TEST(RangeLen, Table) {
  struct Case { const char* in; std::optional<std::uint64_t> want; };
  for (auto c : std::vector<Case>{{"bytes=100-199", 100},
                                  {"bytes= 100 - 199 ", 100},
                                  {"bytes=+5-+5", 1},
                                  {"bytes=0-0", 1},
                                  {"bytes=5-4", std::nullopt},
                                  {"bytes=100-", std::nullopt},
                                  {"bytes=-100", std::nullopt},
                                  {"bytes=0-1,5-9", std::nullopt},
                                  {"Bytes=0-1", std::nullopt},
                                  {"bytes=0x1-2", std::nullopt},
                                  {"bytes=0-18446744073709551616", std::nullopt},
                                  {"bytes=1-18446744073709551615", 18446744073709551615ull}})
    EXPECT_EQ(range_len(c.in), c.want) << c.in;
}

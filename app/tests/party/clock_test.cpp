// The server-clock estimate and the saturating arithmetic under it.
#include <gtest/gtest.h>

#include <chrono>

#include "party/clock.h"
#include "party/sat.h"

using party::clock::ClockSync;
namespace sat = party::sat;

namespace {

TEST(ClockSync, EmptySeedAndRing) {
  ClockSync c;
  EXPECT_EQ(c.best_rtt(), std::nullopt);
  EXPECT_EQ(c.offset(), 0);

  c.seed(10'000, 400);  // Welcome: server 10000 when the session clock read 400
  EXPECT_EQ(c.best_rtt(), std::nullopt);
  EXPECT_EQ(c.offset(), 9'600);
  c.seed(99'999, 1);  // a reconnect's Welcome adds nothing
  EXPECT_EQ(c.size(), 1u);
  EXPECT_EQ(c.offset(), 9'600);

  c.add(1000, 1080, 10'700);  // rtt 80, offset 10700 - 1040
  EXPECT_EQ(c.best_rtt(), 80);
  EXPECT_EQ(c.offset(), 9'660);
  for (int i = 0; i < 7; ++i) c.add(2000 + i, 2100 + i, 20'000);
  EXPECT_EQ(c.size(), 8u);
  EXPECT_EQ(c.at(0).rtt_ms, 80);  // the eighth add after the seed pushed it out
  c.add(3000, 3090, 30'000);      // the ninth drops the 80 ms sample
  EXPECT_EQ(c.at(0).rtt_ms, 100);
  EXPECT_EQ(c.best_rtt(), 90);
  EXPECT_EQ(c.offset(), 30'000 - 3045);
}

TEST(ClockSync, Rows) {
  struct Row {
    std::vector<std::array<std::int64_t, 3>> adds;  // sent, arrived, server
    std::optional<std::int64_t> best;
    std::int64_t offset;
  };
  const std::vector<Row> rows = {
      {{{100, 140, 1000}, {200, 225, 2000}, {300, 325, 3000}}, 25, 2000 - 212},  // oldest of equal minima
      {{{500, 400, 9000}}, 0, 9000 - 500},                                        // arrival before sending
      {{{0, 31, 100}}, 31, 100 - 15},                                             // halving rounds down
      {{{sat::kMax - 10, sat::kMax, sat::kMin}}, 10, sat::kMin},                   // offset clamps, no wrap
      {{{sat::kMin, sat::kMax, sat::kMax}}, ClockSync::kUnknownRtt - 1, sat::kMax},  // rtt clamps below the seed mark
  };
  for (const auto& r : rows) {
    ClockSync c;
    for (const auto& a : r.adds) c.add(a[0], a[1], a[2]);
    EXPECT_EQ(c.best_rtt(), r.best);
    EXPECT_EQ(c.offset(), r.offset);
  }
  ClockSync s;
  s.seed(sat::kMin, sat::kMax);  // hostile Welcome
  EXPECT_EQ(s.offset(), sat::kMin);
}

TEST(ClockSync, SessionClockTruncates) {
  using namespace std::chrono;
  const steady_clock::time_point e{};
  EXPECT_EQ(party::clock::session_ms(e, e + nanoseconds(1'999'999)), 1);
  EXPECT_EQ(party::clock::session_ms(e, e + seconds(3) + nanoseconds(999'999)), 3000);
  EXPECT_EQ(party::clock::session_ms(e, e + hours(1)), 3'600'000);
}

TEST(Saturating, ClampsInsteadOfWrapping) {
  EXPECT_EQ(sat::add(sat::kMax, 1), sat::kMax);
  EXPECT_EQ(sat::add(sat::kMin, -1), sat::kMin);
  EXPECT_EQ(sat::add(-5, 3), -2);
  EXPECT_EQ(sat::sub(sat::kMin, 1), sat::kMin);
  EXPECT_EQ(sat::sub(0, sat::kMin), sat::kMax);
  EXPECT_EQ(sat::sub(7, 9), -2);
  EXPECT_EQ(sat::to_i64(18446744073709551615u), sat::kMax);
  EXPECT_EQ(sat::to_i64(9223372036854775808u), sat::kMax);
  EXPECT_EQ(sat::to_i64(42), 42);
  EXPECT_EQ(sat::to_u64(-1), 0u);
}

}  // namespace

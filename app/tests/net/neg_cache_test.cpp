/*
 * Checks a cache whose entries expire, on a hand-moved clock: entries end exactly at their expiry,
 * a second put replaces the first, and expired ones are swept once the cache is large.
 */
#include <gtest/gtest.h>

#include "net/neg_cache.h"

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {
// The function shares the time point, so changing `*f.t` moves the time for a cache already built.
struct Fake {
  std::shared_ptr<Clock::time_point> t = std::make_shared<Clock::time_point>(Clock::time_point{} + 1h);
  net_guard::SteadyNow fn() const {
    auto p = t;
    return [p] { return *p; };
  }
};
}  // namespace

TEST(NegCache, EntryLivesUntilItsExpiryAndIsRemovedWhenReadAfter) {
  Fake f;
  net_guard::NegCache<int> c(f.fn());
  c.put("Movie/1", 8s, 404);
  *f.t += 7900ms;
  EXPECT_EQ(c.get("Movie/1"), 404);
  EXPECT_FALSE(c.get("movie/1"));  // case matters
  *f.t += 100ms;
  EXPECT_FALSE(c.get("Movie/1"));
  EXPECT_EQ(c.size(), 0u);
}

TEST(NegCache, SecondPutReplacesValueAndExpiry) {
  Fake f;
  net_guard::NegCache<std::string> c(f.fn());
  c.put("k", 10s, "first");
  c.put("k", 1s, "second");
  EXPECT_EQ(c.get("k"), "second");
  *f.t += 1s;
  EXPECT_FALSE(c.get("k"));
}

TEST(NegCache, SweepsExpiredOnlyPastTheThreshold) {
  Fake f;
  net_guard::NegCache<void> c(f.fn());
  for (int i = 0; i < 300; ++i) c.put(std::to_string(i), i < 100 ? 1s : 60s);
  EXPECT_EQ(c.size(), 300u);
  c.put("x", 1s);
  EXPECT_EQ(c.size(), 301u);  // nothing expired yet
  *f.t += 2s;
  c.put("y", 1s);
  EXPECT_EQ(c.size(), 201u);  // 101 expired ones swept, y added
  // Put for 60 s, so it outlives the sweep; 5 had 1 s.
  EXPECT_TRUE(c.get("150"));
  EXPECT_FALSE(c.get("5"));
}

#include <chrono>
#include <functional>
#include <memory>
#include <thread>

#include <gtest/gtest.h>

#include "player/signals.h"
#include "player/sync/watchdog.h"

namespace player::sync {
namespace {

using namespace std::chrono_literals;
using A = OutputWatchdog::Action;
using Clock = OutputWatchdog::Clock;

struct Script {
  OutputWatchdog wd;
  Clock::time_point t = Clock::time_point{} + 100h;
  uint32_t rebuilds = 0;
  std::optional<Clock::time_point> ready;
  // Ticks every 250 ms for `d` with the consumed value from `c(ms since start)`.
  template <class F>
  A run(std::chrono::milliseconds d, F c, bool held = false) {
    auto end = t + d;
    A last = A::Wait;
    while (t < end) {
      t += 250ms;
      OutputWatchdog::Reading r{t, false, false, held, c(), ready, rebuilds};
      auto dec = wd.tick(r);
      last = dec.action;
      if (last == A::ResetBudget) rebuilds = 0;
      if (last == A::Rebuild || last == A::GiveUp || last == A::End) return last;
    }
    return last;
  }
};

TEST(OutputWatchdog, StallThresholds) {
  uint64_t v = 0;
  auto advancing = [&] { return std::optional<uint64_t>(v += 250); };
  auto still = [&] { return std::optional<uint64_t>(v); };
  {
    Script s;
    s.run(2s, advancing);
    EXPECT_EQ(s.run(1250ms, still), A::Wait);  // 1.25 s still: nothing
    EXPECT_EQ(s.run(250ms, still), A::Rebuild);  // 1.5 s
  }
  {
    Script s;
    s.run(2s, advancing);
    s.run(1s, still, true);  // paused
    EXPECT_EQ(s.run(4000ms, still), A::Wait);
    EXPECT_EQ(s.run(1250ms, still), A::Rebuild);
  }
  {
    Script s;
    s.rebuilds = 1;
    s.run(2s, advancing);
    EXPECT_EQ(s.run(1500ms, still), A::GiveUp);
  }
}

TEST(OutputWatchdog, HealthyOutputResetsTheBudgetOnce) {
  uint64_t v = 0;
  Script s;
  s.rebuilds = 1;
  int resets = 0;
  for (int i = 0; i < 100; ++i) {
    s.t += 250ms;
    auto d = s.wd.tick({s.t, false, false, false, v += 250, std::nullopt, s.rebuilds});
    if (d.action == A::ResetBudget) ++resets, s.rebuilds = 0;
  }
  EXPECT_EQ(resets, 1);
}

TEST(OutputWatchdog, NeverConsumedIsJudgedOnlyAfterReady) {
  auto zero = [] { return std::optional<uint64_t>(0); };
  Script s;
  EXPECT_EQ(s.run(30s, zero), A::Wait);
  s.ready = s.t;
  EXPECT_EQ(s.run(4750ms, zero), A::Wait);
  EXPECT_EQ(s.run(250ms, zero), A::Rebuild);
}

TEST(OutputWatchdog, StopsAndAudioEndStandDown) {
  OutputWatchdog wd;
  auto t = Clock::now();
  EXPECT_EQ(wd.tick({t, true, false, false, 5, std::nullopt, 0}).action, A::End);
  EXPECT_EQ(wd.tick({t, false, true, false, 5, std::nullopt, 0}).action, A::End);
  EXPECT_EQ(wd.tick({t, false, false, false, std::nullopt, std::nullopt, 0}).action, A::Wait);
}

// Until `done`; false after a generous bound (never the thing under test).
bool wait_until(const std::function<bool()>& done) {
  for (int i = 0; i < 12000 && !done(); ++i) std::this_thread::sleep_for(5ms);
  return done();
}

// Reports every period, and dropping the guard ends its thread at once
// whatever the period: with an hour's period, a drop that waited for it
// would never return.
TEST(WatchdogGuard, ReportsAndJoinsPromptly) {
  auto stats = std::make_shared<player::StatsState>();
  auto pos = std::make_shared<std::atomic<uint64_t>>(0);
  auto stop = std::make_shared<std::atomic<bool>>(false);
  {
    WatchdogGuard g(3, stats, pos, stop, 20ms);
    ASSERT_TRUE(g.running());
    EXPECT_TRUE(wait_until([&] { return g.reports() >= 3u; }));
  }
  {
    WatchdogGuard g(4, stats, pos, stop, std::chrono::hours(1));
    ASSERT_TRUE(g.running());
  }
}

// The span is measured by a guard that is not held: while it reports ten
// times the held one does not report at all; after the release it reports
// again, and a guard dropped while held still ends its thread.
TEST(WatchdogGuard, SleepsThroughTheHoldAndReportsAgainAfterTheRelease) {
  auto stats = std::make_shared<player::StatsState>();
  auto pos = std::make_shared<std::atomic<uint64_t>>(0);
  auto stop = std::make_shared<std::atomic<bool>>(false);
  auto hold = std::make_shared<player::HoldCell>();
  hold->set();
  WatchdogGuard running(6, stats, pos, stop, 20ms);
  {
    WatchdogGuard held(5, stats, pos, stop, 20ms, hold);
    ASSERT_TRUE(held.running());
    uint64_t from = running.reports();
    ASSERT_TRUE(wait_until([&] { return running.reports() >= from + 10; }));
    EXPECT_EQ(held.reports(), 0u) << "reports while held";
    hold->clear();
    EXPECT_TRUE(wait_until([&] { return held.reports() >= 2; })) << "no reports after the release";
    // Held between two reports: the next wake sees it and sleeps again.
    hold->set();
    const uint64_t at_hold = held.reports();
    from = running.reports();
    ASSERT_TRUE(wait_until([&] { return running.reports() >= from + 10; }));
    EXPECT_LE(held.reports(), at_hold + 1) << "reports while held again";
  }
  // The hold's release after the guard went finds nothing to wake.
  hold->clear();
}

}  // namespace
}  // namespace player::sync

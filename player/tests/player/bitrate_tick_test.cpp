// The bitrate tick's loop: once a period while playback runs, asleep on the
// hold while it is held, at once again at the release, and ended by the
// run-finished signal in either state.
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <thread>

#include <gtest/gtest.h>

#include "player/bitrate_tick.h"
#include "player/signals.h"
#include "rt/runtime.h"
#include "rt/timeout.h"

namespace player::player {
namespace {

using namespace std::chrono_literals;

constexpr auto kPeriod = 20ms;

// Until `done`; false after a generous bound (never the thing under test).
bool wait_until(const std::function<bool()>& done) {
  for (int i = 0; i < 12000 && !done(); ++i) std::this_thread::sleep_for(5ms);
  return done();
}

struct Loop {
  std::shared_ptr<StopSignal> finished = std::make_shared<StopSignal>();
  std::shared_ptr<HoldCell> hold = std::make_shared<HoldCell>();
  std::shared_ptr<std::atomic<int>> ticks = std::make_shared<std::atomic<int>>(0);
  rt::JoinHandle<void> task;

  void start(rt::Runtime& rt) {
    task = rt.spawn(bitrate_tick_loop([t = ticks] { ++*t; }, finished, hold, kPeriod));
  }
  int count() const { return ticks->load(); }
  bool ends(rt::Runtime& rt) {
    finished->signal();
    auto joined = rt.block_on(rt::timeout(60s, task.join()));
    return joined.has_value() && joined->ok();
  }
};

// A paused span is measured by a second loop that is not held: while it
// ticks ten times the held one ticks only the once that saw the hold.
TEST(BitrateTickLoop, AHeldPlaybackSleepsOnTheHoldAndTicksAtTheRelease) {
  rt::Runtime rt(4, 1);
  for (const bool release : {true, false}) {
    SCOPED_TRACE(release ? "released, then held again" : "finished while held");
    Loop held, running;
    held.hold->set();
    held.start(rt);
    running.start(rt);
    ASSERT_TRUE(wait_until([&] { return held.count() >= 1; })) << "no first tick";
    int from = running.count();
    ASSERT_TRUE(wait_until([&] { return running.count() >= from + 10; }));
    EXPECT_EQ(held.count(), 1) << "ticks while held";
    if (release) {
      held.hold->clear();
      EXPECT_TRUE(wait_until([&] { return held.count() >= 2; })) << "no tick at the release";
      EXPECT_TRUE(wait_until([&] { return held.count() >= 5; })) << "the ticks do not go on after the release";
      // Held between two ticks: the next one sees it and the loop sleeps again.
      held.hold->set();
      const int at_hold = held.count();
      from = running.count();
      ASSERT_TRUE(wait_until([&] { return running.count() >= from + 10; }));
      EXPECT_LE(held.count(), at_hold + 1) << "ticks while held again";
    }
    EXPECT_TRUE(held.ends(rt)) << "the run-finished signal did not end a loop";
    EXPECT_TRUE(running.ends(rt));
  }
}

}  // namespace
}  // namespace player::player

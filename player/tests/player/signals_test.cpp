// Stop signal and playback hold: no wake is lost between test and wait.
#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <stdexcept>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "player/signals.h"
#include "player/stop_ticker.h"
#include "rt/runtime.h"
#include "rt/sleep.h"
#include "rt/timeout.h"

namespace player::player {
namespace {

using namespace std::chrono_literals;

// These tests drive a stop signal, a hold cell and a ticker that sleeps or races an operation
// against the signal, with plain threads raising or clearing while runtime tasks wait. The signal
// latches: once raised it stays up, so later waits end at once, while the hold cell can be set and
// cleared repeatedly. Each case bounds its waits with a timeout or with sleeps of an hour, so a
// lost wake shows up as a failure or a hang rather than as a late pass. State is shared through
// shared_ptr, because tasks and threads each hold their own reference.
TEST(StopSignal, SetBeforeWaitReturnsAtOnceAndStaysSet) {
  rt::Runtime rt(2, 1);
  auto s = std::make_shared<StopSignal>();
  EXPECT_FALSE(s->is_set());
  s->signal();
  s->signal();
  EXPECT_TRUE(s->is_set());
  EXPECT_TRUE(rt.block_on(rt::timeout(1s, s->wait())));
  EXPECT_TRUE(rt.block_on(rt::timeout(1s, s->wait())));
}

TEST(StopSignal, WaitTimesOutWhileUnset) {
  rt::Runtime rt(2, 1);
  auto s = std::make_shared<StopSignal>();
  EXPECT_FALSE(rt.block_on(rt::timeout(20ms, s->wait())));
}

// Waiters test the flag and then wait while another thread raises it just
// as they start, so the raise lands between test and wait in many rounds;
// every waiter must still end well within its limit.
TEST(StopSignal, RaceBetweenTestAndWaitNeverLosesTheStop) {
  rt::Runtime rt(4, 1);
  constexpr int kWaiters = 6;
  for (int round = 0; round < 3000; ++round) {
    auto s = std::make_shared<StopSignal>();
    auto started = std::make_shared<std::atomic<int>>(0);
    std::vector<rt::JoinHandle<bool>> waiters;
    for (int i = 0; i < kWaiters; ++i) {
      // The lambda captures nothing and takes its state as parameters: parameters are copied into
      // the coroutine frame, whereas captures would stay in the closure, a temporary that dies at
      // the end of this statement while the task still runs.
      waiters.push_back(rt.spawn([](std::shared_ptr<StopSignal> s, std::shared_ptr<std::atomic<int>> started)
                                     -> rt::Task<bool> {
        // Counting in comes before the flag test, so the raiser is released while the last waiter
        // is still on its way to test and wait.
        started->fetch_add(1);
        if (s->is_set()) co_return true;
        // A lost wake gives false after 2 s, which leaves woken below kWaiters.
        bool done = co_await rt::timeout(2s, s->wait());
        co_return done;
      }(s, started)));
    }
    std::thread raiser([s, started] {
      // Spins instead of sleeping, so that the raise follows the sixth count as closely as
      // possible.
      while (started->load() < kWaiters) {
      }
      s->signal();
    });
    int woken = 0;
    for (auto& w : waiters) woken += rt.block_on(w.join()).value() ? 1 : 0;
    // Joined before the assertion, since a failing ASSERT returns from the test and destroying a
    // joinable std::thread terminates the process.
    raiser.join();
    ASSERT_EQ(woken, kWaiters) << "round " << round;
  }
}

TEST(HoldCell, ClearWakesEveryWaiterAndNoResumeIsLost) {
  rt::Runtime rt(4, 1);
  auto h = std::make_shared<HoldCell>();
  EXPECT_TRUE(rt.block_on(rt::timeout(1s, h->wait_clear())));  // nothing held
  for (int round = 0; round < 1000; ++round) {
    // Set before the waiters are spawned, so they start either held or just cleared; the resumer
    // may clear before, between or after their tests, and both must finish in each case.
    h->set();
    ASSERT_TRUE(h->is_held());
    auto w1 = rt.spawn(rt::timeout(5s, h->wait_clear()));
    auto w2 = rt.spawn(rt::timeout(5s, h->wait_clear()));
    std::thread resumer([h] { h->clear(); });
    ASSERT_TRUE(rt.block_on(w1.join()).value()) << round;
    ASSERT_TRUE(rt.block_on(w2.join()).value()) << round;
    // The join keeps this round's clear from landing after the next round's set.
    resumer.join();
  }
}

TEST(HoldCell, ASetAgainBeforeTheWaiterRunsKeepsItWaiting) {
  rt::Runtime rt(2, 1);
  auto h = std::make_shared<HoldCell>();
  // The cell ends up held, and the clear in the middle leaves no credit behind: a wait that starts
  // now goes by the present state and must run into its 30 ms limit.
  h->set();
  h->clear();
  h->set();
  EXPECT_FALSE(rt.block_on(rt::timeout(30ms, h->wait_clear())));
}

// A plain thread's wake: run after every clear while its handle lives, and
// never once the handle is gone.
TEST(HoldCell, OnClearWakesWhileItsHandleLives) {
  HoldCell h;
  // Plain ints read straight after clear(), so the test also relies on the callbacks having run by
  // the time clear() returns.
  int woken = 0, other = 0;
  auto handle = h.on_clear([&] { ++woken; });
  {
    // This handle dies with the inner scope, so other counts the one clear inside it and stays at
    // 1.
    auto gone = h.on_clear([&] { ++other; });
    h.set();
    h.clear();
  }
  EXPECT_EQ(woken, 1);
  EXPECT_EQ(other, 1);
  // One set and two clears take woken from 1 to 3.
  h.set();
  h.clear();
  h.clear();  // a clear while nothing is held still wakes
  EXPECT_EQ(woken, 3);
  EXPECT_EQ(other, 1) << "woken after its handle went";
  handle.reset();
  h.set();
  h.clear();
  EXPECT_EQ(woken, 3);
}

// A task that ticks until its stop signal: how many ticks it saw and
// whether its last sleep ended by the signal.
struct Ticks {
  int ticks = 0;
  // Set only after the loop has ended, so a task that was aborted or threw never reports it.
  bool stopped = false;
};

// Sleeps in a loop and counts the sleeps that ran their full time. With raise_after 5 the task
// raises its own signal once ticks reaches 5, and the next sleep gives false, so it returns 5. The
// default of -1 never matches, because ticks starts at 0 and only grows.
rt::Task<Ticks> tick_until_stopped(std::shared_ptr<StopSignal> stop, std::chrono::milliseconds each,
                                   int raise_after = -1) {
  StopTicker ticker(stop);
  Ticks out;
  for (;;) {
    if (out.ticks == raise_after) stop->signal();
    auto slept = ticker.sleep(each);
    // The sleep yields true when the time ran out and false when the signal ended it; an
    // interrupted sleep is not counted as a tick.
    if (!co_await std::move(slept)) break;
    ++out.ticks;
  }
  out.stopped = true;
  co_return out;
}

TEST(StopTicker, TicksUntilTheSignalWhereverItLands) {
  rt::Runtime rt(4, 1);
  {
    SCOPED_TRACE("raised before the first sleep");
    auto s = std::make_shared<StopSignal>();
    s->signal();
    const auto got = rt.block_on(tick_until_stopped(s, std::chrono::hours(1)));
    EXPECT_EQ(got.ticks, 0);
  }
  {
    SCOPED_TRACE("raised by the task between two ticks");
    auto s = std::make_shared<StopSignal>();
    const auto got = rt.block_on(tick_until_stopped(s, 1ms, 5));
    EXPECT_EQ(got.ticks, 5);
  }
  {
    SCOPED_TRACE("raised from outside during an hour-long sleep");
    auto s = std::make_shared<StopSignal>();
    auto task = rt.spawn(tick_until_stopped(s, std::chrono::hours(1)));
    // Gives the task time to get into its sleep; should it be slower, it finds the signal already
    // up and still reports 0 ticks.
    std::this_thread::sleep_for(20ms);
    s->signal();
    // The limit is far below the hour, so the sleep's own end can't pass for a wake. An empty
    // result means the limit ran out; a filled one still has to be checked for a cancelled or
    // failed task.
    auto got = rt.block_on(rt::timeout(60s, task.join()));
    ASSERT_TRUE(got.has_value()) << "the signal did not end the sleep";
    ASSERT_TRUE(got->ok());
    EXPECT_EQ(got->value().ticks, 0);
  }
}

// The signal lands anywhere in a tick (before, during or after the waiter
// is set up) from another thread; every task must still end, and under
// ThreadSanitizer the timer is never touched off the task's strand.
TEST(StopTicker, ARaiseFromAnotherThreadIsNeverLost) {
  rt::Runtime rt(4, 1);
  for (int round = 0; round < 1000; ++round) {
    auto s = std::make_shared<StopSignal>();
    // Odd rounds tick every millisecond, so the raise can meet a timer that is just expiring; in
    // even rounds only the signal can end the sleep. The tick count is left unchecked because it
    // depends on timing.
    auto task = rt.spawn(tick_until_stopped(s, round % 2 ? std::chrono::milliseconds(1) : std::chrono::hours(1)));
    std::thread raiser([s] { s->signal(); });
    auto got = rt.block_on(rt::timeout(60s, task.join()));
    raiser.join();
    ASSERT_TRUE(got.has_value() && got->ok()) << "round " << round;
    ASSERT_TRUE(got->value().stopped);
  }
}

TEST(StopTicker, AbortingTheTaskEndsItsSleepAndALaterSignalFindsNothing) {
  rt::Runtime rt(2, 1);
  auto s = std::make_shared<StopSignal>();
  auto task = rt.spawn(tick_until_stopped(s, std::chrono::hours(1)));
  std::this_thread::sleep_for(20ms);
  task.abort();
  auto got = rt.block_on(rt::timeout(60s, task.join()));
  ASSERT_TRUE(got.has_value());
  ASSERT_FALSE(got->ok());
  EXPECT_EQ(got->error().kind, rt::JoinError::Kind::Cancelled);
  // The ticker and its timer are gone; raising now must touch neither.
  s->signal();
  // Keeps the runtime alive a little longer, so that anything the signal wrongly set off would run
  // inside the test.
  std::this_thread::sleep_for(20ms);
}

rt::Task<int> value_after(std::chrono::milliseconds d, int v) {
  co_await rt::sleep(d);
  co_return v;
}

// The co_return is never reached, but it makes this function a coroutine: the exception is kept in
// the task and comes out when it is awaited, not at the call.
rt::Task<int> throws_at_once() {
  throw std::runtime_error("bad op");
  co_return 0;
}

TEST(StopTicker, WithinGivesTheValueTheDeadlineOrTheSignal) {
  rt::Runtime rt(4, 1);
  auto s = std::make_shared<StopSignal>();
  // An empty value can mean the deadline or the signal; stopped tells the two apart.
  struct Out {
    std::optional<int> value;
    bool stopped = false;
  };
  auto race = [](std::shared_ptr<StopSignal> s, std::chrono::milliseconds op_takes,
                 std::chrono::milliseconds limit) -> rt::Task<Out> {
    StopTicker ticker(s);
    auto op = value_after(op_takes, 7);
    auto raced = ticker.within(limit, std::move(op));
    Out out;
    out.value = co_await std::move(raced);
    out.stopped = ticker.stopped();
    co_return out;
  };
  {
    SCOPED_TRACE("the operation first");
    const Out got = rt.block_on(race(s, 1ms, std::chrono::hours(1)));
    EXPECT_EQ(got.value, std::optional<int>(7));
  }
  {
    SCOPED_TRACE("the deadline first");
    const Out got = rt.block_on(race(s, std::chrono::hours(1), 5ms));
    EXPECT_FALSE(got.value.has_value());
    EXPECT_FALSE(got.stopped);
  }
  {
    SCOPED_TRACE("the signal first, raised from outside");
    // With an hour on both sides only the signal can end this race. It comes last because the
    // signal is shared by the three cases and can't be lowered again.
    auto task = rt.spawn(race(s, std::chrono::hours(1), std::chrono::hours(1)));
    std::this_thread::sleep_for(20ms);
    s->signal();
    auto got = rt.block_on(rt::timeout(60s, task.join()));
    ASSERT_TRUE(got.has_value()) << "the signal did not end the race";
    ASSERT_TRUE(got->ok());
    EXPECT_FALSE(got->value().value.has_value());
    EXPECT_TRUE(got->value().stopped);
  }
}

TEST(StopTicker, WithinRethrowsAndTellsAVoidOperationApart) {
  rt::Runtime rt(2, 1);
  auto s = std::make_shared<StopSignal>();
  auto throwing = [](std::shared_ptr<StopSignal> s) -> rt::Task<bool> {
    StopTicker ticker(s);
    auto raced = ticker.within(std::chrono::hours(1), throws_at_once());
    // Only the await sits inside the try, so the test passes only if the exception travels through
    // within() to the awaiting task.
    try {
      (void)co_await std::move(raced);
    } catch (const std::runtime_error&) {
      co_return true;
    }
    co_return false;
  };
  EXPECT_TRUE(rt.block_on(throwing(s)));
  // For an operation without a value, within() gives a bool: true if the operation finished, false
  // if the deadline or the signal came first.
  auto void_race = [](std::shared_ptr<StopSignal> s, std::chrono::milliseconds op_takes,
                      std::chrono::milliseconds limit) -> rt::Task<bool> {
    StopTicker ticker(s);
    auto raced = ticker.within(limit, rt::sleep(op_takes));
    const bool done = co_await std::move(raced);
    co_return done;
  };
  EXPECT_TRUE(rt.block_on(void_race(s, 1ms, std::chrono::hours(1))));
  EXPECT_FALSE(rt.block_on(void_race(s, std::chrono::hours(1), 5ms)));
  s->signal();
  // The signal is already up, so even an operation of 1 ms loses to it.
  EXPECT_FALSE(rt.block_on(void_race(s, 1ms, std::chrono::hours(1))));
}

}  // namespace
}  // namespace player::player

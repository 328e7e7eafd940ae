/*
 * Checks three ways of passing news between tasks: Notify, which wakes waiters or keeps a single
 * permit; OnceCell, which lets one caller fill a value while the others wait; and Watch, which
 * keeps the newest value with a version number. The tests spawn waiters, make sure they are
 * suspended or give them time to be, then trigger the event and join. Much of the work is in the
 * unhappy paths, where a waiter times out or a filler fails, throws or is cancelled, and the wake
 * or the right to fill must pass on.
 */
#include <atomic>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "rt/notify.h"
#include "rt/once_cell.h"
#include "rt/sleep.h"
#include "rt/timeout.h"
#include "rt/watch.h"
#include "rt_test_util.h"

namespace player::rt {
namespace {

using namespace std::chrono_literals;
using test::eventually;
using test::RtTest;

// Since notified() carries no value, timeout gives a plain bool: true for a wake, false when the
// deadline passed first.
Task<bool> wait_briefly(Notify& n, std::chrono::microseconds d) { co_return co_await timeout(d, n.notified()); }

TEST_F(RtTest, NotifyStoresOnePermitHoweverManyWakes) {
  Notify n;
  n.notify_one();
  n.notify_one();
  n.notify_one();
  // Three wakes with nobody waiting leave one permit. This wait takes it, so the next one has to
  // time out.
  EXPECT_TRUE(rt.block_on(wait_briefly(n, 50ms)));
  EXPECT_FALSE(rt.block_on(wait_briefly(n, 20ms)));
}

TEST_F(RtTest, NotifyWaitersWakesCurrentWaitersAndStoresNothing) {
  Notify n;
  n.notify_waiters();
  EXPECT_FALSE(rt.block_on(wait_briefly(n, 20ms)));

  std::atomic<int> woken{0};
  std::atomic<int> started{0};
  std::vector<JoinHandle<void>> tasks;
  for (int i = 0; i < 5; ++i) {
    tasks.push_back(rt.spawn([](Notify& n, std::atomic<int>& started, std::atomic<int>& woken) -> Task<void> {
      ++started;
      co_await n.notified();
      ++woken;
    }(n, started, woken)));
  }
  // Polls the queue rather than started, because a task raises started before it is suspended, and
  // notify_waiters would miss it in between.
  ASSERT_TRUE(eventually([&] { return n.waiters() == 5; }));
  n.notify_waiters();
  for (auto& t : tasks) EXPECT_TRUE(rt.block_on(t.join()).ok());
  EXPECT_EQ(woken, 5);
  EXPECT_FALSE(rt.block_on(wait_briefly(n, 20ms)));
}

TEST_F(RtTest, NotifyOneWakesOldestWaiterOnly) {
  Notify n;
  std::atomic<int> woken{0};
  auto a = rt.spawn([](Notify& n, std::atomic<int>& w) -> Task<void> {
    co_await n.notified();
    ++w;
  }(n, woken));
  // The first task must be queued before the second is spawned, or it would be open which of them
  // is the oldest.
  ASSERT_TRUE(eventually([&] { return n.waiters() == 1; }));
  auto b = rt.spawn([](Notify& n, std::atomic<int>& w) -> Task<void> {
    co_await n.notified();
    // Adding 10 instead of 1 makes the sum tell who woke: 1 is the first task alone, 10 the second
    // alone, 11 both.
    w += 10;
  }(n, woken));
  ASSERT_TRUE(eventually([&] { return n.waiters() == 2; }));
  n.notify_one();
  EXPECT_TRUE(rt.block_on(a.join()).ok());
  EXPECT_EQ(woken, 1);
  EXPECT_FALSE(b.is_finished());
  n.notify_one();
  EXPECT_TRUE(rt.block_on(b.join()).ok());
  EXPECT_EQ(woken, 11);
}

// A wake that lands while the waiter's deadline fires is never lost: either
// the wait succeeds or the wake goes back into the permit.
TEST_F(RtTest, NotifyWakeIsNotLostToTimeoutRaces) {
  std::minstd_rand rng(7);
  for (int iter = 0; iter < 300; ++iter) {
    Notify n;
    // A delay of 0 to 79 microseconds moves the wake across different points of the consumer's
    // wait and timeout cycle.
    auto delay = std::chrono::microseconds(rng() % 80);
    auto consumer = rt.spawn([](Notify& n) -> Task<int> {
      for (int tries = 0; tries < 20000; ++tries) {
        // Deadlines cycle through 0, 5, up to 30 microseconds, so many waits expire around the
        // wake. A wake that is put back as a permit is picked up by a later try; running out of
        // tries returns -1 and means it was lost.
        if (co_await timeout(std::chrono::microseconds(tries % 7 * 5), n.notified())) co_return tries;
      }
      co_return -1;
    }(n));
    std::this_thread::sleep_for(delay);
    n.notify_one();
    auto r = rt.block_on(consumer.join());
    ASSERT_TRUE(r.ok());
    ASSERT_GE(*r, 0) << "wake lost in iteration " << iter;
    // Exactly one wake was delivered: nothing is left over.
    ASSERT_FALSE(rt.block_on(wait_briefly(n, 2ms)));
  }
}

// The string is taken by value so that it lives in the coroutine frame across the sleep. The
// counter goes up when a fill starts, so it also counts fills that are never finished.
Task<std::string> slow_fill(std::atomic<int>& calls, std::string v) {
  ++calls;
  co_await sleep(10ms);
  co_return v;
}

TEST_F(RtTest, OnceCellRunsOneFillerForManyCallers) {
  OnceCell<std::string> cell;
  std::atomic<int> calls{0};
  std::vector<JoinHandle<std::string>> tasks;
  for (int i = 0; i < 10; ++i) {
    tasks.push_back(rt.spawn([](OnceCell<std::string>& c, std::atomic<int>& calls, int i) -> Task<std::string> {
      // The returned reference points into the cell, and co_return copies the value out for the
      // join.
      const std::string& v = co_await c.get_or_init([&calls, i] { return slow_fill(calls, "v" + std::to_string(i)); });
      co_return v;
    }(cell, calls, i)));
  }
  std::string first;
  for (auto& t : tasks) {
    auto r = rt.block_on(t.join());
    ASSERT_TRUE(r.ok());
    // Which task fills the cell is left open, so the results are compared with each other and not
    // with a fixed string.
    if (first.empty()) first = *r;
    EXPECT_EQ(*r, first);
  }
  EXPECT_EQ(calls, 1);
  ASSERT_NE(cell.get(), nullptr);
  EXPECT_EQ(*cell.get(), first);
  // Setting a filled cell is refused and leaves the value as it was.
  EXPECT_FALSE(cell.set("other"));
  EXPECT_EQ(*cell.get(), first);
}

TEST_F(RtTest, OnceCellFailedFillPassesTheRightOn) {
  OnceCell<int> cell;
  std::atomic<int> calls{0};
  auto fail = [&calls]() -> Task<Result<int>> {
    // The outer lambda only starts the inner coroutine and hands it the counter as a parameter, so
    // the coroutine does not depend on the lambda's captures staying alive.
    return [](std::atomic<int>& calls) -> Task<Result<int>> {
      ++calls;
      // Keeps the fill running long enough for the second caller to arrive and wait on it.
      co_await sleep(20ms);
      co_return Err(Error("backend down"));
    }(calls);
  };
  auto succeed = [&calls]() -> Task<Result<int>> {
    return [](std::atomic<int>& calls) -> Task<Result<int>> {
      ++calls;
      co_return 42;
    }(calls);
  };
  auto first = rt.spawn([](OnceCell<int>& c, decltype(fail) f) -> Task<std::string> {
    auto r = co_await c.get_or_try_init(f);
    co_return r.ok() ? std::to_string(r->get()) : r.error().what();
  }(cell, fail));
  // calls reaches 1 inside the first fill, so the second caller cannot become the filler before
  // it.
  ASSERT_TRUE(eventually([&] { return calls == 1; }));
  auto second = rt.spawn([](OnceCell<int>& c, decltype(succeed) f) -> Task<std::string> {
    auto r = co_await c.get_or_try_init(f);
    co_return r.ok() ? std::to_string(r->get()) : r.error().what();
  }(cell, succeed));
  EXPECT_EQ(*rt.block_on(first.join()), "backend down");
  EXPECT_EQ(*rt.block_on(second.join()), "42");
  // One failed and one successful fill: the error goes to the first caller only and is not stored
  // in the cell.
  EXPECT_EQ(calls, 2);
}

TEST_F(RtTest, OnceCellCancelledOrThrowingFillerHandsOver) {
  OnceCell<int> cell;
  std::atomic<bool> dropped{false};
  auto hang = [&dropped]() -> Task<int> {
    return [](std::atomic<bool>& d) -> Task<int> {
      test::DropFlag f(&d);
      // Never finishes within the test, so the cell is freed only when the 150 ms timeout drops
      // this filler.
      co_await sleep(1h);
      co_return 1;
    }(dropped);
  };
  auto stuck = rt.spawn([](OnceCell<int>& c, decltype(hang) f) -> Task<bool> {
    auto r = co_await timeout(150ms, c.get_or_init(f));
    co_return r.has_value();
  }(cell, hang));
  // Lets the stuck task become the filler first. The thrower then queues at about 20 ms and the
  // patient task at about 40 ms, both well before the timeout at 150 ms.
  std::this_thread::sleep_for(20ms);
  auto boom = [] () -> Task<int> {
    return []() -> Task<int> {
      throw std::runtime_error("filler broke");
      // Not reached, but co_return makes the lambda a coroutine, so the exception comes out when
      // the task is awaited and not when the filler is called.
      co_return 0;
    }();
  };
  auto thrower = rt.spawn([](OnceCell<int>& c, decltype(boom) f) -> Task<int> {
    co_return (co_await c.get_or_init(f)).get();
  }(cell, boom), "");
  std::this_thread::sleep_for(20ms);  // queue the thrower ahead of the patient one
  auto patient = rt.spawn([](OnceCell<int>& c) -> Task<int> {
    co_return (co_await c.get_or_init([]() -> Task<int> { return []() -> Task<int> { co_return 7; }(); })).get();
  }(cell));
  auto s = rt.block_on(stuck.join());
  ASSERT_TRUE(s.ok());
  EXPECT_FALSE(*s);
  EXPECT_TRUE(dropped);
  // The thrower gets the right to fill once the stuck one is dropped. Its exception reaches its
  // own join as a panic, and the right moves on to the patient task.
  auto t = rt.block_on(thrower.join());
  ASSERT_FALSE(t.ok());
  EXPECT_TRUE(t.error().is_panic());
  EXPECT_EQ(t.error().message, "filler broke");
  auto p = rt.block_on(patient.join());
  ASSERT_TRUE(p.ok());
  EXPECT_EQ(*p, 7);
  // Neither the cancelled nor the throwing fill left anything behind; the cell holds the third
  // filler's value.
  EXPECT_EQ(*cell.get(), 7);
}

TEST_F(RtTest, WatchVersionsAndLatestValue) {
  Watch<int> w(5);
  EXPECT_EQ(w.version(), 0u);
  EXPECT_EQ(w.get(), 5);
  // changed(0) waits for a version newer than 0, so the initial value alone does not wake it.
  auto waiter = rt.spawn([](Watch<int>& w) -> Task<int> { co_return co_await w.changed(0); }(w));
  std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(waiter.is_finished());
  w.set(6);
  EXPECT_EQ(*rt.block_on(waiter.join()), 6);
  w.set(7);
  w.set(8);
  // The version starts at 0 and grows by one with each set: 6, 7 and 8 make 3.
  EXPECT_EQ(w.version(), 3u);
  // Behind by two versions: only the newest value is seen, at once.
  EXPECT_EQ(rt.block_on(w.changed(1)), 8);
  // Value and version come as one pair, here 8 and 3. Waiting from that version must time out
  // because nothing newer is set.
  auto [v, ver] = w.snapshot();
  EXPECT_EQ(v, 8);
  EXPECT_FALSE(rt.block_on([](Watch<int>& w, std::uint64_t ver) -> Task<bool> {
    auto r = co_await timeout(20ms, w.changed(ver));
    co_return r.has_value();
  }(w, ver)));
}

}  // namespace
}  // namespace player::rt

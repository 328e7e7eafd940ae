/*
 * Checks the async mutex and semaphore for first-come order, exclusion and clean removal of
 * waiters that time out or are aborted. Tasks run on the fixture's worker threads and report
 * through atomics or a guarded vector, while the test thread polls the queue length to fix the
 * order in which they arrive. Guards and permits are given back by their destructors, so a test
 * joins its tasks before it reads the final counts. The race tests use fixed seeds, but thread
 * timing still varies between runs.
 */
#include <atomic>
#include <random>
#include <vector>

#include "rt/mutex.h"
#include "rt/semaphore.h"
#include "rt/sleep.h"
#include "rt/timeout.h"
#include "rt_test_util.h"

namespace player::rt {
namespace {

using namespace std::chrono_literals;
using test::eventually;
using test::RtTest;

TEST_F(RtTest, MutexServesWaitersInArrivalOrder) {
  AsyncMutex m;
  std::vector<int> order;
  auto held = m.try_lock();
  ASSERT_TRUE(held);
  EXPECT_FALSE(m.try_lock());
  std::vector<JoinHandle<void>> tasks;
  for (int i = 0; i < 16; ++i) {
    tasks.push_back(rt.spawn([](AsyncMutex& m, std::vector<int>& order, int i) -> Task<void> {
      auto g = co_await m.lock();
      order.push_back(i);
      co_await sleep(100us);
    }(m, order, i)));
    // Each task must be queued before the next is spawned. Otherwise the workers could reach
    // lock() in a different order and the expected sequence would mean nothing.
    ASSERT_TRUE(eventually([&] { return m.waiters() == static_cast<std::size_t>(i + 1); }));
  }
  // Queued waiters keep try_lock out even while the holder lets go.
  held.reset();
  // The released lock belongs to the queue, so a newcomer cannot take it ahead of the sixteen
  // waiters.
  EXPECT_FALSE(m.try_lock());
  for (auto& t : tasks) EXPECT_TRUE(rt.block_on(t.join()).ok());
  std::vector<int> want(16);
  for (int i = 0; i < 16; ++i) want[i] = i;
  EXPECT_EQ(order, want);
  EXPECT_FALSE(m.is_locked());
}

TEST_F(RtTest, AsyncLockedGivesExclusiveAccessAcrossAwaits) {
  AsyncLocked<int> counter(0);
  std::vector<JoinHandle<void>> tasks;
  for (int i = 0; i < 8; ++i) {
    tasks.push_back(rt.spawn([](AsyncLocked<int>& c) -> Task<void> {
      for (int k = 0; k < 50; ++k) {
        auto ref = co_await c.lock();
        // Reading, suspending and then writing back widens the window for a lost update: two tasks
        // that both read 7 would both store 8. Eight tasks of 50 rounds must reach exactly 400.
        int seen = *ref;
        co_await sleep(0us);  // a plain int would lose updates here without the lock
        *ref = seen + 1;
      }
    }(counter)));
  }
  for (auto& t : tasks) EXPECT_TRUE(rt.block_on(t.join()).ok());
  EXPECT_EQ(*counter.try_lock().value(), 400);
}

TEST_F(RtTest, SemaphoreFifoAndLargeAcquireIsNotStarved) {
  AsyncSemaphore sem(3);
  std::atomic<bool> stop{false};
  std::atomic<int> small_rounds{0};
  std::vector<JoinHandle<void>> churn;
  for (int i = 0; i < 3; ++i) {
    churn.push_back(rt.spawn([](AsyncSemaphore& s, std::atomic<bool>& stop, std::atomic<int>& n) -> Task<void> {
      while (!stop) {
        auto p = co_await s.acquire(1);
        ++n;
        co_await sleep(50us);
      }
    }(sem, stop, small_rounds)));
  }
  // Makes sure the small acquirers are really cycling before the large request joins the queue.
  ASSERT_TRUE(eventually([&] { return small_rounds > 20; }));
  // With three small holders always overlapping, an unfair semaphore would
  // never gather three permits for this one.
  bool got = rt.block_on([](AsyncSemaphore& s) -> Task<bool> {
    // Once this request is queued, later requests for one permit line up behind it, so the permits
    // handed back add up to three. The deadline turns starvation into a failed check instead of a
    // hang.
    auto p = co_await timeout(5s, s.acquire(3));
    co_return p.has_value() && p->count() == 3;
  }(sem));
  EXPECT_TRUE(got);
  // The loops end only on this flag, so it must be set before the joins.
  stop = true;
  for (auto& t : churn) EXPECT_TRUE(rt.block_on(t.join()).ok());
  EXPECT_EQ(sem.available(), 3u);
}

TEST_F(RtTest, SemaphoreGrantsInOrderAndHeadBlocksSmallerOnes) {
  AsyncSemaphore sem(2);
  auto all = sem.try_acquire(2);
  ASSERT_TRUE(all);
  std::vector<int> order;
  std::mutex om;
  auto waiter = [](AsyncSemaphore& s, std::vector<int>& order, std::mutex& om, int id,
                   std::size_t n) -> Task<void> {
    auto p = co_await s.acquire(n);
    // Destructors run in reverse order, so the permits are returned after the id is recorded. The
    // big task holds both permits until then, which makes the order 0, 1 certain.
    std::lock_guard lock(om);
    order.push_back(id);
  };
  auto big = rt.spawn(waiter(sem, order, om, 0, 2));
  ASSERT_TRUE(eventually([&] { return sem.waiting() == 1; }));
  auto small = rt.spawn(waiter(sem, order, om, 1, 1));
  ASSERT_TRUE(eventually([&] { return sem.waiting() == 2; }));
  // One permit back: the small one behind the big head must keep waiting.
  all->forget();
  sem.add_permits(1);
  // A negative check: the queue must stay at two for the whole 30 ms.
  EXPECT_FALSE(eventually([&] { return sem.waiting() < 2; }, 30ms));
  // One permit is free, yet it is refused because waiters are queued ahead.
  EXPECT_FALSE(sem.try_acquire(1));
  sem.add_permits(1);
  EXPECT_TRUE(rt.block_on(big.join()).ok());
  EXPECT_TRUE(rt.block_on(small.join()).ok());
  EXPECT_EQ(order, (std::vector<int>{0, 1}));
  // The two added permits replace the two forgotten ones.
  EXPECT_EQ(sem.available(), 2u);
}

TEST_F(RtTest, SemaphoreCancelledHeadLetsOthersThrough) {
  AsyncSemaphore sem(1);
  auto held = sem.try_acquire(1);
  // The semaphore holds one permit in all, so a request for two can only end by its timeout.
  auto big = rt.spawn([](AsyncSemaphore& s) -> Task<bool> {
    auto p = co_await timeout(30ms, s.acquire(2));
    co_return p.has_value();
  }(sem));
  ASSERT_TRUE(eventually([&] { return sem.waiting() == 1; }));
  auto small = rt.spawn([](AsyncSemaphore& s) -> Task<bool> {
    auto p = co_await timeout(5s, s.acquire(1));
    co_return p.has_value();
  }(sem));
  ASSERT_TRUE(eventually([&] { return sem.waiting() == 2; }));
  held.reset();  // 1 free, head wants 2: nobody yet
  auto b = rt.block_on(big.join());
  ASSERT_TRUE(b.ok());
  EXPECT_FALSE(*b);
  // Nobody returns a permit after held.reset(), so the small request can succeed only because the
  // head's removal makes the semaphore look at the queue again.
  auto s = rt.block_on(small.join());
  ASSERT_TRUE(s.ok());
  EXPECT_TRUE(*s);
  EXPECT_EQ(sem.available(), 1u);
}

// Many tasks lock with tiny deadlines while others hold briefly: no two
// holders at once, and afterwards the lock is free with nobody queued.
TEST_F(RtTest, MutexCancellationRacesLoseNothing) {
  AsyncMutex m;
  std::atomic<int> inside{0};
  std::atomic<int> overlaps{0};
  std::atomic<int> entered{0};
  std::vector<JoinHandle<void>> tasks;
  for (int t = 0; t < 16; ++t) {
    tasks.push_back(rt.spawn([](AsyncMutex& m, std::atomic<int>& inside, std::atomic<int>& overlaps,
                                std::atomic<int>& entered, int seed) -> Task<void> {
      std::minstd_rand rng(seed);
      for (int i = 0; i < 300; ++i) {
        auto wait = std::chrono::microseconds(rng() % 60);
        // An empty result means the deadline won. A lock granted at that same moment must be
        // released again, or later rounds and the final try_lock would fail.
        auto g = co_await timeout(wait, m.lock());
        if (!g) continue;
        // fetch_add returns the previous value, so anything but zero means that another task is
        // inside.
        if (inside.fetch_add(1) != 0) ++overlaps;
        ++entered;
        if (rng() % 4 == 0) co_await sleep(std::chrono::microseconds(rng() % 30));
        // Must come before the end of the loop body, where the guard is destroyed; lowered later,
        // it would report overlaps that never happened.
        inside.fetch_sub(1);
      }
    }(m, inside, overlaps, entered, t + 1)));
  }
  for (auto& t : tasks) EXPECT_TRUE(rt.block_on(t.join()).ok());
  EXPECT_EQ(overlaps, 0);
  // Guards against a run in which all attempts time out and the overlap check proves nothing.
  EXPECT_GT(entered, 0);
  EXPECT_EQ(m.waiters(), 0u);
  EXPECT_TRUE(m.try_lock());
}

TEST_F(RtTest, SemaphoreCancellationRacesReturnEveryPermit) {
  AsyncSemaphore sem(4);
  std::atomic<int> held{0};
  std::atomic<int> over{0};
  std::vector<JoinHandle<void>> tasks;
  for (int t = 0; t < 16; ++t) {
    tasks.push_back(rt.spawn([](AsyncSemaphore& s, std::atomic<int>& held, std::atomic<int>& over,
                                int seed) -> Task<void> {
      std::minstd_rand rng(seed);
      for (int i = 0; i < 300; ++i) {
        int n = 1 + static_cast<int>(rng() % 3);
        auto p = co_await timeout(std::chrono::microseconds(rng() % 50), s.acquire(n));
        if (!p) continue;
        // The sum is the total after this task joins in: with 3 held, taking 2 more gives 5 and
        // counts as over the limit of 4.
        if (held.fetch_add(n) + n > 4) ++over;
        if (rng() % 3 == 0) co_await sleep(std::chrono::microseconds(rng() % 20));
        held.fetch_sub(n);
      }
    }(sem, held, over, t + 100)));
  }
  for (auto& t : tasks) EXPECT_TRUE(rt.block_on(t.join()).ok());
  EXPECT_EQ(over, 0);
  EXPECT_EQ(sem.waiting(), 0u);
  // One permit lost or returned twice in any cancelled acquire would show here as a count other
  // than 4.
  EXPECT_EQ(sem.available(), 4u);
}

TEST_F(RtTest, AbortWhileQueuedOnMutexLeavesTheQueue) {
  AsyncMutex m;
  auto held = m.try_lock();
  std::atomic<bool> dropped{false};
  auto task = rt.spawn([](AsyncMutex& m, std::atomic<bool>& dropped) -> Task<void> {
    // Sits in the coroutine frame, so it is set when the abort unwinds the suspended task.
    test::DropFlag f(&dropped);
    auto g = co_await m.lock();
  }(m, dropped));
  ASSERT_TRUE(eventually([&] { return m.waiters() == 1; }));
  task.abort();
  // Join reports only after the frame is gone, so the flag and the queue length can be read right
  // after it.
  auto r = rt.block_on(task.join());
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().is_cancelled());
  EXPECT_TRUE(dropped);
  EXPECT_EQ(m.waiters(), 0u);
  held.reset();
  EXPECT_TRUE(m.try_lock());
}

}  // namespace
}  // namespace player::rt

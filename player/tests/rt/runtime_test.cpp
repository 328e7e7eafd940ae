#include <pthread.h>
#include <sched.h>

#include <atomic>
#include <functional>
#include <future>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>

#include "rt/notify.h"
#include "rt/runtime.h"
#include "rt/sleep.h"
#include "rt/task_registry.h"
#include "rt/timeout.h"
#include "rt/ui_post.h"
#include "rt_test_util.h"
#include "support/log_capture.h"
#include "utils/log.h"

namespace player::rt {
namespace {

using namespace std::chrono_literals;
using test::eventually;
using test::RtTest;

Task<int> answer() {
  co_await sleep(1ms);
  co_return 42;
}

Task<int> hold_until_dropped(std::atomic<bool>& dropped) {
  test::DropFlag f(&dropped);
  co_await sleep(1h);
  co_return 1;
}

TEST_F(RtTest, TimeoutDropsTheLateOperation) {
  std::atomic<bool> dropped{false};
  auto r = rt.block_on(timeout(20ms, hold_until_dropped(dropped)));
  EXPECT_FALSE(r.has_value());
  EXPECT_TRUE(dropped);  // unwound before timeout returned
  EXPECT_EQ(rt.block_on(timeout(5s, answer())), 42);
  EXPECT_TRUE(rt.block_on(timeout(5s, sleep(1ms))));
  EXPECT_FALSE(rt.block_on(timeout(1ms, sleep(1h))));
}

TEST_F(RtTest, TimeoutRethrowsAnEarlyFailureAtOnce) {
  auto failing = []() -> Task<int> {
    co_await sleep(1ms);
    throw std::runtime_error("bad header");
  };
  auto start = std::chrono::steady_clock::now();
  EXPECT_THROW(rt.block_on(timeout(1h, failing())), std::runtime_error);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1h);
}

TEST_F(RtTest, JoinReportsValuePanicAndCancel) {
  testing::LogCapture logs(testing::LogCapture::up_to(log::Level::Info));

  auto ok = rt.spawn(answer());
  auto r = rt.block_on(ok.join());
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, 42);
  EXPECT_TRUE(ok.is_finished());

  auto bad = rt.spawn([]() -> Task<void> {
    co_await sleep(1ms);
    throw std::runtime_error("boom");
  }(), "player::net");
  auto b = rt.block_on(bad.join());
  ASSERT_FALSE(b.ok());
  EXPECT_TRUE(b.error().is_panic());
  EXPECT_EQ(b.error().message, "boom");

  std::atomic<bool> dropped{false};
  auto stuck = rt.spawn(hold_until_dropped(dropped));
  std::this_thread::sleep_for(5ms);
  EXPECT_FALSE(stuck.is_finished());
  stuck.abort();
  auto s = rt.block_on(stuck.join());
  ASSERT_FALSE(s.ok());
  EXPECT_TRUE(s.error().is_cancelled());
  EXPECT_TRUE(dropped);

  logs.stop();
  const auto lines = logs.lines();
  ASSERT_EQ(lines.size(), 1u);  // the panic only: a cancel is not one
  EXPECT_EQ(lines[0].target + " " + lines[0].message, "player::net panic: boom");
}

// The spawner holds a lock the new task takes. Had the task run on the
// spawner's stack it would deadlock; it notes that instead of locking.
struct LockedSpawn {
  std::mutex m;
  std::atomic<std::thread::id> holder{};
  std::atomic<bool> ran_inside{false};
  std::atomic<bool> took_lock{false};

  Task<void> task() {
    if (holder.load() == std::this_thread::get_id()) {
      ran_inside = true;
      co_return;
    }
    std::lock_guard lock(m);
    took_lock = true;
    co_return;
  }
  JoinHandle<void> spawn_locked(const boost::asio::any_io_executor& ex) {
    std::lock_guard lock(m);
    holder = std::this_thread::get_id();
    auto h = spawn(ex, task());
    holder = std::thread::id{};
    return h;
  }
};

TEST_F(RtTest, SpawnNeverRunsTheTaskOnTheCallersStack) {
  struct Case {
    const char* name;
    std::function<Task<void>(LockedSpawn&)> from;
  };
  const std::vector<Case> cases = {
      {"from a task on a runtime thread",
       [this](LockedSpawn& s) -> Task<void> {
         auto h = s.spawn_locked(rt.executor());
         auto joined = co_await h.join();
         EXPECT_TRUE(joined.ok());
       }},
      {"from a task, on its own strand",
       [](LockedSpawn& s) -> Task<void> {
         auto ex = co_await boost::asio::this_coro::executor;
         auto h = s.spawn_locked(ex);
         auto joined = co_await h.join();
         EXPECT_TRUE(joined.ok());
       }},
      {"from a task after it has waited",
       [this](LockedSpawn& s) -> Task<void> {
         co_await sleep(1ms);
         auto h = s.spawn_locked(rt.executor());
         auto joined = co_await h.join();
         EXPECT_TRUE(joined.ok());
       }},
  };
  for (const auto& c : cases) {
    LockedSpawn s;
    rt.block_on(c.from(s));
    EXPECT_FALSE(s.ran_inside) << c.name;
    EXPECT_TRUE(s.took_lock) << c.name;
  }
  LockedSpawn outside;  // from a thread that is not the runtime's
  auto h = outside.spawn_locked(rt.executor());
  EXPECT_TRUE(rt.block_on(h.join()).ok());
  EXPECT_FALSE(outside.ran_inside);
  EXPECT_TRUE(outside.took_lock);
}

// Cancelling a task that awaits two operations at once fails both; the
// first of those failures tells that it was a cancel, not a panic.
TEST_F(RtTest, AbortOfOperationsAwaitedTogetherIsACancel) {
  using namespace boost::asio::experimental::awaitable_operators;
  testing::LogCapture logs(testing::LogCapture::up_to(log::Level::Info));
  std::atomic<bool> waiting{false};
  auto either = rt.spawn([](std::atomic<bool>& waiting) -> Task<void> {
    waiting = true;
    co_await (sleep(1h) || sleep(1h));
  }(waiting), "party");
  auto both = rt.spawn([]() -> Task<void> { co_await (sleep(1h) && sleep(2h)); }(), "party");
  ASSERT_TRUE(eventually([&] { return waiting.load(); }));
  either.abort();
  both.abort();
  for (auto* h : {&either, &both}) {
    auto r = rt.block_on(h->join());
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(r.error().is_cancelled()) << r.error().message;
  }
  auto failing = rt.spawn([]() -> Task<void> {
    auto boom = []() -> Task<void> {
      co_await sleep(1ms);
      throw std::runtime_error("boom");
    };
    co_await (boom() || boom());
  }(), "party");
  auto r = rt.block_on(failing.join());
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().is_panic());  // not aborted: still a panic
  logs.stop();
  const auto lines = logs.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].target, "party");
}

TEST_F(RtTest, DroppedHandleDetachesAndAbortAfterFinishIsHarmless) {
  std::atomic<bool> ran{false};
  {
    auto h = rt.spawn([](std::atomic<bool>& ran) -> Task<void> {
      co_await sleep(10ms);
      ran = true;
    }(ran));
  }
  EXPECT_TRUE(eventually([&] { return ran.load(); }));
  auto h = rt.spawn(answer());
  EXPECT_EQ(*rt.block_on(h.join()), 42);
  h.abort();
  auto again = rt.block_on(h.join());
  ASSERT_FALSE(again.ok());  // the value was taken by the first join
}

TEST_F(RtTest, AbortRacingCompletionAlwaysFinishes) {
  for (int i = 0; i < 200; ++i) {
    auto h = rt.spawn([](int i) -> Task<int> {
      co_await sleep(std::chrono::microseconds(i % 5 * 10));
      co_return i;
    }(i));
    if (i % 3) std::this_thread::sleep_for(std::chrono::microseconds(i % 40));
    h.abort();
    auto r = rt.block_on(h.join());
    if (r.ok()) EXPECT_EQ(*r, i);
    else EXPECT_TRUE(r.error().is_cancelled()) << r.error().message;
  }
}

TEST_F(RtTest, SpawnBlockingFromManyTasks) {
  std::vector<JoinHandle<long>> tasks;
  for (int i = 0; i < 64; ++i) {
    tasks.push_back(rt.spawn([](Runtime& rt, int i) -> Task<long> {
      long v = co_await rt.spawn_blocking([i] {
        std::this_thread::sleep_for(100us);
        return static_cast<long>(i) * i;
      });
      co_return v;
    }(rt, i)));
  }
  long sum = 0;
  for (auto& t : tasks) sum += *rt.block_on(t.join());
  long want = 0;
  for (long i = 0; i < 64; ++i) want += i * i;
  EXPECT_EQ(sum, want);
  EXPECT_THROW(rt.block_on(rt.spawn_blocking([]() -> int { throw std::runtime_error("disk"); })),
               std::runtime_error);
}

// The blocking work waits for a task that needs the only worker thread:
// it would deadlock if spawn_blocking ran on the io threads.
TEST(Runtime, BlockingPoolIsSeparateFromWorkers) {
  Runtime rt(1, 2);
  Notify go;
  std::promise<void> released;
  auto fut = released.get_future();
  auto releaser = rt.spawn([](Notify& go, std::promise<void>& p) -> Task<void> {
    co_await go.notified();
    p.set_value();
  }(go, released));
  auto r = rt.block_on([](Runtime& rt, Notify& go, std::future<void>& fut) -> Task<bool> {
    co_return co_await rt.spawn_blocking([&] {
      go.notify_one();
      return fut.wait_for(5s) == std::future_status::ready;
    });
  }(rt, go, fut));
  EXPECT_TRUE(r);
  EXPECT_TRUE(rt.block_on(releaser.join()).ok());
}

TEST_F(RtTest, CancelledBlockingWaitReturnsAtOnce) {
  std::promise<void> gate;
  auto fut = gate.get_future().share();
  auto r = rt.block_on(timeout(10ms, rt.spawn_blocking([fut] {
    fut.wait();
    return 1;
  })));
  EXPECT_FALSE(r.has_value());
  gate.set_value();
}

// One worker per core counts the cores the creating thread may run on: a
// process confined to one core of many runs one worker, not one per core
// of the machine taking turns on it; with every core it may use, one each.
TEST(Runtime, OneWorkerPerCoreItMayRunOn) {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  ASSERT_EQ(sched_getaffinity(0, sizeof allowed, &allowed), 0);
  if (std::thread::hardware_concurrency() < 2) GTEST_SKIP() << "one core: nothing to confine";
  int first = 0;
  while (!CPU_ISSET(first, &allowed)) ++first;
  unsigned confined = 0, free = 0;
  std::thread([&] {
    {
      Runtime rt;
      free = rt.worker_threads();
    }
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(first, &one);
    ASSERT_EQ(pthread_setaffinity_np(pthread_self(), sizeof one, &one), 0);
    Runtime rt;
    confined = rt.worker_threads();
    EXPECT_EQ(rt.block_on(answer()), 42);
  }).join();
  EXPECT_EQ(free, static_cast<unsigned>(CPU_COUNT(&allowed)));
  EXPECT_EQ(confined, 1u);
  Runtime asked(3);
  EXPECT_EQ(asked.worker_threads(), 3u);
}

TEST(Runtime, ShutdownIsIdempotentAndSafeFromInside) {
  auto rt = std::make_unique<Runtime>(2, 1);
  std::atomic<bool> dropped{false};
  auto stuck = rt->spawn(hold_until_dropped(dropped));
  std::atomic<bool> returned{false};
  // shutdown() from a runtime thread must not wait for that thread.
  auto inside = rt->spawn([](Runtime& rt, std::atomic<bool>& returned) -> Task<void> {
    rt.shutdown();
    returned = true;
    co_return;
  }(*rt, returned));
  EXPECT_TRUE(eventually([&] { return returned.load(); }));
  rt->shutdown();
  rt->shutdown();
  EXPECT_TRUE(rt->is_shut_down());
  EXPECT_THROW(rt->block_on(answer()), boost::system::system_error);
  rt.reset();
  // The suspended task was destroyed with the runtime; its joiners see a cancel.
  EXPECT_TRUE(dropped);
  EXPECT_TRUE(stuck.is_finished());
}

TEST(Runtime, BlockOnRefusesRuntimeThreads) {
  Runtime rt(1, 1);
  auto r = rt.block_on([](Runtime& rt) -> Task<bool> {
    try {
      rt.block_on(answer());
    } catch (const std::logic_error&) {
      co_return true;
    }
    co_return false;
  }(rt));
  EXPECT_TRUE(r);
}

TEST(UiPost, NeedsAnInstalledPoster) {
  EXPECT_FALSE(post_to_ui([] {}));
  std::vector<std::function<void()>> queued;
  set_ui_poster([&](std::function<void()> fn) { queued.push_back(std::move(fn)); });
  int ran = 0;
  EXPECT_TRUE(post_to_ui([&] { ++ran; }));
  ASSERT_EQ(queued.size(), 1u);
  EXPECT_EQ(ran, 0);  // the poster decides when it runs
  queued[0]();
  EXPECT_EQ(ran, 1);
  set_ui_poster(nullptr);
  EXPECT_FALSE(post_to_ui([] {}));
}

// A task parked on a primitive owned by what it captures is held by nothing
// the io_context knows of: only cancelling it frees the owner. Tasks that
// finish on their own, and the one spawned while unwinding, end too.
TEST(RuntimeShutdown, CancellingRunningTasksFreesWhatParkedTasksHold) {
  struct Owner {
    Notify wake;
  };
  std::weak_ptr<Owner> seen;
  std::atomic<bool> later_ran{false};
  {
    Runtime rt(2, 1);
    auto parked = [](std::shared_ptr<Owner> o, boost::asio::any_io_executor ex,
                     std::atomic<bool>* later) -> Task<void> {
      struct SpawnOnUnwind {
        boost::asio::any_io_executor ex;
        std::atomic<bool>* later;
        ~SpawnOnUnwind() {
          (void)spawn(ex, [](std::atomic<bool>* l) -> Task<void> {
            co_await sleep(1h);
            l->store(true);
          }(later));
        }
      } on_unwind{ex, later};
      co_await o->wake.notified();
    };
    {
      auto owner = std::make_shared<Owner>();
      seen = owner;
      (void)rt.spawn(parked(owner, rt.executor(), &later_ran));
      (void)rt.spawn(parked(owner, rt.executor(), &later_ran));
      (void)rt.spawn(answer());
    }
    ASSERT_TRUE(eventually([&] { return !detail::live_tasks(rt.context()).empty(); }));
    EXPECT_FALSE(seen.expired());
    EXPECT_EQ(cancel_running_tasks(rt, 5s), 0u);
    EXPECT_TRUE(seen.expired());
    EXPECT_TRUE(detail::live_tasks(rt.context()).empty());
    EXPECT_FALSE(later_ran);  // spawned while unwinding: ended only by the cancel
    EXPECT_THROW(rt.block_on([&]() -> Task<std::size_t> { co_return cancel_running_tasks(rt, 1ms); }()),
                 std::logic_error);
  }
  EXPECT_TRUE(seen.expired());
}

}  // namespace
}  // namespace player::rt

// Stop signal and playback hold: no wake is lost between test and wait.
#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "player/signals.h"
#include "rt/runtime.h"
#include "rt/timeout.h"

namespace player::player {
namespace {

using namespace std::chrono_literals;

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
      waiters.push_back(rt.spawn([](std::shared_ptr<StopSignal> s, std::shared_ptr<std::atomic<int>> started)
                                     -> rt::Task<bool> {
        started->fetch_add(1);
        if (s->is_set()) co_return true;
        bool done = co_await rt::timeout(2s, s->wait());
        co_return done;
      }(s, started)));
    }
    std::thread raiser([s, started] {
      while (started->load() < kWaiters) {
      }
      s->signal();
    });
    int woken = 0;
    for (auto& w : waiters) woken += rt.block_on(w.join()).value() ? 1 : 0;
    raiser.join();
    ASSERT_EQ(woken, kWaiters) << "round " << round;
  }
}

TEST(HoldCell, ClearWakesEveryWaiterAndNoResumeIsLost) {
  rt::Runtime rt(4, 1);
  auto h = std::make_shared<HoldCell>();
  EXPECT_TRUE(rt.block_on(rt::timeout(1s, h->wait_clear())));  // nothing held
  for (int round = 0; round < 1000; ++round) {
    h->set();
    ASSERT_TRUE(h->is_held());
    auto w1 = rt.spawn(rt::timeout(5s, h->wait_clear()));
    auto w2 = rt.spawn(rt::timeout(5s, h->wait_clear()));
    std::thread resumer([h] { h->clear(); });
    ASSERT_TRUE(rt.block_on(w1.join()).value()) << round;
    ASSERT_TRUE(rt.block_on(w2.join()).value()) << round;
    resumer.join();
  }
}

TEST(HoldCell, ASetAgainBeforeTheWaiterRunsKeepsItWaiting) {
  rt::Runtime rt(2, 1);
  auto h = std::make_shared<HoldCell>();
  h->set();
  h->clear();
  h->set();
  EXPECT_FALSE(rt.block_on(rt::timeout(30ms, h->wait_clear())));
}

}  // namespace
}  // namespace player::player

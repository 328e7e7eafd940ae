/*
 * Checks the signal that video has reached its target: the Ready event goes out once, and a waiter
 * ends on the signal, a timeout or a stop, whichever comes first. Signal and stop both stay set,
 * so a later wait returns at once.
 */
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "player/event_bus.h"
#include "player/sync/video_at_target.h"
#include "rt/runtime.h"

namespace player::sync {
namespace {

using namespace std::chrono_literals;
using W = VideoAtTarget::Wait;

TEST(VideoAtTarget, ReadyIsSentOncePerGeneration) {
  auto stats = std::make_shared<player::StatsState>();
  player::EventBus bus(player::EventBus::kCapacity, stats);
  auto rx = bus.subscribe();
  VideoAtTarget v;
  EXPECT_TRUE(v.emit_ready(bus, 5s));
  EXPECT_FALSE(v.emit_ready(bus, 5s));
  int ready = 0;
  while (auto e = rx.try_recv()) {
    if (e->index() != 0) break;
    if (std::holds_alternative<player::events::Ready>(std::get<0>(*e))) ++ready;
  }
  EXPECT_EQ(ready, 1);
}

TEST(VideoAtTarget, WaitRacesReachedTimeoutAndStop) {
  rt::Runtime rt(2);
  {
    VideoAtTarget v;
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(rt.block_on(v.wait(100ms, nullptr)), W::TimedOut);
    EXPECT_GE(std::chrono::steady_clock::now() - t0, 100ms);
    v.signal();
    // The earlier timeout leaves the object usable: a signal given with nobody waiting is kept for
    // the next wait.
    EXPECT_EQ(rt.block_on(v.wait(2s, nullptr)), W::Reached);  // already reached: at once
  }
  {
    VideoAtTarget v;
    auto stop = std::make_shared<player::StopSignal>();
    std::thread t([&] {
      std::this_thread::sleep_for(50ms);
      v.signal();
    });
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(rt.block_on(v.wait(2s, stop)), W::Reached);
    // The signal comes after 50 ms, so a result under 1 s shows the waiter was woken and did not
    // sit out its 2 s.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);
    // The thread refers to v, so it is joined before v goes out of scope.
    t.join();
  }
  {
    VideoAtTarget v;
    auto stop = std::make_shared<player::StopSignal>();
    std::thread t([&] {
      std::this_thread::sleep_for(50ms);
      stop->signal();
    });
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(rt.block_on(v.wait(2s, stop)), W::Stopped);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);
    t.join();
    EXPECT_EQ(rt.block_on(v.wait(2s, stop)), W::Stopped);
  }
}

}  // namespace
}  // namespace player::sync

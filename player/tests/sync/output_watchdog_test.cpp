// The watchdog task with a scripted output (only its consumed value matters).
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "../player/fake_sinks.h"
#include "player/sync/output_watchdog_task.h"
#include "rt/runtime.h"
#include "rt/sleep.h"

namespace player::sync {
namespace {

using namespace std::chrono_literals;

// Fake output whose clock moves only when a test changes consumed. The counters are atomics
// because the test thread and the watchdog on the runtime's threads use them at the same time.
class ScriptedOutput : public player::test::FixedAudioSink {
 public:
  ScriptedOutput() { output.clear(); }
  std::optional<uint64_t> played_since_flush_ms() override { return consumed.load(); }
  // Counting here lets next_tick() and the paused test observe ticks without a hook in the task.
  // Another caller of this method would skew both.
  std::optional<uint64_t> consumed_since_flush_ms() override {
    ++reads;
    return consumed.load();
  }
  void flush() override { ++flushes; }
  std::optional<uint64_t> played_ms() override { return consumed.load(); }
  std::atomic<uint64_t> consumed{0};
  std::atomic<int> flushes{0};
  std::atomic<int> reads{0};  // one a tick
};

// Holds the objects shared between a test and its watchdog: the test changes the output, hold,
// stop or seek epoch, and then reads the outcome from the same pointers. The receiver is
// subscribed before a watchdog starts, so saw() can find events sent at any time after that.
struct WatchdogTask : ::testing::Test {
  rt::Runtime rt{2};
  std::shared_ptr<ScriptedOutput> out = std::make_shared<ScriptedOutput>();
  std::shared_ptr<player::StatsState> stats = std::make_shared<player::StatsState>();
  std::shared_ptr<player::EventBus> bus = std::make_shared<player::EventBus>(player::EventBus::kCapacity, stats);
  rt::BroadcastReceiver<player::PlayerEvent> events = bus->subscribe();
  std::shared_ptr<player::StopSignal> stop = std::make_shared<player::StopSignal>();
  std::shared_ptr<std::atomic<bool>> stop_flag = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::atomic<uint64_t>> position = std::make_shared<std::atomic<uint64_t>>(42'000);
  std::shared_ptr<PendingSeek> pending = std::make_shared<PendingSeek>();
  std::shared_ptr<std::atomic<uint64_t>> seek_epoch = std::make_shared<std::atomic<uint64_t>>(7);

  std::shared_ptr<player::HoldCell> hold = std::make_shared<player::HoldCell>();

  rt::JoinHandle<WatchdogEnd> start() {
    // Passes the pointers that are current at this call, so a test that replaces stop has to do so
    // before start().
    OutputWatchdogInputs in{3, out, stats, bus, hold, stop, stop_flag, position, pending, seek_epoch, nullptr, nullptr};
    return rt.spawn(audio_output_watchdog(std::move(in)));
  }
  // Advances the output for `d`, then leaves it still.
  void advance_for(std::chrono::milliseconds d) {
    // Adds 50 ms of consumed audio per 50 ms sleep, which is roughly real time: 700 ms makes about
    // 14 steps. It blocks the test thread while the watchdog ticks on the runtime.
    auto end = std::chrono::steady_clock::now() + d;
    while (std::chrono::steady_clock::now() < end) {
      out->consumed += 50;
      std::this_thread::sleep_for(50ms);
    }
  }
  std::optional<std::chrono::nanoseconds> pending_value() {
    // The pointer is a parameter and not a capture because a coroutine copies its parameters into
    // its frame, while captures stay in the lambda object. The spawned lock holder further down
    // outlives its lambda and depends on this.
    return rt.block_on([](std::shared_ptr<PendingSeek> p) -> rt::Task<std::optional<std::chrono::nanoseconds>> {
      auto g = co_await p->lock();
      co_return *g;
    }(pending));
  }
  // Until the task has taken another reading (a tick); false after a
  // generous bound.
  bool next_tick() {
    // Compares with the count at entry, so a tick that came before the call does not satisfy it.
    // The bound is 3000 sleeps of 10 ms, about 30 s.
    const int before = out->reads.load();
    for (int i = 0; i < 3000 && out->reads.load() == before; ++i) std::this_thread::sleep_for(10ms);
    return out->reads.load() != before;
  }
  // Takes events off the receiver up to and including the first match, so a second call sees only
  // later ones. An item that is not an event (index other than 0) ends the search with false.
  bool saw(auto pred) {
    while (auto e = events.try_recv()) {
      if (e->index() != 0) return false;
      if (pred(std::get<0>(*e))) return true;
    }
    return false;
  }
};

TEST_F(WatchdogTask, StallRebuildsAtThePosition) {
  auto h = start();
  advance_for(700ms);
  // The output last moved about 50 ms before this point, so the stillness the task sees is a
  // little longer than the time measured here.
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(rt.block_on(h.join()).value(), WatchdogEnd::Rebuilt);
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 1400ms);
  // The fixture's position of 42 000 ms comes back as a pending seek in nanoseconds, so playback
  // restarts where it stood.
  EXPECT_EQ(pending_value(), std::chrono::nanoseconds(42'000ms));
  EXPECT_TRUE(stop->is_set());
  EXPECT_TRUE(stop_flag->load());
  EXPECT_EQ(stats->audio_output_rebuilds.load(), 1u);
  EXPECT_EQ(out->flushes.load(), 1);
  EXPECT_TRUE(out->paused.load());
  EXPECT_TRUE(saw([](const player::PlayerEvent& e) {
    auto* b = std::get_if<player::events::Buffering>(&e);
    return b && b->reason == player::BufferingReason::Stall;
  }));
}

// A rebuild count already at 1 makes this stall the second one. The watchdog then reports an error
// and leaves stop unset, where a first stall would set it.
TEST_F(WatchdogTask, SecondDeathGivesUpWithAnError) {
  stats->audio_output_rebuilds = 1;
  auto h = start();
  advance_for(700ms);
  EXPECT_EQ(rt.block_on(h.join()).value(), WatchdogEnd::GaveUp);
  EXPECT_FALSE(stop->is_set());
  EXPECT_TRUE(saw([](const player::PlayerEvent& e) {
    auto* err = std::get_if<player::events::Error>(&e);
    return err && err->kind == player::PlayerErrorKind(player::PlayerErrorKind::Kind::AudioOutput) &&
           err->message.rfind("audio output stopped (", 0) == 0;
  }));
}

// Variant 0 moves the seek epoch and variant 1 signals stop, both while the watchdog is blocked on
// the lock. Either must make it end without a pending seek or a counted rebuild, so it has to
// check again once it holds the lock.
TEST_F(WatchdogTask, SeekOrStopWhileWaitingForTheLockWins) {
  for (int variant = 0; variant < 2; ++variant) {
    stop = std::make_shared<player::StopSignal>();
    stop_flag->store(false);
    stats->audio_output_rebuilds = 0;
    // The holder coroutine keeps this variable's address, so it must be joined before the round
    // ends.
    std::atomic<bool> release{false};
    // The test holds the pending-seek lock as a seek in progress would.
    auto holder = rt.spawn([](std::shared_ptr<PendingSeek> p, std::atomic<bool>* rel) -> rt::Task<void> {
      auto g = co_await p->lock();
      while (!rel->load()) co_await rt::sleep(10ms);
    }(pending, &release));
    auto h = start();
    advance_for(500ms);
    std::this_thread::sleep_for(1800ms);  // stalled; the task now waits for the lock
    EXPECT_FALSE(h.is_finished());
    if (variant == 0)
      ++*seek_epoch;
    else
      stop->signal();
    // Released only after the epoch or stop has changed. The other way round, the task could get
    // the lock first and rebuild.
    release = true;
    (void)rt.block_on(holder.join());
    EXPECT_EQ(rt.block_on(h.join()).value(), WatchdogEnd::Stopped) << variant;
    EXPECT_EQ(pending_value(), std::nullopt) << variant;
    EXPECT_EQ(stats->audio_output_rebuilds.load(), 0u) << variant;
  }
}

// A paused player's watchdog sleeps on the hold instead of ticking: it ticks
// again after the resume, and a stop still ends it while paused.
TEST_F(WatchdogTask, PausedWaitsForTheResumeWithoutTicking) {
  // Both rounds end by a stop: the first after a resume, the second while still paused. The first
  // leaves stop signalled and the hold cleared, so both are set up anew.
  for (const bool resume : {true, false}) {
    stop = std::make_shared<player::StopSignal>();
    stop_flag->store(false);
    hold->set();
    auto h = start();
    ASSERT_TRUE(next_tick()) << resume;  // the first, which sees the hold
    const int parked = out->reads.load();
    std::this_thread::sleep_for(1500ms);  // six ticks' worth
    EXPECT_EQ(out->reads.load(), parked) << "ticks while paused";
    EXPECT_FALSE(h.is_finished()) << resume;
    if (resume) {
      hold->clear();
      EXPECT_TRUE(next_tick()) << "no tick after the resume";
      // One reading could come from the wake-up alone; the second shows that regular ticking is
      // back.
      EXPECT_TRUE(next_tick()) << "no second tick after the resume";
    }
    stop->signal();
    EXPECT_EQ(rt.block_on(h.join()).value(), WatchdogEnd::Stopped) << resume;
    EXPECT_EQ(stats->audio_output_rebuilds.load(), 0u) << resume;
  }
}

}  // namespace
}  // namespace player::sync

// Two watchdogs of one generation:
//
// OutputWatchdog decides, every 250 ms tick, whether the audio output has
// stopped consuming while playing: rebuild the pipeline once, give up with
// an error on a second death before 15 s of healthy output. Pure: the play
// task's coroutine feeds it readings and performs its decision.
//
// WatchdogGuard owns the "qm-watchdog" statistics thread: it logs the
// pipeline counters every 3 s at debug level, sleeping on a condition
// variable; dropping the guard wakes and joins it. While playback is held
// the counters stand still, so the thread sleeps until the release instead
// of waking every period to say so.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "player/signals.h"
#include "player/stats.h"

namespace player::sync {

class OutputWatchdog {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr auto kTick = std::chrono::milliseconds(250);
  static constexpr auto kStall = std::chrono::milliseconds(1500);
  static constexpr auto kStallAfterHold = std::chrono::milliseconds(5000);
  static constexpr auto kHealthy = std::chrono::seconds(15);
  // An output that never consumed anything is judged this long after Ready.
  static constexpr auto kDeadFromStart = std::chrono::seconds(5);

  struct Reading {
    Clock::time_point now;
    bool stop = false;          // the generation's stop flag or signal
    bool audio_ended = false;   // the audio sync loop ended normally
    bool held = false;          // paused, or either side starving
    std::optional<uint64_t> consumed_ms;  // consumed_since_flush_ms
    std::optional<Clock::time_point> ready_at;  // when Ready was sent
    uint32_t rebuilds = 0;      // audio_output_rebuilds
  };
  enum class Action : uint8_t { Wait, End, ResetBudget, Rebuild, GiveUp };
  struct Decision {
    Action action = Action::Wait;
    uint64_t consumed_ms = 0;
    uint64_t standing_ms = 0;
  };

  Decision tick(const Reading& r);

 private:
  struct Progress {
    uint64_t consumed_ms;
    Clock::time_point at;
  };
  std::optional<Progress> progress_;
  std::optional<Clock::time_point> healthy_since_;
  bool ever_advanced_ = false;
  bool held_ = false;
};

class WatchdogGuard {
 public:
  static constexpr std::chrono::milliseconds kPeriod = std::chrono::seconds(3);

  // Starts "qm-watchdog"; a failure to start it is ignored. `hold` (may be
  // null): the playback hold it sleeps through.
  WatchdogGuard(uint64_t gen, std::shared_ptr<player::StatsState> stats,
                std::shared_ptr<const std::atomic<uint64_t>> position_ms,
                std::shared_ptr<const std::atomic<bool>> stop_flag, std::chrono::milliseconds period = kPeriod,
                std::shared_ptr<player::HoldCell> hold = nullptr);
  ~WatchdogGuard();
  WatchdogGuard(const WatchdogGuard&) = delete;
  WatchdogGuard& operator=(const WatchdogGuard&) = delete;
  bool running() const { return thread_.joinable(); }
  uint64_t reports() const { return reports_.load(); }

 private:
  // Shared with the hold's wake, which may run as the guard goes.
  struct Sleep {
    std::mutex m;
    std::condition_variable cv;
    bool run = true;  // m
  };
  void run(uint64_t gen, std::chrono::milliseconds period);

  std::shared_ptr<player::StatsState> stats_;
  std::shared_ptr<const std::atomic<uint64_t>> position_ms_;
  std::shared_ptr<const std::atomic<bool>> stop_flag_;
  std::shared_ptr<player::HoldCell> hold_;
  std::shared_ptr<Sleep> sleep_ = std::make_shared<Sleep>();
  std::shared_ptr<void> on_clear_;  // the hold's wake, while the thread runs
  std::atomic<uint64_t> reports_{0};
  std::thread thread_;
};

}  // namespace player::sync

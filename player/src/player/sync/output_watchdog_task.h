// The audio-output watchdog task of one generation: ticks OutputWatchdog
// every 250 ms (raced against the stop signal; while the playback hold is
// set it waits for its release instead) and performs its decision:
// a pipeline rebuild at the current position, or an AudioOutput error.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "player/event_bus.h"
#include "player/signals.h"
#include "player/sinks.h"
#include "player/stats.h"
#include "rt/mutex.h"
#include "rt/task.h"

namespace player::sync {

using PendingSeek = rt::AsyncLocked<std::optional<std::chrono::nanoseconds>>;

struct OutputWatchdogInputs {
  uint64_t gen = 0;
  std::shared_ptr<player::AudioSink> audio;
  std::shared_ptr<player::StatsState> stats;
  std::shared_ptr<player::EventBus> events;
  std::shared_ptr<player::HoldCell> paused;  // waited on while held, never changed here
  std::shared_ptr<player::StopSignal> stop;
  std::shared_ptr<std::atomic<bool>> stop_flag;
  std::shared_ptr<const std::atomic<uint64_t>> position_ms;
  std::shared_ptr<PendingSeek> pending_seek;
  // The player's seek counter: a seek or stop since the task began wins.
  std::shared_ptr<const std::atomic<uint64_t>> seek_epoch;
  // The audio sync loop ended normally (the output then stops by design).
  std::function<bool()> audio_ended;
  // When Ready was sent for this generation, if it was.
  std::function<std::optional<std::chrono::steady_clock::time_point>()> ready_at;
};

enum class WatchdogEnd : uint8_t { Stopped, StoodDown, Rebuilt, GaveUp };

rt::Task<WatchdogEnd> audio_output_watchdog(OutputWatchdogInputs in);

}  // namespace player::sync

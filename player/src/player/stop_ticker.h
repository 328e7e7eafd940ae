// The periodic wait of a task that a stop signal cuts short.
//
// Racing a fresh timer against a fresh wait on the signal every tick costs
// two coroutines, a cancellation and a thrown exception each time, and wakes
// several runtime threads for a tick that then does next to nothing (a
// paused playback's watchdog). Here one waiter on the signal serves the
// ticker's whole life: when the signal is raised it cancels the tick's
// timer through the task's own strand, so a tick is one timer wait.
//
// Use from within one task started by rt::spawn (its code runs on a strand
// of its own) and keep the ticker inside that task.
#pragma once

#include <chrono>
#include <memory>

#include "player/signals.h"
#include "rt/task.h"

namespace player::player {

class StopTicker {
 public:
  explicit StopTicker(std::shared_ptr<StopSignal> stop);
  ~StopTicker();
  StopTicker(const StopTicker&) = delete;
  StopTicker& operator=(const StopTicker&) = delete;

  // Waits `d`: true when it elapsed, false once the signal is raised (at
  // once when it already is). Cancelling the task throws operation_aborted,
  // as rt::sleep does.
  rt::Task<bool> sleep(std::chrono::steady_clock::duration d);

  struct Impl;

 private:
  std::shared_ptr<StopSignal> stop_;
  std::shared_ptr<Impl> impl_;  // made by the first sleep, on the task's strand
};

}  // namespace player::player

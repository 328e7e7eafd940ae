// The signal between the sync loops of one generation: the video loop tells
// the audio loop that the first frame at the target has been reached, and
// whichever loop starts the output first sends Ready (once per generation).
// Flags are atomic exchanges, so racing loops act once.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>

#include "player/event_bus.h"
#include "player/signals.h"
#include "rt/task.h"

namespace player::sync {

class VideoAtTarget {
 public:
  enum class Wait : uint8_t { Reached, TimedOut, Stopped };

  // Sets `reached`; level-triggered, so a later wait returns at once.
  void signal();
  bool reached() const { return reached_.is_set(); }
  // Sends Ready{at} on the first call only; true when this call sent it.
  bool emit_ready(player::EventBus& bus, std::chrono::nanoseconds at);
  bool ready_sent() const { return ready_sent_.load(); }
  // The first of reached, `timeout`, and `stop` (may be null).
  rt::Task<Wait> wait(std::chrono::steady_clock::duration timeout, std::shared_ptr<player::StopSignal> stop);

 private:
  player::StopSignal reached_;
  std::atomic<bool> ready_sent_{false};
};

}  // namespace player::sync

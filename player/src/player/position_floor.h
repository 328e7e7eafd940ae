// What the transport reports while playing forward never moves back: the
// clock's sample is extrapolated up to a quarter second past the last frame
// shown (a stall is flagged only after that), and a landing seek's first
// frame may sit just before its target. A step back of more than a second is
// a reposition, taken as it is. Thread-safe.
#pragma once

#include <chrono>
#include <mutex>
#include <optional>

namespace player::player {

class PositionFloor {
 public:
  static constexpr std::chrono::nanoseconds kLargestHeld = std::chrono::seconds(1);

  // The position to report for `position`: never below one reported before
  // since the last reset, unless it lies further back than kLargestHeld.
  std::chrono::nanoseconds hold(std::chrono::nanoseconds position) {
    std::lock_guard lock(m_);
    if (!floor_ || position >= *floor_ || *floor_ - position > kLargestHeld) {
      floor_ = position;
      return position;
    }
    return *floor_;
  }
  // A seek starts again from its target; none forgets the floor.
  void reset(std::optional<std::chrono::nanoseconds> at) {
    std::lock_guard lock(m_);
    floor_ = at;
  }

 private:
  std::mutex m_;
  std::optional<std::chrono::nanoseconds> floor_;
};

}  // namespace player::player

// Playback rate: the player's rate cell and the per-generation map from
// played output time to media time under time stretch.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <mutex>

#include "player/stats.h"

namespace player::sync {

// Rate in millionths, 0 meaning exactly 1.0; lock-free, any thread.
double rate_get(const player::RateControl& rc);
// Non-finite → 1.0; else clamped to 0.5…2.0 and stored in millionths.
void rate_set(player::RateControl& rc, double rate);
// rate × 1 000 000 rounded half away from zero, clamped to u32, with
// exactly 1 000 000 (and NaN) stored as 0.
uint32_t rate_to_millionths(double rate);

// Which media frame each stretched output frame plays. One writer (the audio
// sync loop, once per stretch block) and one reader (the media clock); the
// points are behind a mutex, `applied`/`active` are atomics.
class RateMap {
 public:
  static constexpr size_t kMaxPoints = 1024;

  explicit RateMap(uint32_t sample_rate) : sample_rate_(sample_rate ? sample_rate : 1) {}

  // played: output frame index since the generation began; media: the
  // (fractional) media frame played there; rate: the rate in force.
  void record(uint64_t played, double media, double rate);
  double applied_rate() const;
  bool active() const { return active_.load(std::memory_order_acquire); }
  // Media time at `played_us` of output; drops the points playback has passed.
  // Identity before the first point and for played_us <= 0.
  int64_t media_us(int64_t played_us);
  size_t size() const;

 private:
  struct Point {
    uint64_t played;
    double media;
    double rate;
  };
  const uint32_t sample_rate_;
  mutable std::mutex m_;
  std::deque<Point> points_;  // m_
  std::atomic<uint32_t> applied_{0};
  std::atomic<bool> active_{false};
};

}  // namespace player::sync

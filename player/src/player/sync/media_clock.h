// The media clock: which media time is being heard now, in µs. Audio is the
// master (played output since the last flush, less latency, through the
// rate map); when audio stalls while playing it falls back to the wall clock
// and re-adopts audio once it advances again. Never negative.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "player/signals.h"
#include "player/sinks.h"
#include "player/stats.h"
#include "player/sync/rate.h"

namespace player::sync {

using SteadyClock = std::chrono::steady_clock;

namespace clock {
// Wall time from `since` to `now` (0 if earlier) minus the pause time accrued
// in between (paused_now − paused_then, 0 if negative), saturating at 0.
SteadyClock::duration wall_played(SteadyClock::time_point now, SteadyClock::time_point since,
                                  SteadyClock::duration paused_now, SteadyClock::duration paused_then);
// ns since a process-wide epoch fixed by the first call; thread-safe.
uint64_t clock_monotonic_ns();
}  // namespace clock

class MediaClock {
 public:
  using NowFn = std::function<SteadyClock::time_point()>;
  static constexpr int64_t kInterpolateMs = 80;
  static constexpr int64_t kFrozenMs = 3000;
  static constexpr int64_t kFrozenHeldMs = 5000;
  static constexpr uint64_t kHoldReleaseMs = 250;
  static constexpr int64_t kReadoptMs = 200;

  // origin: the instant media time 0 would have been heard; target_us: the
  // media time this generation's audio starts at. `now` replaces the clock.
  MediaClock(std::shared_ptr<player::AudioSink> audio, SteadyClock::time_point origin,
             std::shared_ptr<const player::HoldCell> paused, std::shared_ptr<player::StatsState> stats,
             std::shared_ptr<RateMap> rate_map, int64_t target_us, NowFn now = nullptr);

  // paused_total: the caller's accumulated held time in this generation.
  // Any thread; the state is behind a short mutex.
  int64_t now_us(SteadyClock::duration paused_total);

 private:
  struct State {
    std::optional<uint64_t> hold_since_ms;
    std::optional<SteadyClock::time_point> last_change_at;
    uint64_t last_played_ms = 0;
    SteadyClock::duration paused_at_change{};
    std::optional<SteadyClock::time_point> fallback_anchor;
    int64_t fallback_base_ms = 0;
    SteadyClock::duration paused_at_anchor{};
    bool ever_advanced = false;
  };

  int64_t from_played_us(int64_t played_us) const;

  std::shared_ptr<player::AudioSink> audio_;
  SteadyClock::time_point origin_;
  std::shared_ptr<const player::HoldCell> paused_;
  std::shared_ptr<player::StatsState> stats_;
  std::shared_ptr<RateMap> rate_map_;
  int64_t target_us_;
  NowFn now_;
  std::mutex m_;
  State state_;  // m_
};

}  // namespace player::sync

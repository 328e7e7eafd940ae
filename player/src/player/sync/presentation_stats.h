// The measuring side of the video sync loop: the A/V drift gauge, the frame
// interval counters and the once-a-second health decisions. Pure apart from
// the statistics counters they update; `now` is always passed in.
#pragma once

#include <chrono>
#include <cstdint>
#include <limits>
#include <optional>

#include "player/events.h"
#include "player/sinks.h"
#include "player/stats.h"

namespace player::sync {

using GaugeClock = std::chrono::steady_clock;

// Drift = wall advance − audio advance since a baseline taken 2 s after the
// gauge was armed and audio has played since its flush; + = audio behind.
class DriftGauge {
 public:
  static constexpr auto kArmDelay = std::chrono::seconds(2);

  // After a timeline hold or a new audio clock epoch.
  void reset(GaugeClock::time_point now);
  // One frame: wall ms of the picture, played_ms / played_since_flush_ms of
  // the output. Returns the drift sample when one was taken.
  std::optional<int64_t> sample(GaugeClock::time_point now, uint64_t wall_ms, std::optional<uint64_t> played_ms,
                                std::optional<uint64_t> played_since_flush_ms);
  // The smallest drift since the last take; clears it.
  std::optional<int64_t> take_min();
  bool baselined() const { return baseline_.has_value(); }

 private:
  struct Baseline {
    uint64_t wall_ms;
    uint64_t played_ms;
  };
  std::optional<Baseline> baseline_;
  std::optional<GaugeClock::time_point> arm_at_;
  int64_t min_drift_ = std::numeric_limits<int64_t>::max();
};

// Whether the picture keeps up with real time: over a stretch of playing,
// the media shown since the stretch's first frame against the wall time
// played times the rate. Ready, a pause, a stall, a new audio clock epoch or
// a rate change starts a new stretch; the count is once per run. Until the
// clock first moves after Ready, up to kStartMs of waiting is the output
// starting, not playing behind.
class RealTimePace {
 public:
  static constexpr int64_t kBehindMs = 1000;
  static constexpr int64_t kStartMs = 2000;

  struct Sample {
    int64_t behind_ms = 0;     // negative: ahead
    bool fell_behind = false;  // this sample counted the run
  };

  void restart() { base_.reset(); }
  // One shown frame: raises behind_real_time_max_ms and, the first time the
  // run is kBehindMs behind, counts it in runs_behind_real_time.
  // clock_moved: the clock advanced since the previous frame.
  Sample sample(player::StatsState& stats, uint64_t wall_ms, uint64_t p_ms, double rate, bool clock_moved);

 private:
  struct Base {
    uint64_t wall_ms;
    uint64_t p_ms;
    double rate;
    int64_t allowance_ms;  // kStartMs until the clock has moved, else 0
  };
  std::optional<Base> base_;
  bool started_ = false;  // the clock has moved in this run
  bool counted_ = false;
};

// Interval bucket: <25, 25–41, 42–58, 59+ ms.
size_t interval_bucket(uint64_t interval_ms);

struct FrameStep {
  uint64_t interval_ms = 0;
  uint64_t dpts_ms = 0;
};
// Step 3 of a frame: updates render_gap_max_ms, judder_frames and
// interval_hist; prev_wall_ms 0 means the run's first frame (no update).
FrameStep record_interval(player::StatsState& stats, uint64_t wall_ms, uint64_t prev_wall_ms, uint64_t p_ms,
                          uint64_t last_p_ms);

// The drift warning: |drift| ≥ 151 ms, at most once per 20 s (exactly 20 s
// after the last one is still too soon). Updates `last_warning` when it fires.
bool drift_warning_due(int64_t drift_ms, GaugeClock::time_point now,
                       std::optional<GaugeClock::time_point>& last_warning);
// The HEALTH line: new drops, |drift| ≥ 81 ms, or a network stall.
bool health_line_due(uint64_t new_drops, std::optional<int64_t> drift_ms, uint64_t net_stall_ms);

// Health tick, step 2–3: takes net_stall_ms (reset to 0), stores the
// per-second buffer-ahead and stall values, and returns the Stats payload.
// frame_pts_ms: the current frame's pts on the media time line.
player::PlaybackStats take_playback_stats(player::StatsState& stats, player::AudioSink* audio,
                                          std::optional<int64_t> drift_ms, uint64_t position_ms, int64_t frame_pts_ms,
                                          std::pair<uint32_t, uint32_t> picture);

}  // namespace player::sync

/*
 * Measures how well the shown frames keep time and gathers the counters for a report. DriftGauge,
 * record_interval and RealTimePace are fed frame by frame; the last two write to the shared
 * StatsState, while the gauge keeps its smallest drift until take_min hands it over. The two due
 * functions are threshold tests, and take_playback_stats copies the counters into one payload.
 * Stall time and smallest drift are cleared when taken, so a second taker would miss them.
 */
#include "player/sync/presentation_stats.h"

#include <cmath>
#include <cstdlib>

namespace player::sync {

void DriftGauge::reset(GaugeClock::time_point now) {
  baseline_.reset();
  min_drift_ = std::numeric_limits<int64_t>::max();
  // The delay runs from the reset itself, even if audio has yet to play.
  arm_at_ = now + kArmDelay;
}

std::optional<int64_t> DriftGauge::sample(GaugeClock::time_point now, uint64_t wall_ms,
                                          std::optional<uint64_t> played_ms,
                                          std::optional<uint64_t> played_since_flush_ms) {
  if (!played_ms) return std::nullopt;
  const uint64_t a = *played_ms;
  if (baseline_) {
    int64_t dw = wall_ms > baseline_->wall_ms ? static_cast<int64_t>(wall_ms - baseline_->wall_ms) : 0;
    int64_t da = a > baseline_->played_ms ? static_cast<int64_t>(a - baseline_->played_ms) : 0;
    // From a baseline of wall 5000 and played 4800, a frame at 9000 and 8700 gives 4000 − 3900 =
    // 100 ms.
    int64_t drift = dw - da;
    min_drift_ = std::min(min_drift_, drift);
    return drift;
  }
  // A missing value does not equal 0 and passes, so an output without this figure can still arm
  // the gauge.
  if (played_since_flush_ms == uint64_t{0}) return std::nullopt;  // audio not started since its flush
  if (!arm_at_)
    arm_at_ = now + kArmDelay;
  else if (now >= *arm_at_)
    baseline_ = Baseline{wall_ms, a};
  return std::nullopt;
}

std::optional<int64_t> DriftGauge::take_min() {
  if (min_drift_ == std::numeric_limits<int64_t>::max()) return std::nullopt;
  return std::exchange(min_drift_, std::numeric_limits<int64_t>::max());
}

// The result indexes interval_hist, so it must stay below 4. 16 ms falls in bucket 0, 33 in 1 and
// 42 in 2.
size_t interval_bucket(uint64_t ms) {
  if (ms < 25) return 0;
  if (ms <= 41) return 1;
  if (ms <= 58) return 2;
  return 3;
}

FrameStep record_interval(player::StatsState& stats, uint64_t wall_ms, uint64_t prev_wall_ms, uint64_t p_ms,
                          uint64_t last_p_ms) {
  FrameStep s;
  s.dpts_ms = p_ms > last_p_ms ? p_ms - last_p_ms : 0;
  if (prev_wall_ms == 0) return s;
  s.interval_ms = wall_ms > prev_wall_ms ? wall_ms - prev_wall_ms : 0;
  player::atomic_max(stats.render_gap_max_ms, s.interval_ms);
  // Steps of 0 or of 100 ms and more stay out of judder and histogram, though the longest gap
  // above includes them. For a 33 ms step an interval of 43 passes and 44 counts as judder.
  if (s.dpts_ms >= 1 && s.dpts_ms <= 99) {
    int64_t diff = static_cast<int64_t>(s.interval_ms) - static_cast<int64_t>(s.dpts_ms);
    if (std::llabs(diff) > 10) stats.judder_frames.fetch_add(1, std::memory_order_relaxed);
    stats.interval_hist[interval_bucket(s.interval_ms)].fetch_add(1, std::memory_order_relaxed);
  }
  return s;
}

RealTimePace::Sample RealTimePace::sample(player::StatsState& stats, uint64_t wall_ms, uint64_t p_ms, double rate,
                                          bool clock_moved) {
  if (!base_ || base_->rate != rate || wall_ms < base_->wall_ms) {
    base_ = Base{wall_ms, p_ms, rate, started_ ? 0 : kStartMs};
    return {};
  }
  const auto waited = static_cast<int64_t>(wall_ms - base_->wall_ms);
  if (!started_ && clock_moved) {
    started_ = true;
    // Started within the allowance: playing begins here.
    if (waited <= base_->allowance_ms) {
      base_ = Base{wall_ms, p_ms, rate, 0};
      return {};
    }
  }
  // A start only after 3000 ms keeps the old base with its 2000 ms allowance: at rate 1, with the
  // picture not yet advanced, 1000 ms are expected and the run counts as behind.
  const double expected = static_cast<double>(std::max<int64_t>(0, waited - base_->allowance_ms)) * rate;
  const double shown = static_cast<double>(p_ms) - static_cast<double>(base_->p_ms);
  Sample s;
  s.behind_ms = static_cast<int64_t>(std::llround(expected - shown));
  if (s.behind_ms > 0) player::atomic_max(stats.behind_real_time_max_ms, static_cast<uint64_t>(s.behind_ms));
  // restart() leaves counted_ alone, so a new stretch cannot count the same run twice.
  if (s.behind_ms >= kBehindMs && !counted_) {
    counted_ = true;
    s.fell_behind = true;
    stats.runs_behind_real_time.fetch_add(1);
  }
  return s;
}

bool drift_warning_due(int64_t drift_ms, GaugeClock::time_point now,
                       std::optional<GaugeClock::time_point>& last_warning) {
  if (drift_ms > -151 && drift_ms < 151) return false;
  if (last_warning && now - *last_warning <= std::chrono::seconds(20)) return false;
  last_warning = now;
  return true;
}

bool health_line_due(uint64_t new_drops, std::optional<int64_t> drift_ms, uint64_t net_stall_ms) {
  // An absent drift reads as 0 and cannot trigger the line by itself.
  int64_t d = drift_ms.value_or(0);
  return new_drops > 0 || d >= 81 || d <= -81 || net_stall_ms != 0;
}

player::PlaybackStats take_playback_stats(player::StatsState& st, player::AudioSink* audio,
                                          std::optional<int64_t> drift_ms, uint64_t position_ms, int64_t frame_pts_ms,
                                          std::pair<uint32_t, uint32_t> picture) {
  player::PlaybackStats ps;
  ps.av_drift_ms = drift_ms;
  ps.decoder = st.decoder.get();
  // Reads and clears in one step, so stall time added meanwhile goes into the next report instead
  // of being lost.
  const uint64_t stall = st.net_stall_ms.exchange(0);
  // Signed: buffered to 12000 with the frame at 9500 is 2500 ahead, and a buffer that ends before
  // the frame gives a negative value.
  const int64_t video_ahead = st.video_buffered_to_ms.load() - frame_pts_ms;
  const int64_t audio_ahead = st.audio_buffered_to_ms.load() - frame_pts_ms;
  st.video_buffer_ahead_ms.store(video_ahead);
  st.audio_buffer_ahead_ms.store(audio_ahead);
  st.net_stall_last_ms.store(stall);
  ps.position_ms = position_ms;
  ps.frames_decoded = st.frames_decoded.load();
  ps.frames_dropped = st.frames_dropped.load();
  ps.frames_late = st.frames_late.load();
  ps.underruns = st.underruns.load();
  ps.net_stall_ms = stall;
  ps.video_buffer_ahead_ms = video_ahead;
  ps.audio_buffer_ahead_ms = audio_ahead;
  ps.video_last_segment = st.video_last_segment.load();
  ps.stall_events = st.stall_events.load();
  ps.pipeline_retries = st.pipeline_retries.load();
  ps.runs_behind_real_time = st.runs_behind_real_time.load();
  ps.render_gap_max_ms = st.render_gap_max_ms.load();
  ps.judder_frames = st.judder_frames.load();
  for (size_t i = 0; i < 4; ++i) ps.interval_hist[i] = st.interval_hist[i].load();
  ps.bandwidth_bps = st.bandwidth_bps.load();
  ps.video_size = picture;
  if (audio) ps.peak_db = audio->last_peak_db();
  return ps;
}

}  // namespace player::sync

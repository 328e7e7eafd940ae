/*
 * Turns the sink's played-output counter into the media time heard now, filling the gaps between
 * its steps with wall time. now_us reads sink and clock first, then decides under the mutex
 * whether to follow the counter, let it stand for a while, or run on the wall from an anchor once
 * it has stood too long. Results based on the counter pass through from_played_us for the rate map
 * and start offset; without a counter the time comes straight from origin_. Pause time is taken
 * out by means of the running total the caller passes in.
 */
#include "player/sync/media_clock.h"

#include <cstdlib>

#include "utils/log.h"

namespace player::sync {

namespace {

constexpr const char* kTarget = "player::player::sync";

int64_t to_ms(SteadyClock::duration d) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

}  // namespace

namespace clock {

SteadyClock::duration wall_played(SteadyClock::time_point now, SteadyClock::time_point since,
                                  SteadyClock::duration paused_now, SteadyClock::duration paused_then) {
  using D = SteadyClock::duration;
  D wall = now > since ? now - since : D::zero();
  D paused = paused_now > paused_then ? paused_now - paused_then : D::zero();
  // With 5 s of wall time and a pause total grown from 1 s to 3 s, the result is 3 s.
  return wall > paused ? wall - paused : D::zero();
}

uint64_t clock_monotonic_ns() {
  static const SteadyClock::time_point epoch = SteadyClock::now();
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(SteadyClock::now() - epoch).count());
}

}  // namespace clock

MediaClock::MediaClock(std::shared_ptr<player::AudioSink> audio, SteadyClock::time_point origin,
                       std::shared_ptr<const player::HoldCell> paused, std::shared_ptr<player::StatsState> stats,
                       std::shared_ptr<RateMap> rate_map, int64_t target_us, NowFn now)
    : audio_(std::move(audio)),
      origin_(origin),
      paused_(std::move(paused)),
      stats_(std::move(stats)),
      rate_map_(std::move(rate_map)),
      target_us_(target_us),
      now_(now ? std::move(now) : NowFn([] { return SteadyClock::now(); })) {}

int64_t MediaClock::from_played_us(int64_t played_us) const {
  int64_t media = rate_map_ ? rate_map_->media_us(played_us) : played_us;
  // Tested before adding, so the sum saturates instead of overflowing. A position still inside the
  // output latency is negative and can end up as 0 below.
  int64_t v = media > INT64_MAX - target_us_ ? INT64_MAX : media + target_us_;
  return v < 0 ? 0 : v;
}

int64_t MediaClock::now_us(SteadyClock::duration paused_total) {
  std::optional<uint64_t> played_opt = audio_ ? audio_->played_since_flush_ms() : std::nullopt;
  if (!played_opt) {
    using D = SteadyClock::duration;
    SteadyClock::time_point now = now_();
    D d = now > origin_ ? now - origin_ : D::zero();
    d = d > paused_total ? d - paused_total : D::zero();
    D lat = std::chrono::milliseconds(audio_ ? audio_->output_latency_ms() : 0);
    d = d > lat ? d - lat : D::zero();
    return std::chrono::duration_cast<std::chrono::microseconds>(d).count();
  }
  const uint64_t played = *played_opt;
  const auto latency = static_cast<int64_t>(std::min<uint64_t>(audio_->output_latency_ms(), 1'000'000));
  // Read before the lock, so another caller may already have stored a later instant; wall_played
  // then yields 0 rather than a negative span.
  const SteadyClock::time_point now = now_();
  std::lock_guard lk(m_);
  State& s = state_;
  const bool paused_like = (paused_ && paused_->is_held()) || stats_->audio_starving.load() ||
                           stats_->video_starving.load();
  // Moves along with the counter while held, so it ends up as the position at release. The longer
  // freeze limit then applies until 250 ms more have played, e.g. from 5000 up to 5250.
  if (paused_like) s.hold_since_ms = played;

  bool adopt = !s.last_change_at.has_value();
  if (s.last_change_at) {
    if (played > s.last_played_ms) {
      s.ever_advanced = true;
      if (s.hold_since_ms && played >= *s.hold_since_ms + kHoldReleaseMs) s.hold_since_ms.reset();
      adopt = true;
    } else if (s.fallback_anchor) {
      int64_t wall_ms = to_ms(clock::wall_played(now, *s.fallback_anchor, paused_total, s.paused_at_anchor));
      return from_played_us((s.fallback_base_ms + wall_ms - latency) * 1000);
    }
  }
  if (adopt) {
    if (s.fallback_anchor) {
      int64_t wall_ms = to_ms(clock::wall_played(now, *s.fallback_anchor, paused_total, s.paused_at_anchor));
      // With a base of 10010 and 5000 ms on the wall the expected position is 15010; a counter at
      // 15100 is 90 ms off, within kReadoptMs.
      int64_t diff = static_cast<int64_t>(played) - (s.fallback_base_ms + wall_ms);
      if (std::llabs(diff) <= kReadoptMs) {
        QM_INFO(kTarget, "[clock] audio position advancing again at {}ms — re-adopting the audio master", played);
      } else {
        QM_WARN(kTarget,
                "[clock] audio position advancing again at {}ms, {}ms {} the wall clock — re-anchoring to the audio "
                "master (picture {} once)",
                played, std::llabs(diff), diff >= 0 ? "ahead of" : "behind", diff >= 0 ? "skips" : "holds");
      }
      s.fallback_anchor.reset();
    }
    s.last_change_at = now;
    s.last_played_ms = played;
    s.paused_at_change = paused_total;
  }

  const int64_t frozen_ms = to_ms(clock::wall_played(now, *s.last_change_at, paused_total, s.paused_at_change));
  const int64_t threshold = (s.ever_advanced && !s.hold_since_ms) ? kFrozenMs : kFrozenHeldMs;
  const auto last_ms = static_cast<int64_t>(s.last_played_ms);
  if (!paused_like && frozen_ms >= threshold) {
    s.fallback_anchor = now;
    // Only the overshoot past the limit is added: frozen at 10000 for 3010 ms against a limit of
    // 3000 gives a base of 10010.
    s.fallback_base_ms = last_ms + frozen_ms - threshold;
    s.paused_at_anchor = paused_total;
    stats_->clock_wall_fallbacks.fetch_add(1, std::memory_order_relaxed);
    QM_WARN(kTarget,
            "[clock] audio position frozen at {}ms for {}ms while playing                  (ever_advanced={}) — "
            "master clock falls back to the wall;                  the audio output is dead or absent",
            s.last_played_ms, frozen_ms, s.ever_advanced);
    return from_played_us((s.fallback_base_ms - latency) * 1000);
  }
  int64_t us = last_ms * 1000;
  // Once the counter has moved, a last value of 10000 reads as 10030 after 30 ms and stays at
  // 10080 from 80 ms on, so a stuck counter cannot carry the clock far. While held past 80 ms it
  // reads 10000.
  if (frozen_ms < kInterpolateMs) {
    if (s.ever_advanced)
      us += std::chrono::duration_cast<std::chrono::microseconds>(
                clock::wall_played(now, *s.last_change_at, paused_total, s.paused_at_change))
                .count();
  } else if (s.ever_advanced && !paused_like) {
    us += kInterpolateMs * 1000;
  }
  return from_played_us(us - latency * 1000);
}

}  // namespace player::sync

/*
 * Turns clock readings and frame positions into waits, skips and draw deadlines, without state of
 * its own. A frame is first checked against the target and the last position, then judged early or
 * late, then given a deadline that the caller hands back as prev for the next frame. Overflow
 * saturates instead of wrapping.
 */
#include "player/sync/video_pacing.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace player::sync {

namespace {

constexpr int64_t kMs = 1'000'000;

int64_t sat_mul(int64_t a, int64_t b) {
  int64_t r;
  if (__builtin_mul_overflow(a, b, &r))
    return (a < 0) != (b < 0) ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
  return r;
}

int64_t sat_add(int64_t a, int64_t b) {
  int64_t r;
  if (__builtin_add_overflow(a, b, &r)) return b > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
  return r;
}

}  // namespace

int64_t divide_by_rate(int64_t value, double rate) {
  if (rate == 1.0) return value;
  double v = static_cast<double>(value) / rate;
  if (std::isnan(v)) return 0;
  // The bound is 2^63, since the i64 maximum has no exact double; casting a value that large would
  // be undefined.
  if (v >= 9.2233720368547758e18) return std::numeric_limits<int64_t>::max();
  if (v <= -9.2233720368547758e18) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(v);
}

bool passes_target_gate(int64_t pts_us, int64_t discard_below_us) {
  return discard_below_us <= 0 || pts_us >= discard_below_us;
}

Backward classify_backward(uint64_t frame_count, uint64_t last_ms, uint64_t p_ms) {
  if (frame_count == 0 || last_ms < p_ms) return Backward::No;
  return last_ms - p_ms <= 10'000 ? Backward::AlreadyShown : Backward::FarBehind;
}

Lateness judge_lateness(int64_t clock_ms, int64_t p_ms, double rate) {
  Lateness l;
  if (clock_ms <= p_ms) {
    l.early = true;
    // The wait ends 35 ms before the frame: p 1100 and clock 1000 give 65 ms at rate 1.0, 32 ms at
    // 2.0.
    int64_t e = p_ms < 35 ? 0 : p_ms - 35;
    if (clock_ms < e) l.wait_ms = divide_by_rate(e - clock_ms, rate);
    return l;
  }
  l.late_ms = clock_ms - p_ms;
  if (l.late_ms >= 81) {
    l.log_late = true;
    // 81 ms late gives 1 and skips nothing; 126 ms gives 3, so up to 2 queued frames.
    int64_t n = l.late_ms / 42;
    if (n >= 2) l.skip_up_to = static_cast<uint32_t>(std::min<int64_t>(n - 1, std::numeric_limits<uint32_t>::max()));
  }
  return l;
}

Deadline plan_deadline(int64_t now_ns, int64_t r_us, int64_t v_us, int64_t p_ms, double rate,
                       std::optional<PrevDeadline> prev) {
  Deadline d;
  d.late_frame = v_us / 1000 > p_ms + 45;
  d.to_go_ns = divide_by_rate(sat_mul(std::max<int64_t>(0, r_us - v_us), 1000), rate);
  const int64_t clock_target = sat_add(now_ns, d.to_go_ns);
  int64_t target = clock_target;
  if (prev) {
    int64_t step = divide_by_rate(sat_mul(r_us - prev->pos_us, 1000), rate);
    int64_t predicted = sat_add(prev->deadline_ns, step);
    // A prediction 32 ms short of the clock target moves 2 ms towards it.
    target = sat_add(predicted, (clock_target - predicted) / 16);
    target = std::clamp(target, clock_target - 40 * kMs, sat_add(clock_target, 40 * kMs));
  }
  d.deadline_ns = std::min(target, sat_add(now_ns, 250 * kMs));
  return d;
}

int64_t early_sleep_ns(int64_t deadline_ns, int64_t now_ns) {
  int64_t s = deadline_ns - now_ns - 21'500'000;
  return s > 0 ? s : 0;
}

}  // namespace player::sync

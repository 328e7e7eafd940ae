// Per-frame decisions of the video sync loop, as pure functions of their
// inputs (positions in ms or µs, monotonic times in ns), so the loop itself
// only waits, draws and counts.
#pragma once

#include <cstdint>
#include <optional>

namespace player::sync {

// value / rate toward zero; exactly 1.0 leaves it unchanged, NaN gives 0,
// results past the i64 range saturate.
int64_t divide_by_rate(int64_t value, double rate);

// Frames with a pts below discard_below_us are not shown; <= 0 disables.
bool passes_target_gate(int64_t pts_us, int64_t discard_below_us);

enum class Backward : uint8_t { No, AlreadyShown, FarBehind };
// last_ms: position of the last frame drawn; frame_count: frames drawn.
Backward classify_backward(uint64_t frame_count, uint64_t last_ms, uint64_t p_ms);

struct Lateness {
  bool early = false;
  int64_t wait_ms = 0;    // early wait before the deadline step (rate-divided)
  int64_t late_ms = 0;    // > 0 when behind the clock
  bool log_late = false;  // 81 ms or more behind
  uint32_t skip_up_to = 0;  // queued frames that may replace this one
};
Lateness judge_lateness(int64_t clock_ms, int64_t p_ms, double rate);

struct Deadline {
  int64_t deadline_ns = 0;
  int64_t to_go_ns = 0;
  bool late_frame = false;  // the clock is more than 45 ms past the frame
};
struct PrevDeadline {
  int64_t deadline_ns;
  int64_t pos_us;
};
// r_us: the frame's media time; v_us: the clock now; p_ms: the frame's
// position; prev: the previous frame's deadline and position. The deadline
// follows the media cadence, corrected by 1/16 of the error per frame,
// never more than 40 ms from the clock nor more than 250 ms ahead.
Deadline plan_deadline(int64_t now_ns, int64_t r_us, int64_t v_us, int64_t p_ms, double rate,
                       std::optional<PrevDeadline> prev);
// How long an early frame sleeps before yielding up to deadline − 20 ms.
int64_t early_sleep_ns(int64_t deadline_ns, int64_t now_ns);

}  // namespace player::sync

// The presentation gauge: how announced video frames reach the screen.
//
// Written by the player's frame-ready callback (player thread) and by the
// window's rendering notifier (before and after each window render); read
// by the heads-up display. Independent atomics without ordering between
// them: a reader may see a mix of old and new values. Never reset.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>

namespace hud {

struct UiPresent {
  std::atomic<uint64_t> frame_ready_ns{0};  // pending announcement; 0 = none, else >= 1
  std::atomic<uint64_t> max_present_latency_ms{0};
  std::atomic<uint64_t> late_presents{0};  // latency of 21 ms or more
  std::atomic<uint64_t> presents{0};
  std::atomic<uint64_t> last_present_ns{0};
  std::atomic<uint64_t> present_interval_ema_us{0};
  std::atomic<uint64_t> off_cadence_presents{0};  // 11 ms or more off the average
  std::atomic<uint64_t> gap_under_25ms{0};
  std::atomic<uint64_t> gap_25_to_42ms{0};
  std::atomic<uint64_t> gap_42_to_59ms{0};
  std::atomic<uint64_t> gap_59_to_200ms{0};
  std::atomic<uint64_t> render_start_ns{0};  // render in progress; 0 = none, else >= 1
  std::atomic<uint64_t> max_render_ms{0};
  std::atomic<uint64_t> render_ema_us{0};
};

// The process's gauge.
extern UiPresent UI_PRESENT;

// Nanoseconds since a process-wide monotonic epoch taken at the first call.
uint64_t mono_ns();

// The player announced a new frame at `now_ns`.
void record_frame_ready(UiPresent& g, uint64_t now_ns);
// The window starts a render at `now_ns`.
void record_render_start(UiPresent& g, uint64_t now_ns);

// What the end of a render asks the caller to log.
struct RenderEnd {
  std::optional<uint64_t> slow_render_ms;    // "[ui] slow render: {} ms"
  std::optional<uint64_t> present_gap_ms;    // "[ui] video present gap {} ms"
  bool presented = false;                    // an announced frame was presented
};
// The window finished a render at `now_ns`: render time, and the present of
// the pending announcement if any (latency, interval buckets, cadence).
RenderEnd record_render_end(UiPresent& g, uint64_t now_ns);

}  // namespace hud

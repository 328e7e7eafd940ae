/*
 * Times window renders and the path of a video frame from announcement to screen. Two functions
 * leave time stamps, and the end of a render takes them out, so each stamp counts once. Stamps are
 * in nanoseconds, averages in microseconds and maxima in milliseconds; all times passed in must
 * come from one clock.
 */
#include "playback/ui_present.h"

#include <chrono>

namespace hud {
namespace {

constexpr uint64_t kMs = 1'000'000;
constexpr uint64_t kUs = 1'000;

// A failed exchange reloads cur, so the loop ends once v is stored or another thread's value is as
// high.
void raise(std::atomic<uint64_t>& cell, uint64_t v) {
  uint64_t cur = cell.load();
  while (v > cur && !cell.compare_exchange_weak(cur, v)) {
  }
}

// With 16,000 as average and 24,000 as sample the result is 17,000.
uint64_t ema(uint64_t avg, uint64_t sample) { return avg == 0 ? sample : (7 * avg + sample) / 8; }

uint64_t since(uint64_t now, uint64_t then) { return now > then ? now - then : 0; }

}  // namespace

UiPresent UI_PRESENT;

uint64_t mono_ns() {
  static const auto epoch = std::chrono::steady_clock::now();
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - epoch).count());
}

// A second announcement before the render replaces the first, so latency counts from the newest.
void record_frame_ready(UiPresent& g, uint64_t now_ns) { g.frame_ready_ns.store(now_ns > 0 ? now_ns : 1); }

void record_render_start(UiPresent& g, uint64_t now_ns) { g.render_start_ns.store(now_ns > 0 ? now_ns : 1); }

RenderEnd record_render_end(UiPresent& g, uint64_t now_ns) {
  RenderEnd out;
  if (const uint64_t start = g.render_start_ns.exchange(0); start != 0) {
    const uint64_t d = since(now_ns, start);
    raise(g.max_render_ms, d / kMs);
    if (d > 99'999'999) out.slow_render_ms = d / kMs;
    g.render_ema_us.store(ema(g.render_ema_us.load(), d / kUs));
  }
  const uint64_t ready = g.frame_ready_ns.exchange(0);
  // A render without a new frame updates only the render times.
  if (ready == 0) return out;
  out.presented = true;
  const uint64_t latency = since(now_ns, ready);
  raise(g.max_present_latency_ms, latency / kMs);
  if (latency > 20'999'999) g.late_presents.fetch_add(1);
  g.presents.fetch_add(1);
  const uint64_t prev = g.last_present_ns.exchange(now_ns);
  if (prev == 0) return out;
  const uint64_t interval_us = since(now_ns, prev) / kUs;
  if (interval_us >= 100'000 && interval_us < 200'000) out.present_gap_ms = interval_us / 1000;
  // Long pauses stay out of buckets and average, but the next interval already starts from this
  // present.
  if (interval_us >= 200'000) return out;
  const uint64_t ms = interval_us / 1000;
  (ms < 25 ? g.gap_under_25ms : ms < 42 ? g.gap_25_to_42ms : ms < 59 ? g.gap_42_to_59ms : g.gap_59_to_200ms)
      .fetch_add(1);
  const uint64_t avg = g.present_interval_ema_us.load();
  if (avg != 0) {
    // Compared before the sample is mixed in: 33,333 against 16,667 is off by 16,666 and counts.
    const uint64_t diff = interval_us > avg ? interval_us - avg : avg - interval_us;
    if (diff >= 11'000) g.off_cadence_presents.fetch_add(1);
  }
  g.present_interval_ema_us.store(ema(avg, interval_us));
  return out;
}

}  // namespace hud

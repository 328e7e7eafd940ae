/*
 * Judges from successive readings whether the audio output still consumes, and separately logs
 * pipeline counters from a background thread. tick remembers the last consumed count and when it
 * rose: a rise is progress, while standing still past a limit asks for a rebuild, or for giving up
 * if one was already counted. WatchdogGuard owns the thread from constructor to destructor and
 * shares no state with tick.
 */
#include "player/sync/watchdog.h"

#include <pthread.h>

#include "utils/log.h"

namespace player::sync {

namespace {
constexpr const char* kTarget = "player::player::sync";

uint64_t ms_between(OutputWatchdog::Clock::time_point a, OutputWatchdog::Clock::time_point b) {
  return b > a ? static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(b - a).count()) : 0;
}
}  // namespace

OutputWatchdog::Decision OutputWatchdog::tick(const Reading& r) {
  Decision d;
  // After a normal audio end the output stops while video finishes: not a death.
  if (r.stop || r.audio_ended) return {Action::End, 0, 0};
  // Forgetting the progress keeps paused time out of the stall. held_ stays set until consumption
  // next rises, which selects the after-hold limit.
  if (r.held) {
    progress_.reset();
    healthy_since_.reset();
    held_ = true;
    return d;
  }
  if (!r.consumed_ms) {
    progress_.reset();
    healthy_since_.reset();
    return d;
  }
  const uint64_t c = *r.consumed_ms;
  d.consumed_ms = c;
  // The first reading is only a baseline; a later one must exceed it to count as progress.
  if (!progress_) {
    progress_ = Progress{c, r.now};
    return d;
  }
  if (c > progress_->consumed_ms) {
    progress_ = Progress{c, r.now};
    ever_advanced_ = true;
    held_ = false;
    if (!healthy_since_) healthy_since_ = r.now;
    if (r.rebuilds != 0 && r.now - *healthy_since_ >= kHealthy) d.action = Action::ResetBudget;
    return d;
  }
  uint64_t stalled_ms;
  if (ever_advanced_) {
    stalled_ms = ms_between(progress_->at, r.now);
    auto limit = held_ ? kStallAfterHold : kStall;
    if (stalled_ms < static_cast<uint64_t>(limit.count())) return d;
  } else {
    // Ready sent and nothing consumed since: silent playback unless judged.
    if (!r.ready_at) return d;
    // Counts from the later of the two: Ready at 10 s and a baseline at 12 s give 3 s standing at
    // 15 s, not 5.
    auto since = std::max(*r.ready_at, progress_->at);
    stalled_ms = ms_between(since, r.now);
    if (stalled_ms < static_cast<uint64_t>(std::chrono::milliseconds(kDeadFromStart).count())) return d;
  }
  d.standing_ms = stalled_ms;
  d.action = r.rebuilds != 0 ? Action::GiveUp : Action::Rebuild;
  return d;
}

WatchdogGuard::WatchdogGuard(uint64_t gen, std::shared_ptr<player::StatsState> stats,
                             std::shared_ptr<const std::atomic<uint64_t>> position_ms,
                             std::shared_ptr<const std::atomic<bool>> stop_flag, std::chrono::milliseconds period,
                             std::shared_ptr<player::HoldCell> hold)
    : stats_(std::move(stats)),
      position_ms_(std::move(position_ms)),
      stop_flag_(std::move(stop_flag)),
      hold_(std::move(hold)) {
  // The callback captures its own copy of the sleep_ pointer, not this, so it does not depend on
  // the guard object.
  if (hold_)
    on_clear_ = hold_->on_clear([sleep = sleep_] {
      // Taken so that a thread between its test of the hold and its wait
      // still gets the notification.
      { std::lock_guard lk(sleep->m); }
      sleep->cv.notify_all();
    });
  try {
    thread_ = std::thread([this, gen, period] { run(gen, period); });
  } catch (const std::system_error&) {
    // Playback goes on without the statistics thread.
  }
}

WatchdogGuard::~WatchdogGuard() {
  {
    // Cleared under the mutex, so the thread cannot miss it between testing run and starting to
    // wait.
    std::lock_guard lk(sleep_->m);
    sleep_->run = false;
  }
  sleep_->cv.notify_all();
  // Not joinable when the thread failed to start.
  if (thread_.joinable()) thread_.join();
}

void WatchdogGuard::run(uint64_t gen, std::chrono::milliseconds period) {
  pthread_setname_np(pthread_self(), "qm-watchdog");
  Sleep& sl = *sleep_;
  std::unique_lock lk(sl.m);
  auto held = [this] { return hold_ && hold_->is_held(); };
  for (;;) {
    if (!sl.run || (stop_flag_ && stop_flag_->load())) return;
    // True means run was cleared. False means a full period passed, and a report is due unless
    // held.
    if (sl.cv.wait_for(lk, period, [&] { return !sl.run; })) return;
    if (held()) {
      // Nothing moves until the release; the next report a period after it.
      sl.cv.wait(lk, [&] { return !sl.run || !held(); });
      continue;
    }
    if (log::enabled(log::Level::Debug, kTarget)) {
      const auto& s = *stats_;
      QM_DEBUG(kTarget,
               "[watchdog gen {}] a_seg={} a_dec={} a_sync={} a_sunk={} | v_seg={} v_dec={} v_ren={} | pos={}ms", gen,
               s.audio_segments_consumed.load(), s.audio_frames_sent.load(), s.audio_frames_synced.load(),
               s.audio_chunks_sent.load(), s.video_segments_consumed.load(), s.frames_decoded.load(),
               s.frames_rendered.load(), position_ms_ ? position_ms_->load() : 0);
    }
    reports_.fetch_add(1);
  }
}

}  // namespace player::sync

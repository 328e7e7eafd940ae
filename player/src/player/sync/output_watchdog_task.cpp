/*
 * Runs a coroutine that samples the output's consumption on each tick, lets OutputWatchdog judge
 * the reading and carries out the verdict. Waiting and resetting the budget go back to the loop;
 * ending, giving up and rebuilding finish the task, so one task asks for at most one rebuild. It
 * does so by leaving the position to resume at in pending_seek and then signalling stop, both
 * under that cell's lock. The rebuild count sits in the shared stats, not in the task.
 */
#include "player/sync/output_watchdog_task.h"

#include "player/events.h"
#include "player/stop_ticker.h"
#include "player/sync/starvation.h"
#include "player/sync/watchdog.h"
#include "utils/log.h"

namespace player::sync {

namespace {

constexpr const char* kTarget = "player::player::sync";
constexpr auto kHeldRecheck = std::chrono::minutes(1);

}  // namespace

rt::Task<WatchdogEnd> audio_output_watchdog(OutputWatchdogInputs in) {
  auto& stats = *in.stats;
  // Compared again before a rebuild: if it was 7 here and is 8 by then, a seek has come in and the
  // rebuild is dropped.
  const uint64_t epoch_at_start = in.seek_epoch ? in.seek_epoch->load() : 0;
  OutputWatchdog wd;
  player::StopTicker ticker(in.stop);
  for (;;) {
    auto tick = ticker.sleep(OutputWatchdog::kTick);
    const bool ticked = co_await std::move(tick);
    if (!ticked) co_return WatchdogEnd::Stopped;
    OutputWatchdog::Reading r;
    r.now = OutputWatchdog::Clock::now();
    r.stop = in.stop_flag && in.stop_flag->load();
    r.audio_ended = in.audio_ended && in.audio_ended();
    // A starving side counts as held, so output that stands for lack of data is not presented to
    // the watchdog as plain playing.
    r.held = (in.paused && in.paused->is_held()) || stats.video_starving.load() || stats.audio_starving.load();
    r.consumed_ms = in.audio->consumed_since_flush_ms();
    r.ready_at = in.ready_at ? in.ready_at() : std::nullopt;
    r.rebuilds = stats.audio_output_rebuilds.load();
    const OutputWatchdog::Decision d = wd.tick(r);
    switch (d.action) {
      case OutputWatchdog::Action::Wait:
        // Paused by the hold: every tick until the resume would only say so
        // again, so the task sleeps on the hold itself (the limit is a mere
        // backstop).
        if (in.paused && in.paused->is_held()) {
          auto resumed = ticker.within(kHeldRecheck, in.paused->wait_clear());
          const bool released = co_await std::move(resumed);
          // A false result can also mean that the one-minute limit ran out; only a stop ends the
          // task, otherwise the loop ticks again.
          if (!released && ticker.stopped()) co_return WatchdogEnd::Stopped;
        }
        continue;
      case OutputWatchdog::Action::End:
        co_return r.stop ? WatchdogEnd::Stopped : WatchdogEnd::StoodDown;
      case OutputWatchdog::Action::ResetBudget:
        QM_INFO(kTarget, "[audio-watchdog gen {}] output healthy again — resetting the rebuild budget", in.gen);
        stats.audio_output_rebuilds.store(0);
        continue;
      case OutputWatchdog::Action::GiveUp:
        QM_ERROR(kTarget,
                 "[audio-watchdog gen {}] audio output still dead (consumed {}ms) after {} rebuild(s) — giving up "
                 "rather than playing on without sound",
                 in.gen, d.consumed_ms, r.rebuilds);
        in.events->send(player::events::Error{
            player::PlayerErrorKind::Kind::AudioOutput,
            fmt::format("audio output stopped ({}ms, standing {}ms) and could not be restored by a pipeline rebuild",
                        d.consumed_ms, d.standing_ms)});
        co_return WatchdogEnd::GaveUp;
      case OutputWatchdog::Action::Rebuild:
        break;
    }
    QM_WARN(kTarget,
            "[audio-watchdog gen {}] audio output stopped consuming at {}ms for {}ms while playing — rebuilding the "
            "pipeline to get sound back",
            in.gen, d.consumed_ms, d.standing_ms);
    // The guard lives until the coroutine returns, so the checks, the stored position and the stop
    // signal all happen under one lock.
    auto cell = co_await in.pending_seek->lock();
    // A stop or seek that came in while we waited for the lock wins.
    const bool still_ours = (!in.seek_epoch || in.seek_epoch->load() == epoch_at_start) && !cell->has_value() &&
                            !in.stop->is_set() && !(in.stop_flag && in.stop_flag->load());
    if (!still_ours) co_return WatchdogEnd::Stopped;
    // Counted only after the ownership check, so a rebuild dropped there uses up no budget.
    stats.audio_output_rebuilds.fetch_add(1);
    stats.debug.log("audio",
                    fmt::format("output stopped at {} ms for {} ms, rebuilding the pipeline", d.consumed_ms,
                                d.standing_ms));
    // Began comes back only if neither side was starving, so a stall already announced gets no
    // second Buffering event.
    if (report_starvation(stats, true, true) == Starvation::Began)
      in.events->send(player::events::Buffering{player::BufferingReason::Stall});
    *cell = std::chrono::milliseconds(in.position_ms ? in.position_ms->load() : 0);
    if (in.stop_flag) in.stop_flag->store(true);
    in.audio->flush();
    in.audio->set_paused(true);
    in.stop->signal();  // before the lock goes, so the play task sees both together
    co_return WatchdogEnd::Rebuilt;
  }
}

}  // namespace player::sync

/*
 * Takes decoded frames one at a time, holds each until it is due on the media clock, draws it and
 * publishes position, drift and health. Each turn first sits out a pause or audio starvation, then
 * receives a frame, drops it if it is before the target or already shown, paces it, draws it and
 * updates the counters. Time that must not count as playing is added to held, which the clock and
 * the wall time both subtract. After such a hold the drift gauge starts again, or the gap would
 * look like drift.
 */
#include "player/sync/video_sync_loop.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "player/events.h"
#include "player/stop_ticker.h"
#include "player/sync/frame_wait.h"
#include "player/sync/lipsync_probe.h"
#include "player/sync/media_clock.h"
#include "player/sync/presentation_stats.h"
#include "player/sync/starvation.h"
#include "player/sync/video_pacing.h"
#include "rt/sleep.h"
#include "utils/log.h"

namespace player::sync {

namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;
using decoders::DecodedVideoFrame;
constexpr const char* kTarget = "player::player::sync";

// false: stopped.
rt::Task<bool> race_stop(rt::Task<void> op, player::StopSignal& stop) {
  // A stop that is already set returns before op is started.
  if (stop.is_set()) co_return false;
  auto ex = co_await asio::this_coro::executor;
  auto wait = stop.wait();
  auto group = asio::experimental::make_parallel_group(asio::co_spawn(ex, std::move(op), asio::deferred),
                                                       asio::co_spawn(ex, std::move(wait), asio::deferred));
  auto [order, e1, e2] = co_await group.async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  (void)e1;
  (void)e2;
  // order[0] is the index of the operation that finished first, and 0 is op. A stop set by the
  // time this resumes still wins.
  co_return order[0] == 0 && !stop.is_set();
}

int64_t ms_of(Clock::duration d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); }

// After a pause the output may have closed its stream and opens it again:
// until it plays, the clock stands and the picture waits for it. An output
// without a played position, or one that stays silent past kOutputStartMs
// (dead, or nothing left to play), is not waited for longer. false: stopped.
constexpr auto kOutputStartMs = std::chrono::milliseconds(2000);
rt::Task<bool> wait_output_playing(player::AudioSink& audio, player::StopTicker& ticker) {
  const std::optional<uint64_t> from = audio.played_since_flush_ms();
  if (!from) co_return true;
  const auto until = Clock::now() + kOutputStartMs;
  while (Clock::now() < until) {
    const std::optional<uint64_t> now = audio.played_since_flush_ms();
    // Any change ends the wait, a falling count included; losing the position altogether ends it
    // too.
    if (!now || *now != *from) co_return true;
    auto nap = ticker.sleep(std::chrono::milliseconds(5));
    const bool ok = co_await std::move(nap);
    if (!ok) co_return false;
  }
  co_return true;
}

}  // namespace

rt::Task<void> video_sync_loop(VideoSyncInputs in) {
  // These references point into what in owns. It is taken by value and so lives in the coroutine
  // frame, which keeps them valid across each suspension.
  auto& stats = *in.stats;
  auto& stop = *in.stop;
  auto& audio = *in.audio;
  // The pacing waits: one timer wait each, the stop signal watched once for the loop's life.
  player::StopTicker ticker(in.stop);
  const int64_t start_ms = std::chrono::duration_cast<std::chrono::milliseconds>(in.start_position).count();
  const int64_t start_us = std::chrono::duration_cast<std::chrono::microseconds>(in.start_position).count();
  const uint64_t duration_ms = static_cast<uint64_t>(std::max<int64_t>(0, ms_of(in.duration)));
  MediaClock clock(in.audio, in.clock_origin, in.hold, in.stats, in.rate_map, start_us);
  // Total time the timeline stood still. A new kind of wait that should not count as playback has
  // to be added here and must set timeline_held.
  Clock::duration held{};
  bool target_reached = in.discard_below_us <= 0;
  uint32_t pre_target_drops = 0;
  uint32_t backward_streak = 0;
  bool first_seen = false, frame_shown = false, playing_sent = false, starving = false, timeline_held = false;
  std::optional<Clock::time_point> starvation_start;
  uint64_t last_p = 0, frame_count = 0;
  std::optional<PrevDeadline> prev_deadline;
  std::optional<int64_t> prev_clock;
  const auto loop_start = Clock::now();
  // Starting one second back makes the first drawn frame send Position and Stats at once instead
  // of after a full interval.
  auto last_position_at = loop_start - std::chrono::seconds(1);
  auto last_health_at = loop_start - std::chrono::seconds(1);
  uint32_t audio_epoch = audio.clock_epoch();
  DriftGauge gauge;
  RealTimePace pace;
  // The counters may already hold earlier counts, so the first health line is measured from their
  // values at loop start.
  uint64_t prev_wall = 0, prev_dropped = stats.frames_dropped.load(), prev_decoded = stats.frames_decoded.load();
  std::optional<Clock::time_point> last_drift_warning;
  std::pair<uint32_t, uint32_t> picture{0, 0};
  // The flag is a plain atomic and cannot wake a sleeping coroutine, so it is tested again after
  // the pacing waits as well as at the top of each turn.
  auto stopped = [&] { return stop.is_set() || (in.stop_flag && in.stop_flag->load()); };
  auto is_held = [&] { return in.hold && in.hold->is_held(); };
  // 10 s after the origin with 3 s held gives 7000. When held is the larger, the result is 0,
  // because a negative count would wrap in the unsigned type.
  auto wall_ms = [&] {
    auto d = Clock::now() - in.clock_origin;
    return d > held ? static_cast<uint64_t>(ms_of(d - held)) : 0;
  };

  QM_INFO(kTarget, "[vsync gen {}] loop start (seek_offset={}ms origin={}ms)", in.generation, start_ms,
          in.origin_us / 1000);
  for (;;) {
    if (stopped()) co_return;
    // Pause: the hold cell's wait-until-clear, so a stop between test and wait is never lost.
    if (is_held() && frame_shown) {
      const auto t = Clock::now();
      // What the transport reports stands still while held.
      stats.clock_sample.with([](std::optional<player::ClockSample>& c) {
        if (c) c->advancing = false;
      });
      auto op = in.hold->wait_clear();
      const bool resumed = co_await race_stop(std::move(op), stop);
      if (!resumed) co_return;
      if (stopped()) co_return;
      // The wait for the output is part of the pause: neither the clock nor
      // the picture counts it as playing time.
      auto playing = wait_output_playing(audio, ticker);
      const bool ok = co_await std::move(playing);
      held += Clock::now() - t;
      timeline_held = true;
      if (!ok || stopped()) co_return;
      // The next frame drawn outside a hold then sends Playing again.
      playing_sent = false;
    }
    while (stats.audio_starving.load()) {
      const auto t = Clock::now();
      auto nap = ticker.sleep(std::chrono::milliseconds(100));
      const bool ok = co_await std::move(nap);
      if (!ok) co_return;
      // While video is starving too, its recovery below adds the whole span since
      // starvation_start, so adding the nap here would count it twice.
      if (!starving) held += Clock::now() - t;
      timeline_held = true;
    }
    std::optional<DecodedVideoFrame> frame;
    // The 300 ms limit also brings the loop back to the pause and stop tests when no frames
    // arrive.
    auto next = next_frame(in.frames, ticker, std::chrono::milliseconds(300), frame);
    const Got got = co_await std::move(next);
    if (got == Got::Closed || got == Got::Stopped) co_return;
    if (got == Got::Timer) {
      bool suppressed = false;
      {
        auto grace = stats.stall_grace_deadline.get();
        suppressed = grace && *grace > Clock::now();
      }
      // Only the first timeout of a gap gets in, and none does while the grace deadline lies
      // ahead. Later timeouts just go round until a frame comes.
      if (!suppressed && !starving) {
        starving = true;
        starvation_start = Clock::now();
        QM_WARN(kTarget, "[vsync] no frame for 300ms — entering buffering");
        // The event and the audio pause depend on the returned transition, not on the local flag;
        // recovery below pairs them with Ended.
        if (report_starvation(stats, false, true) == Starvation::Began) {
          in.events->send(player::events::Buffering{player::BufferingReason::Stall});
          audio.set_paused(true);
        }
      }
      continue;
    }
    if (starving) {
      const auto since = Clock::now() - *starvation_start;
      QM_INFO(kTarget, "[vsync] starvation recovered after {}ms", ms_of(since));
      stats.stall_ms_total.fetch_add(static_cast<uint64_t>(ms_of(since)));
      // starvation_start was set when the timer fired, so the 300 ms before it stay in the
      // timeline and only the rest is held.
      held += since;
      starvation_start.reset();
      timeline_held = true;
      starving = false;
      if (report_starvation(stats, false, false) == Starvation::Ended) {
        in.events->send(player::events::Playing{});
        // If the user paused during the gap, the audio stays paused.
        if (!is_held()) audio.set_paused(false);
      }
    }
    if (!target_reached) {
      // The gate works only until one frame passes. Frames dropped here are counted in
      // pre_target_drops, not in frames_dropped.
      if (!passes_target_gate(frame->pts_us, in.discard_below_us)) {
        ++pre_target_drops;
        continue;
      }
      target_reached = true;
      QM_DEBUG(kTarget, "[vsync] seek target reached: pts={}ms (dropped {} pre-target frames)",
               frame->pts_us / 1000, pre_target_drops);
    }
    const int64_t v0 = clock.now_us(held);
    const double rate = in.rate_map ? in.rate_map->applied_rate() : 1.0;
    // False on the first frame, which has no earlier reading to compare with, and whenever the
    // clock stood still.
    const bool clock_moved = prev_clock.has_value() && v0 > *prev_clock;
    stats.clock_sample.set(player::ClockSample{Clock::now(), static_cast<uint64_t>(v0), rate, clock_moved});
    prev_clock = v0;
    // Position relative to the origin: pts 5,500,000 µs with origin 500,000 µs gives 5000 ms. A
    // pts before the origin gives 0 rather than wrapping.
    auto pos_of = [&](const DecodedVideoFrame& f) {
      return static_cast<uint64_t>(std::max<int64_t>(0, f.pts_us - in.origin_us) / 1000);
    };
    uint64_t p = pos_of(*frame);
    const int64_t c = v0 / 1000;
    if (!first_seen) {
      first_seen = true;
      // Sent before this frame's pacing waits, so a loop waiting for the target is released
      // without waiting for the draw.
      in.video_at_target->signal();
      auto since = audio.played_since_flush_ms();
      QM_INFO(kTarget, "[vsync gen {}] first frame pts={}ms target={}ms clock={}ms audio_since_flush={}ms {}ms after loop start",
              in.generation, p, start_ms, c, since ? fmt::format("Some({})", *since) : std::string("None"),
              ms_of(Clock::now() - loop_start));
    }
    switch (classify_backward(frame_count, last_p, p)) {
      case Backward::AlreadyShown:
        if (backward_streak++ == 0)
          QM_INFO(kTarget, "[vsync] BACKWARD #{} pts={}ms last={}ms: dropping frames already shown", frame_count, p,
                  last_p);
        stats.frames_dropped.fetch_add(1);
        // This continues the outer loop. last_p stays as it was, so the following frames are still
        // compared with the last one drawn.
        continue;
      case Backward::FarBehind:
        QM_WARN(kTarget, "[vsync] BACKWARD #{} pts={}ms last={}ms Δ=-{}ms elapsed={}ms", frame_count, p, last_p,
                last_p - p, c);
        // More than 10 s back is taken as a real jump: the frame is drawn and its position becomes
        // the new last_p.
        break;
      case Backward::No:
        break;
    }
    if (backward_streak != 0) {
      QM_INFO(kTarget, "[vsync] dropped {} frames already shown; resuming at pts={}ms", backward_streak, p);
      backward_streak = 0;
    }
    const Lateness late = judge_lateness(c, static_cast<int64_t>(p), rate);
    if (late.early && late.wait_ms > 0) {
      // Coarse wait to about 35 ms before the frame; the finer deadline is planned afterwards from
      // fresh clock readings.
      auto wait = ticker.sleep(std::chrono::milliseconds(late.wait_ms));
      const bool ok = co_await std::move(wait);
      if (!ok || stopped()) co_return;
    }
    if (late.log_late) {
      QM_WARN(kTarget, "[vsync] LATE #{} pts={}ms elapsed={}ms late={}ms", frame_count, p, c, late.late_ms);
      uint32_t replaced = 0;
      // try_recv does not wait, so this takes only what is already queued and keeps the newest.
      // Each replacement discards one frame, which makes replaced the drop count. At 126 ms late
      // up to two are taken.
      for (uint32_t i = 0; i < late.skip_up_to; ++i) {
        auto next = in.frames.try_recv();
        if (!next) break;
        frame = std::move(next);
        p = pos_of(*frame);
        ++replaced;
      }
      stats.frames_dropped.fetch_add(replaced);
    }
    const auto r_us = std::max<int64_t>(0, frame->pts_us - in.origin_us);
    // The early wait may have used up time since v0 was read, so the deadline needs a new reading.
    const int64_t v = clock.now_us(held);
    const auto now_ns = static_cast<int64_t>(clock::clock_monotonic_ns());
    const Deadline dl = plan_deadline(now_ns, r_us, v, static_cast<int64_t>(p), rate, prev_deadline);
    if (dl.late_frame) stats.frames_late.fetch_add(1);
    // A late frame skips both waits below and is drawn at once.
    if (late.early) {
      const int64_t sleep_ns = early_sleep_ns(dl.deadline_ns, now_ns);
      if (sleep_ns > 0) {
        auto wait = ticker.sleep(std::chrono::nanoseconds(sleep_ns));
        const bool ok = co_await std::move(wait);
        if (!ok || stopped()) co_return;
      }
      auto ex = co_await asio::this_coro::executor;
      while (static_cast<int64_t>(clock::clock_monotonic_ns()) < dl.deadline_ns - 20'000'000) {
        // Posting lets other handlers on the executor run between tests of the time. The loop ends
        // 20 ms before the deadline, leaving that margin for the draw.
        co_await asio::post(ex, asio::use_awaitable);
        if (stopped()) co_return;
      }
    }
    // The planned deadline is kept, not the time actually reached, so one late wake-up does not
    // shift the cadence of later frames.
    prev_deadline = PrevDeadline{dl.deadline_ns, r_us};
    if (auto probe = lipsync_probe::probe())
      probe->on_frame(p, std::nullopt, audio.played_since_flush_ms(), audio.output_latency_ms());
    if (frame_count < 3)
      QM_DEBUG(kTarget, "[vsync] frame #{} pts_ms={} elapsed_ms={} pts_rel_ms={} pts_to_go_ms={} origin={}",
               frame_count, p, v / 1000, r_us / 1000, dl.to_go_ns / 1'000'000, in.origin_us / 1000);
    // Drift gauge and intervals.
    const uint64_t wall = wall_ms();
    if (timeline_held) {
      timeline_held = false;
      QM_DEBUG(kTarget, "[vsync] timeline held: re-baselining the A/V drift gauge");
      gauge.reset(Clock::now());
      pace.restart();
    }
    // A new epoch means audio positions no longer compare with the earlier samples, so the gauge
    // and the pace start afresh.
    if (uint32_t e = audio.clock_epoch(); e != audio_epoch) {
      audio_epoch = e;
      gauge.reset(Clock::now());
      pace.restart();
      QM_INFO(kTarget, "[vsync] audio clock epoch {}: re-baselining the A/V drift gauge", e);
    }
    gauge.sample(Clock::now(), wall, audio.played_ms(), audio.played_since_flush_ms());
    // Needs the previous frame's wall time and position, so it must run before both are
    // overwritten below.
    const FrameStep step = record_interval(stats, wall, prev_wall, p, last_p);
    // From Ready on: the wait for the output to start is start-up time.
    if (!in.video_at_target->ready_sent()) pace.restart();
    else if (const auto behind = pace.sample(stats, wall, p, rate, clock_moved); behind.fell_behind)
      QM_WARN(kTarget, "[vsync gen {}] picture {}ms behind real time at pts={}ms (clock {})", in.generation,
              behind.behind_ms, p, c);
    if (frame_count % 60 == 0)
      QM_DEBUG(kTarget, "[vsync] f#{} pts={}ms elapsed={}ms interval={}ms dpts={}ms pts_to_go={}ms", frame_count, p,
               v / 1000, step.interval_ms, step.dpts_ms, dl.to_go_ns / 1'000'000);
    prev_wall = wall;
    last_p = p;
    ++frame_count;
    // The last frame may end past the title's duration: report the duration.
    const uint64_t shown_ms = duration_ms > 0 ? std::min(p, duration_ms) : p;
    if (in.position_ms) in.position_ms->store(shown_ms);
    if (in.video) in.video->set_subtitle_pts(static_cast<int64_t>(p));
    if (!playing_sent && !is_held()) {
      in.events->send(player::events::Playing{});
      playing_sent = true;
    }
    // Size and pts are copied first, because the draw call takes the frame by move.
    picture = {frame->width, frame->height};
    const int64_t frame_pts_ms = frame->pts_us / 1000;
    const DrawResult drawn = in.draw ? in.draw(std::move(*frame)) : DrawResult::Drawn;
    frame.reset();
    frame_shown = true;
    stats.frames_rendered.fetch_add(1);
    stats.frames_decoded.fetch_add(1);
    if (drawn == DrawResult::FailingPersistently) {
      // A picture that can no longer be drawn: report it rather than freeze.
      in.events->send(player::events::Error{player::PlayerErrorKind::Kind::UnsupportedGpu,
                                            "video frames can no longer be drawn on this GPU"});
      // The error goes out before the stop, which also reaches whoever else watches this shared
      // signal.
      in.stop->signal();
      co_return;
    }
    const auto now = Clock::now();
    if (now - last_position_at >= std::chrono::milliseconds(250)) {
      // The stream buffered less far sets the limit: video to 12000 ms, audio to 9000 ms and a
      // frame at 4000 ms report 5.0 s. The raw pts is used here, not the position relative to the
      // origin.
      const int64_t ahead = std::min(stats.video_buffered_to_ms.load(), stats.audio_buffered_to_ms.load()) - frame_pts_ms;
      in.events->send(player::events::Position{std::chrono::milliseconds(shown_ms), in.duration, stats.bandwidth_bps.load(),
                                               static_cast<float>(std::max<int64_t>(0, ahead)) / 1000.0f});
      last_position_at = now;
    }
    if (now - last_health_at >= std::chrono::seconds(1)) {
      const std::optional<int64_t> drift = gauge.take_min();
      if (drift) {
        stats.av_drift_ms.store(*drift);
        // The maximum is kept as a magnitude, so -80 ms outranks 50 ms.
        player::atomic_max(stats.av_drift_max_ms, *drift < 0 ? -*drift : *drift);
        if (drift_warning_due(*drift, now, last_drift_warning))
          QM_WARN(kTarget, "[vsync] A/V drift {}ms (+ = audio behind video)", *drift);
      }
      player::PlaybackStats ps = take_playback_stats(stats, in.audio.get(), drift, p, frame_pts_ms, picture);
      const uint64_t stall = ps.net_stall_ms;
      in.events->send(player::events::Stats{std::move(ps)});
      const uint64_t dropped = stats.frames_dropped.load(), decoded = stats.frames_decoded.load();
      // A counter lower than last time gives 0 instead of a huge unsigned difference.
      const uint64_t drops = dropped > prev_dropped ? dropped - prev_dropped : 0;
      const uint64_t dec = decoded > prev_decoded ? decoded - prev_decoded : 0;
      prev_dropped = dropped;
      prev_decoded = decoded;
      if (health_line_due(drops, drift, stall))
        QM_WARN(kTarget, "[vsync gen {}] HEALTH drops=+{}/s decoded={}/s drift={}ms net_stall={}ms res={}x{}",
                in.generation, drops, dec, drift.value_or(0), stall, picture.first, picture.second);
      last_health_at = now;
    }
  }
}

}  // namespace player::sync

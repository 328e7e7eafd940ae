/*
 * Runs one playback from start to finish as a loop of generations, with a fresh pipeline built
 * around one start position in each pass. Encoded data flows from the supervisor and the audio
 * pipeline as decoded frames through two channels into the sync loops, which start once video is
 * ready and audio is ready or has been waited for long enough. A generation shares one stop signal
 * and stop flag; they are replaced under the pending_seek lock, which also guards the seek target
 * that decides whether the loop goes round again. The supervisor and audio tasks are joined before
 * the next generation is built.
 */
#include "player/play_task.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "decoders/ffmpeg_audio.h"
#include "net/body_pool.h"
#include "player/bitrate_tick.h"
#include "player/pipeline/audio_pipeline.h"
#include "player/pipeline/net_io.h"
#include "player/stop_ticker.h"
#include "player/supervisor.h"
#include "player/sync/audio_sync_loop.h"
#include "player/sync/output_watchdog_task.h"
#include "player/sync/rate.h"
#include "player/sync/video_at_target.h"
#include "player/sync/video_sync_loop.h"
#include "player/sync/watchdog.h"
#include "renderers/audio/audio_renderer.h"
#include "renderers/video_renderer.h"
#include "rt/sleep.h"
#include "rt/timeout.h"
#include "utils/log.h"
#include "utils/memory.h"

namespace player::player {

namespace {

namespace asio = boost::asio;
using std::chrono::duration_cast;
using std::chrono::milliseconds;
using std::chrono::nanoseconds;
constexpr std::string_view kTarget = "player::player";
// Bounds the wait for the earlier play task; after it that task is aborted, so a stuck one cannot
// hold up the new playback.
constexpr auto kPreviousJoin = std::chrono::seconds(5);
constexpr auto kAudioReadyWait = std::chrono::seconds(3);

// Truncates toward zero, so 1.9 ms gives 1.
int64_t ms_of(nanoseconds d) { return duration_cast<milliseconds>(d).count(); }

// TimedOut means that the third awaitable finished first. For the audio wait that is a sleep, but
// for the video wait it is the supervisor's end, with no time limit involved.
enum class Ready : uint8_t { Raised, Stopped, TimedOut };

// The first of the notification, the stop and `other` (TimedOut).
rt::Task<Ready> ready_or_stop(rt::Notify& ready, StopSignal& stop, rt::Task<void> timer) {
  // A stop that is already set wins even over a waiting notification, and the two waits and the
  // timer are then not started.
  if (stop.is_set()) co_return Ready::Stopped;
  auto ex = co_await asio::this_coro::executor;
  auto ready_wait = ready.notified();
  auto stop_wait = stop.wait();
  auto group = asio::experimental::make_parallel_group(asio::co_spawn(ex, std::move(ready_wait), asio::deferred),
                                                       asio::co_spawn(ex, std::move(stop_wait), asio::deferred),
                                                       asio::co_spawn(ex, std::move(timer), asio::deferred));
  // wait_for_one cancels the other two once one completes, but the group itself completes after
  // all three have ended. The references to ready and stop are therefore no longer in use when
  // this returns. order lists the operations by completion, so order[0] is the index of the
  // winner: 0 ready, 1 stop, 2 timer.
  auto [order, e1, e2, e3] = co_await group.async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  (void)e1;
  (void)e2;
  (void)e3;
  co_return order[0] == 0 ? Ready::Raised : order[0] == 1 ? Ready::Stopped : Ready::TimedOut;
}

// Maps the renderer's outcome to what the video loop acts on. A dropped frame counts as drawn, so
// it is not reported as a failure; a single failed import and a persistent failure stay distinct.
sync::DrawResult draw_on(renderers::VideoRenderer& r, decoders::DecodedVideoFrame&& frame) {
  switch (r.render_frame(frame)) {
    case renderers::RenderOutcome::Drawn:
    case renderers::RenderOutcome::Dropped:
      return sync::DrawResult::Drawn;
    case renderers::RenderOutcome::ImportFailed:
      return sync::DrawResult::Failed;
    case renderers::RenderOutcome::ImportFailing:
      return sync::DrawResult::FailingPersistently;
  }
  // Reached only if the renderer returns a value outside the enumerators above.
  return sync::DrawResult::Failed;
}

// One generation's shared objects.
struct Generation {
  uint64_t number = 0;
  // Counted from the start of the title, whereas start.target is on the media timeline and
  // includes the origin.
  nanoseconds position{0};
  StartPoint start;
  // The stop comes in two forms: a signal that coroutines can await and, below, a flag that can be
  // polled. A normal end raises just the signal, so the flag still tells an outside stop from a
  // finished generation.
  std::shared_ptr<StopSignal> stop;
  std::shared_ptr<std::atomic<bool>> stop_flag;
  // Shared by the video loop, the audio loop and the watchdog's ready_at callback, so they agree
  // on whether Ready has been sent.
  std::shared_ptr<sync::VideoAtTarget> video_at_target = std::make_shared<sync::VideoAtTarget>();
  std::shared_ptr<std::atomic<bool>> audio_ended = std::make_shared<std::atomic<bool>>(false);
  // Empty until a watchdog tick finds that Ready was sent; it keeps the time of that tick.
  std::shared_ptr<Locked<std::optional<std::chrono::steady_clock::time_point>>> ready_at =
      std::make_shared<Locked<std::optional<std::chrono::steady_clock::time_point>>>();
};

}  // namespace

// Works in title time, so the segments' origin is subtracted from their end. With duration 0,
// segments covering 10 s to 70 s and position 90 s, the result is 60 s. With neither a duration
// nor segments, a position is just kept from being negative.
nanoseconds within_title(nanoseconds position, nanoseconds duration, const tracks::SegmentList& video) {
  position = std::max(position, nanoseconds{0});
  if (duration.count() > 0) return std::min(position, duration);
  if (video.empty()) return position;
  const nanoseconds origin = video.front().start;
  const nanoseconds end = video.back().end;
  return std::min(position, end > origin ? end - origin : nanoseconds{0});
}

// Turns a title position into segment indices and a discard threshold. With origin 10 s and
// position 7 s the target is 17 s; if the index found is that of a 14–18 s segment, segment_start
// is 4 s and discard_below_us is 17,000,000. Video and audio get separate indices because their
// segments need not line up; the origin comes from video alone.
StartPoint start_point(const tracks::SegmentList& video, const tracks::SegmentList& audio, nanoseconds position) {
  StartPoint p;
  p.origin = video.empty() ? nanoseconds{0} : video.front().start;
  // Saturating: a peer's or a key repeat's huge position must not wrap to the start.
  position = std::max(position, nanoseconds{0});
  // The comparison is made before the addition, so the sum is formed only when it fits.
  p.target = position > nanoseconds::max() - p.origin ? nanoseconds::max() : p.origin + position;
  p.video_index = net_io::find_segment_index(video, p.target);
  p.audio_index = net_io::find_segment_index(audio, p.target);
  const bool in_range = p.video_index < video.size();
  // Past the last segment the target stands in for the segment start. segment_start then equals
  // the position and nothing is discarded, unless the target was saturated above.
  const nanoseconds seg_media = in_range ? video[p.video_index].start : p.target;
  p.segment_start = seg_media > p.origin ? seg_media - p.origin : nanoseconds{0};
  // A segment that begins at or after the position has no lead-in to throw away, so 0 turns
  // discarding off.
  if (p.segment_start >= position) {
    p.discard_below_us = 0;
  } else {
    // The threshold is in media time and capped at the segment's end. A target in a gap behind the
    // segment therefore does not discard frames of the segment that follows.
    const nanoseconds end = in_range ? std::min<nanoseconds>(p.target, video[p.video_index].end) : p.target;
    p.discard_below_us = static_cast<uint64_t>(std::max<int64_t>(
        0, std::chrono::duration_cast<std::chrono::microseconds>(end).count()));
  }
  return p;
}

std::optional<PlayerEvent> end_event(bool stopped, uint64_t position_ms, nanoseconds duration) {
  if (stopped) return std::nullopt;
  const uint64_t duration_ms = static_cast<uint64_t>(std::max<int64_t>(0, ms_of(duration)));
  // With a duration of 3,600,000 ms, ending at 3,589,999 ms is reported as an error and ending at
  // 3,590,000 ms as the end of the stream. An unknown duration of 0 can never satisfy this test,
  // so it gives EndOfStream.
  if (position_ms + 10'000 < duration_ms) {
    QM_ERROR(kTarget, "[av_sync] stream ended prematurely at {}ms of {}ms — reporting as network error", position_ms,
             duration_ms);
    return PlayerEvent{events::Error{PlayerErrorKind::Kind::Network,
                                     fmt::format("stream ended prematurely at {}s of {}s (network outage?)",
                                                 position_ms / 1000, duration_ms / 1000)}};
  }
  return PlayerEvent{events::EndOfStream{}};
}

// Each way out of the generation loop is a break, so the cleanup at the bottom also runs after a
// fatal error. Keep it so: a co_return inside the loop would leave the bitrate tick running and
// the cache filled.
rt::Task<void> play_task(PlayTaskInputs in) {
  Player& player = in.player;
  Player::Slots& s = player.slots();
  // A shared owner of the slots, for callbacks and pointers handed to tasks that may outlive a
  // reference into this coroutine.
  auto slots = player.shared_slots();
  rt::Runtime* runtime = s.runtime;
  auto run_finished = std::make_shared<StopSignal>();

  // The earlier play task of this handle: stop it (as stop() does) and join it.
  if (in.previous) {
    {
      // The lock is held while the pending seek is cleared and the epoch moved, so the old task
      // cannot pick up a stale target and build another generation in between.
      auto guard = co_await s.pending_seek.lock();
      // Our own stop moves the epoch; anyone else's ends this task.
      const bool unchanged = s.seek_epoch.load() == in.epoch;
      s.seek_epoch.fetch_add(1);
      *guard = std::nullopt;
      // The flag is stored before the signal, so a task woken by the signal already finds the flag
      // set.
      s.stop_flag.get()->store(true);
      s.stop.get()->signal();
      // Takes over the task's own increment. If in.epoch and the slot are both 4, the slot becomes
      // 5 and in.epoch follows. If the slot was already 5, it becomes 6 while in.epoch stays 4,
      // and the first pass below ends the task unless a new seek is pending.
      if (unchanged) in.epoch = s.seek_epoch.load();
    }
    auto join = in.previous->join();
    auto joining = rt::timeout(kPreviousJoin, std::move(join));
    auto joined = co_await std::move(joining);
    if (!joined) {
      QM_WARN(kTarget, "[player] previous play task did not end within 5 s; aborting it");
      in.previous->abort();
    }
    in.previous.reset();
  }

  // Either cast gives null when the slot is empty or holds another kind of output. Without
  // audio_out the generation ends with an error; without renderer the video loop just gets no draw
  // function.
  auto audio_out = std::dynamic_pointer_cast<renderers::audio::AudioRenderer>(s.audio);
  auto renderer = std::dynamic_pointer_cast<renderers::VideoRenderer>(s.video);
  // These pointers address members of the slots but share ownership of the whole object, so a task
  // holding one keeps the slots alive.
  std::shared_ptr<rt::Notify> video_ready(slots, &s.video_ready);
  std::shared_ptr<rt::Notify> audio_ready(slots, &s.audio_ready);
  std::shared_ptr<HoldCell> hold(slots, &s.hold);
  std::shared_ptr<sync::PendingSeek> pending_seek(slots, &s.pending_seek);
  std::shared_ptr<const std::atomic<uint64_t>> seek_epoch(slots, &s.seek_epoch);

  // The bitrate tick, once per play task.
  rt::spawn(s.executor,
            bitrate_tick_loop([p = player.clone()]() mutable { p.abr_tick(); }, run_finished, hold), kTarget);

  // One decoder goes on from generation to generation; it dies with the task.
  auto decoder_shelf = std::make_shared<decode::DecoderShelf>();
  bool first = true;
  for (;;) {
    Generation gen;
    {
      // Taking the target, installing the new signals and noting the epoch happen under one lock.
      // Whoever holds it next sees a consistent set: either the seek is still pending or this
      // generation already has its own signals.
      auto guard = co_await s.pending_seek.lock();
      std::optional<nanoseconds> target = *guard;
      *guard = std::nullopt;
      if (target) {
        gen.position = *target;
      } else if (!first || s.seek_epoch.load() != in.epoch) {
        // A stop or reset after play() (or after the last seek) is kept.
        QM_INFO(kTarget, "[player] stop() arrived before the rebuild — not restarting");
        break;
      } else {
        // take() is used, so the stored start position serves this first generation and later ones
        // depend on a pending seek.
        gen.position = s.start_position.take().value_or(nanoseconds{0});
      }
      first = false;
      s.title_ended = false;
      // Fresh signals: a late task of the last generation never sees a
      // cleared flag.
      gen.stop = std::make_shared<StopSignal>();
      gen.stop_flag = std::make_shared<std::atomic<bool>>(false);
      s.stop.set(gen.stop);
      s.stop_flag.set(gen.stop_flag);
      in.epoch = s.seek_epoch.load();
    }
    // The output is emptied and paused before the new audio pipeline exists, so sound from the
    // last generation does not run into this one.
    if (s.audio) {
      s.audio->set_passthrough(nullptr);
      s.audio->flush();
      s.audio->set_paused(true);
    }
    // The breaks from here to the audio output check come before this generation spawns its tasks,
    // so there is nothing to join on those paths.
    auto video_rep = s.video_representation.get();
    if (!video_rep) break;
    auto audio_rep = s.audio_representation.get();
    if (!audio_rep) break;
    if (video_rep->segments.empty() || audio_rep->segments.empty()) {
      s.bus->send(events::Error{PlayerErrorKind::Kind::ManifestParse, "selected representation has no media segments"});
      break;
    }
    if (!audio_out) {
      s.bus->send(events::Error{PlayerErrorKind::Kind::AudioOutput, "no audio output to play on"});
      break;
    }
    // The position is clamped first because everything below, including the published position,
    // derives from it.
    gen.position = within_title(gen.position, in.duration, video_rep->segments);
    gen.start = start_point(video_rep->segments, audio_rep->segments, gen.position);
    const auto& st = gen.start;
    QM_DEBUG(kTarget, "[play] start: target={}ms seg_start={}ms discard_below={}ms vidx={} aidx={} segs={}",
             ms_of(gen.position), ms_of(st.segment_start), st.discard_below_us / 1000, st.video_index, st.audio_index,
             video_rep->segments.size());

    // position_ms is in title time, the buffered marks in media time. With origin 10 s and
    // position 30 s they start at 30,000 and 40,000, which means that nothing is buffered ahead
    // yet.
    s.position_ms->store(static_cast<uint64_t>(std::max<int64_t>(0, ms_of(gen.position))));
    s.stats->video_buffered_to_ms.store(ms_of(st.target));
    s.stats->audio_buffered_to_ms.store(ms_of(st.target));
    s.stats->origin_ms.store(static_cast<uint64_t>(std::max<int64_t>(0, ms_of(st.origin))));
    s.stats->discard_below_us.store(st.discard_below_us);
    s.stats->video_starving.store(false);
    s.stats->audio_starving.store(false);
    s.stats->start_too_slow.store(false);
    // Stays set until the video wait below has passed.
    s.stats->first_frame_pending.store(true);

    auto audio_decoder = std::make_unique<decoders::FfmpegAudioDecoder>();
    auto cell = std::make_shared<RepresentationCell>();
    s.representation_cell.set(cell);
    auto [video_tx, video_rx] = rt::channel<decoders::DecodedVideoFrame>(8);
    auto [audio_tx, audio_rx] = rt::channel<decoders::DecodedAudioFrame>(256);
    // Kept in optionals so that a receiver can be dropped explicitly when the generation ends
    // before the sync loops take it.
    std::optional<rt::Receiver<decoders::DecodedVideoFrame>> video_frames(std::move(video_rx));
    std::optional<rt::Receiver<decoders::DecodedAudioFrame>> audio_frames(std::move(audio_rx));
    gen.number = PIPELINE_GEN.fetch_add(1);

    supervisor::SupervisorInputs sup;
    sup.runtime = runtime;
    sup.representation = *video_rep;
    sup.start_index = st.video_index;
    // The sender is moved, not shared, so this function keeps no sending end that would hold the
    // channel open after the pipeline finishes.
    sup.frames = std::move(video_tx);
    sup.video_ready = video_ready;
    sup.stop = gen.stop;
    sup.stop_flag = gen.stop_flag;
    sup.decoder_factory = in.decoder_factory;
    sup.decoder_shelf = decoder_shelf;
    sup.device = in.device;
    sup.client = s.http;
    sup.cache = in.cache;
    sup.stats = s.stats;
    sup.representation_cell = cell;
    sup.position_ms = s.position_ms;
    sup.bus = s.bus;
    sup.capacity = in.capacity;
    sup.max_width = in.max_width;
    sup.max_height = in.max_height;
    sup.force_8bit = s.force_8bit;
    sup.origin = st.origin;
    // Captures the shared slots by value, so the callback stays usable for as long as the
    // supervisor keeps it.
    sup.store_start_position = [slots](nanoseconds p) { slots->start_position.set(p); };
    sup.generation = gen.number;
    auto supervisor_task = rt::spawn(s.executor, supervisor::video_supervisor(std::move(sup)), kTarget);

    pipeline::AudioPlayInputs ap;
    ap.runtime = runtime;
    ap.representation = *audio_rep;
    ap.start_index = st.audio_index;
    ap.capacity = in.capacity;
    ap.stop = gen.stop;
    ap.audio_ready = audio_ready;
    ap.frames = std::move(audio_tx);
    ap.decoder = std::move(audio_decoder);
    ap.client = s.http;
    ap.cache = in.cache;
    ap.stats = s.stats;
    ap.output_rate = audio_out->sample_rate();
    ap.output_channels = audio_out->channels();
    // The audio result goes to the cell as the pipeline ends: the audio sync
    // loop reports a failure (the play task only logs it after the join).
    auto audio_result = std::make_shared<sync::AudioResultCell>();
    // The lambda captures nothing and takes its data as parameters. Parameters are moved into the
    // coroutine frame, while captures would live in the lambda object, which can be gone before
    // the task resumes.
    auto audio_body = [](pipeline::AudioPlayInputs ap, std::shared_ptr<sync::AudioResultCell> cell) -> rt::Task<Status> {
      struct Fill {
        std::shared_ptr<sync::AudioResultCell> cell;
        std::optional<events::Error> error;
        // The destructor fills the cell, so the result also arrives when the coroutine is unwound
        // by an exception or destroyed at a suspension point.
        ~Fill() { cell->set(sync::AudioResult{true, std::move(error)}); }
      } fill{cell, std::nullopt};
      Status st = co_await pipeline::audio_play(std::move(ap));
      if (!st.ok())
        fill.error = events::Error{net_io::pipeline_error_kind(st.error().full()), st.error().full()};
      co_return st;
    };
    auto audio_task = rt::spawn(s.executor, audio_body(std::move(ap), audio_result), kTarget);

    s.video_ready_flag.store(false);
    s.last_switch.set(std::chrono::steady_clock::now());

    sync::OutputWatchdogInputs wd;
    wd.gen = gen.number;
    wd.audio = s.audio;
    wd.stats = s.stats;
    wd.events = s.bus;
    wd.paused = hold;
    wd.stop = gen.stop;
    wd.stop_flag = gen.stop_flag;
    wd.position_ms = s.position_ms;
    wd.pending_seek = pending_seek;
    wd.seek_epoch = seek_epoch;
    // Becomes true only when the audio loop ended because its frames ran out, not for its other
    // endings.
    wd.audio_ended = [flag = gen.audio_ended] { return flag->load(); };
    wd.ready_at = [vat = gen.video_at_target, at = gen.ready_at]() {
      // Noted at the first tick that sees Ready sent.
      return at->with([&](auto& v) {
        if (!v && vat->ready_sent()) v = std::chrono::steady_clock::now();
        return v;
      });
    };
    auto watchdog_task = rt::spawn(s.executor, sync::audio_output_watchdog(std::move(wd)), kTarget);

    // ---- The sync stage.
    bool title_end = false;  // this generation played to the end of the title
    // Passes the end on to the bus and remembers whether it was a real EndOfStream. A premature
    // end is sent as an error and leaves title_end false, so the title is not marked as ended.
    const auto send_end = [&](bool stopped) {
      std::optional<PlayerEvent> event = end_event(stopped, s.position_ms->load(), in.duration);
      if (!event) return;
      title_end = std::holds_alternative<events::EndOfStream>(*event);
      s.bus->send(std::move(*event));
    };
    {
      const BufferingReason reason = s.next_buffering_reason.take();
      QM_INFO(kTarget, "[pipeline gen {}] opening buffering, reason={}", gen.number, to_string(reason));
      s.bus->send(events::Buffering{reason});
      sync::WatchdogGuard stats_thread(gen.number, s.stats, s.position_ms, gen.stop_flag,
                                       sync::WatchdogGuard::kPeriod, hold);
      // A video side that ends cleanly without a frame (nothing at the
      // target) must not leave the generation waiting for one.
      auto supervisor_end = [](rt::JoinHandle<Status> t) -> rt::Task<void> { co_await t.state()->wait_finished(); };
      // The helper gets a copy of the join handle and just waits for the finish, so
      // supervisor_task can still be joined for its result below.
      auto video_wait = ready_or_stop(s.video_ready, *gen.stop, supervisor_end(supervisor_task));
      Ready video = co_await std::move(video_wait);
      if (video == Ready::TimedOut) {
        // Both may have come together: a raised notification wins.
        auto raised = s.video_ready.notified();
        // The short timeout makes this a poll: a permit that is already there is taken, otherwise
        // the wait gives up after 1 ms.
        auto check = rt::timeout(std::chrono::milliseconds(1), std::move(raised));
        if (co_await std::move(check)) video = Ready::Raised;
      }
      bool stopped = video == Ready::Stopped;
      // If the stop arrived together with the supervisor's end, this branch is skipped, and the
      // audio wait below returns Stopped at once when gen.stop is set.
      if (video == Ready::TimedOut && !gen.stop->is_set() && !gen.stop_flag->load()) {
        QM_INFO(kTarget, "[av_sync gen {}] video ended before its first frame", gen.number);
        // Ready is sent although no frame was drawn, followed by the end report. Setting stopped
        // afterwards only skips the sync stage, which keeps the end from being reported twice.
        gen.video_at_target->emit_ready(*s.bus, gen.position);
        send_end(false);
        stopped = true;
      }
      if (!stopped) {
        QM_DEBUG(kTarget, "[av_sync] video_ready passed (seek_offset={}ms)", ms_of(gen.position));
        s.video_ready_flag.store(true);
        s.stats->first_frame_pending.store(false);
        s.stats->start_too_slow.store(false);
        auto audio_wait = ready_or_stop(s.audio_ready, *gen.stop, rt::sleep(kAudioReadyWait));
        const Ready audio = co_await std::move(audio_wait);
        stopped = audio == Ready::Stopped;
        if (audio == Ready::TimedOut)
          QM_WARN(kTarget,
                  "[vsync] audio not ready after 3s — starting playback without waiting (guards the direct-mode video "
                  "codec against a backpressure stall)");
      }
      if (!stopped) {
        const auto audio_start = std::chrono::steady_clock::now();
        const auto now = std::chrono::steady_clock::now();
        // Chosen so that the time elapsed since clock_origin equals the title position. If now is
        // 100 s and the position 30 s, the origin is 70 s, and one second later the clock reads 31
        // s. When now is not larger than the position, subtracting would reach the clock's epoch
        // or go before it, so now is used.
        const auto clock_origin = now.time_since_epoch() > gen.position ? now - gen.position : now;
        const auto since_flush = audio_out->played_since_flush_ms();
        QM_INFO(kTarget,
                "[av_sync gen {}] spawning sync loops: target={}ms origin={}ms audio_since_flush={}ms (audio start "
                "waited {}ms)",
                gen.number, ms_of(gen.position), ms_of(st.origin),
                since_flush ? fmt::format("Some({})", *since_flush) : std::string("None"),
                ms_of(std::chrono::steady_clock::now() - audio_start));
        // One map for both loops, created from the output's sample rate.
        auto rate_map = std::make_shared<sync::RateMap>(audio_out->sample_rate());

        sync::VideoSyncInputs vs{.frames = std::move(*video_frames)};
        vs.generation = gen.number;
        vs.clock_origin = clock_origin;
        vs.start_position = gen.position;
        vs.origin_us = duration_cast<std::chrono::microseconds>(st.origin).count();
        vs.discard_below_us = static_cast<int64_t>(st.discard_below_us);
        // Drops the moved-from shell; the loop's inputs own the receiver from here on.
        video_frames.reset();
        vs.video = s.video;
        if (renderer)
          vs.draw = [renderer](decoders::DecodedVideoFrame&& f) { return draw_on(*renderer, std::move(f)); };
        vs.audio = s.audio;
        vs.position_ms = s.position_ms;
        vs.stop = gen.stop;
        vs.stop_flag = gen.stop_flag;
        vs.events = s.bus;
        vs.duration = in.duration;
        vs.hold = hold;
        vs.stats = s.stats;
        vs.video_at_target = gen.video_at_target;
        vs.rate_map = rate_map;

        sync::AudioSyncInputs as{.frames = std::move(*audio_frames)};
        audio_frames.reset();
        as.audio = audio_out;
        as.target_ms = ms_of(gen.position);
        as.origin_ms = ms_of(st.origin);
        as.stop = gen.stop;
        as.stop_flag = gen.stop_flag;
        as.stats = s.stats;
        as.events = s.bus;
        as.paused = hold;
        as.video_at_target = gen.video_at_target;
        as.rate_map = rate_map;
        as.audio_result = audio_result;

        // Both loops are joined before the end is reported, so position_ms is read after the video
        // loop has finished with it.
        auto video_loop = rt::spawn(s.executor, sync::video_sync_loop(std::move(vs)), kTarget);
        auto audio_loop_body = [](sync::AudioSyncInputs as, std::shared_ptr<std::atomic<bool>> ended) -> rt::Task<void> {
          const auto end = co_await sync::audio_sync_loop(std::move(as));
          if (end == sync::AudioSyncEnd::FramesEnded) ended->store(true);
        };
        auto audio_loop = rt::spawn(s.executor, audio_loop_body(std::move(as), gen.audio_ended), kTarget);
        (void)co_await video_loop.join();
        (void)co_await audio_loop.join();

        // Read before gen.stop is raised below; afterwards a normal end would look like a stop and
        // no event would be sent.
        send_end(gen.stop_flag->load() || gen.stop->is_set());
      }
      // Receivers never handed to a loop go now, so decoders blocked on a
      // full channel see it closed and their tasks can be joined.
      video_frames.reset();
      audio_frames.reset();
      // Raised after a normal end too: the supervisor and the audio pipeline share this signal and
      // are joined next.
      gen.stop->signal();
    }

    // The watchdog has no result to collect, so it is aborted rather than joined.
    watchdog_task.abort();
    auto supervisor_joined = co_await supervisor_task.join();
    net_io::log_task_result("video_supervisor", supervisor_joined);
    auto audio_joined = co_await audio_task.join();
    net_io::log_task_result("audio_play", audio_joined);
    QM_INFO(kTarget, "[player] pipeline gen {} tasks joined", gen.number);
    s.representation_cell.set(nullptr);

    bool again = false;
    {
      // The pending seek is only looked at here and left in place; the top of the loop takes it.
      // Checking under the lock keeps the decision and title_ended consistent for a seek that
      // arrives at the same moment.
      auto guard = co_await s.pending_seek.lock();
      again = guard->has_value();
      // Ended by the title's end, not by a stop (which moves the epoch):
      // a later seek starts playing again (the handle's seek task).
      s.title_ended = !again && title_end && s.seek_epoch.load() == in.epoch;
    }
    if (!again) break;
  }

  // What the playback held goes back to the system, not to the allocator.
  if (in.cache) in.cache->clear();
  net::detail::release_kept_body_buffers();
  memory::trim();
  // Ends the bitrate tick, which was started once for the whole task and not per generation.
  run_finished->signal();
  QM_INFO(kTarget, "[player] play() finished — no pending seek, pipeline released");
}

}  // namespace player::player

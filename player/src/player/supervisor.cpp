/*
 * Keeps one video pipeline run going from a start segment until the stream ends, the play is
 * stopped or failures exhaust the retries. The main coroutine sleeps until the play stop, the
 * run's end or a newer version of the representation cell. A cell change leads into a switch,
 * which prefetches the new representation while the old run plays on and then replaces the run in
 * place. A failed run is started again from the playback position after a growing delay. Each run
 * has its own stop signal and segment limits, so it can be ended alone, while position, stats and
 * the decoder handoff are shared.
 */
#include "player/supervisor.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "decoders/handoff.h"
#include "player/failure_log.h"
#include "player/pipeline/net_io.h"
#include "player/pipeline/video_pipeline.h"
#include "rt/sleep.h"
#include "rt/timeout.h"
#include "player/pipeline/track_info.h"
#include "player/switch_plan.h"
#include "utils/log.h"

namespace player::supervisor {

namespace {

namespace asio = boost::asio;
constexpr std::string_view kTarget = "player::player::supervisor";
// Compared after the count was raised, so failures 1 to 3 are retried and the fourth gives up.
constexpr uint32_t kMaxRetries = 3;
// Measured in playback position, not wall time: a series of failures is forgotten once playback
// got more than this far past the last one.
constexpr uint64_t kSeriesResetMs = 10'000;

// The control block of one pipeline run.
struct PipelineRun {
  // Assigned last: the task's inputs are built from the other fields, and the running task shares
  // those through their pointers.
  rt::JoinHandle<Status> task;
  std::shared_ptr<player::StopSignal> stop = std::make_shared<player::StopSignal>();
  // The polled twin of `stop`; signal() sets both.
  std::shared_ptr<std::atomic<bool>> stop_flag = std::make_shared<std::atomic<bool>>(false);
  // SIZE_MAX means no limit. A switch lowers it to the first segment the new run plays, and giving
  // the switch up lifts it again.
  std::shared_ptr<std::atomic<size_t>> download_stop_index = std::make_shared<std::atomic<size_t>>(SIZE_MAX);
  std::shared_ptr<std::atomic<size_t>> feed_end_index = std::make_shared<std::atomic<size_t>>(SIZE_MAX);
  // Read by a switch to choose its first segment and to see which request is under way; its `cut`
  // ends that request without stopping the run.
  std::shared_ptr<net_io::DownloadProgress> progress = std::make_shared<net_io::DownloadProgress>();
  // A switch stopped this run's download and was then given up: its end is
  // no end of the stream.
  bool cut_short = false;

  void signal() { signal_stop(stop_flag.get(), *stop); }
};

// The first three waits in next_wake are in this same order, which the mapping from index to value
// relies on.
enum class Woke : uint8_t { Stop, RunEnded, Cell };

// The first of the play stop, the run's end and a cell change; none is
// preferred when several are ready.
rt::Task<Woke> next_wake(player::StopSignal& stop, PipelineRun& run, player::RepresentationCell* cell,
                         uint64_t seen) {
  auto ex = co_await asio::this_coro::executor;
  auto stop_wait = stop.wait();
  auto run_wait = run.task.state()->wait_finished();
  // Cell and version are parameters rather than captures: the closure is a temporary, but
  // parameters are kept in the coroutine's own frame.
  auto cell_wait = [](player::RepresentationCell* cell, uint64_t seen) -> rt::Task<void> {
    if (!cell) {
      // Never completes unless cancelled.
      player::StopSignal never;
      co_await never.wait();
      co_return;
    }
    co_await cell->changed(seen);
  }(cell, seen);
  // The deferred operations start only at async_wait. With wait_for_one the first completion
  // cancels the other two, and the group resumes after all three have finished, so no wait is left
  // behind holding `run` or `cell`.
  auto group = asio::experimental::make_parallel_group(asio::co_spawn(ex, std::move(stop_wait), asio::deferred),
                                                       asio::co_spawn(ex, std::move(run_wait), asio::deferred),
                                                       asio::co_spawn(ex, std::move(cell_wait), asio::deferred));
  // `order` lists the waits as they completed, so order[0] is the winner. A wait that ended by an
  // exception counts as completed too, and the exception is dropped.
  auto [order, e1, e2, e3] = co_await group.async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  (void)e1;
  (void)e2;
  (void)e3;
  co_return order[0] == 0 ? Woke::Stop : order[0] == 1 ? Woke::RunEnded : Woke::Cell;
}

// true: the full delay passed; false: the play stop came first.
rt::Task<bool> sleep_or_stop(std::chrono::milliseconds d, player::StopSignal& stop) {
  // A stop that is already set must win, even against a delay of zero.
  if (stop.is_set()) co_return false;
  auto ex = co_await asio::this_coro::executor;
  auto stop_wait = stop.wait();
  auto timer = rt::sleep(d);
  auto group = asio::experimental::make_parallel_group(asio::co_spawn(ex, std::move(stop_wait), asio::deferred),
                                                       asio::co_spawn(ex, std::move(timer), asio::deferred));
  auto [order, e1, e2] = co_await group.async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  (void)e1;
  (void)e2;
  co_return order[0] == 1;
}

// Index of the first of three waits to complete; none is preferred.
rt::Task<size_t> race3(rt::Task<void> a, rt::Task<void> b, rt::Task<void> c) {
  auto ex = co_await asio::this_coro::executor;
  auto group = asio::experimental::make_parallel_group(asio::co_spawn(ex, std::move(a), asio::deferred),
                                                       asio::co_spawn(ex, std::move(b), asio::deferred),
                                                       asio::co_spawn(ex, std::move(c), asio::deferred));
  auto [order, e1, e2, e3] = co_await group.async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  (void)e1;
  (void)e2;
  (void)e3;
  co_return order[0];
}

// Takes its own copy of the handle and only waits for the finish; the result stays there for the
// caller's later join.
rt::Task<void> task_end(rt::JoinHandle<Status> task) { co_await task.state()->wait_finished(); }
// Holding the pointer by value keeps the signal alive for as long as the wait lasts.
rt::Task<void> stop_wait(std::shared_ptr<player::StopSignal> stop) { co_await stop->wait(); }

// Moves NEW's frames into the main channel once the gate opens.
rt::Task<void> frame_pump(std::shared_ptr<rt::Notify> gate, rt::Receiver<decoders::DecodedVideoFrame> rx,
                          rt::Sender<decoders::DecodedVideoFrame> tx) {
  // Nothing leaves `rx` before this returns, so NEW's frames cannot mix with OLD's.
  co_await gate->notified();
  while (auto frame = co_await rx.recv()) {
    auto send = tx.send(std::move(*frame));
    // A failed send means the main channel takes no more frames, so the pump ends.
    if (!(co_await std::move(send))) co_return;
  }
}

// A prefetch error is returned as the task's status, so the main loop counts it like a decode
// failure.
rt::Task<Status> restart_task(pipeline::VideoPrefetchInputs prefetch, pipeline::RunDecodeInputs run) {
  auto pre = co_await pipeline::video_prefetch(std::move(prefetch));
  if (!pre.ok()) co_return Err(std::move(pre).error());
  run.prefetch = std::move(*pre);
  auto result = co_await pipeline::run_decode(std::move(run));
  co_return result;
}


// Stops NEW and OLD, awaits OLD and ends the switch (bound to locals: g++ 12).
#define QM_SWITCH_STOP()                   \
  do {                                     \
    auto stopping = stop_all();            \
    const SwitchEnd e = co_await std::move(stopping); \
    co_return e;                           \
  } while (0)

// Installed, Abandoned and Rebuild send the main loop back to waiting on whatever `run` now holds.
// Stopped and Ended finish the supervisor with ok, Failed with an error.
enum class SwitchEnd : uint8_t { Installed, Abandoned, Rebuild, Stopped, Ended, Failed };

using PrefetchInputsFn = std::function<pipeline::VideoPrefetchInputs(size_t, const PipelineRun&,
                                                                     const tracks::VideoRepresenation*)>;

// An empty text stands for a clean end. The status is moved out of `joined`, so it can be read
// this way just once.
std::string failure_text(Result<Status, rt::JoinError>& joined) {
  if (!joined.ok()) return fmt::format("pipeline task panicked: {}", joined.error().message);
  Status st = std::move(joined).value();
  return st.ok() ? std::string() : st.error().full();
}

// Truncates toward zero: 1'999'999 ns gives 1 ms.
int64_t whole_ms(std::chrono::nanoseconds d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); }

int64_t ms_since(std::chrono::steady_clock::time_point t) { return whole_ms(std::chrono::steady_clock::now() - t); }

// The decoder inputs every run of this supervisor shares; the caller sets
// the source, the frames' channel and the gate.
pipeline::RunDecodeInputs decode_base(const SupervisorInputs& in, const PipelineRun& run,
                                      const std::shared_ptr<decode::DecoderHandoff>& handoff) {
  pipeline::RunDecodeInputs d;
  d.video_ready = in.video_ready;
  d.stats = in.stats;
  // Stop signal and flag come from the run, not from the supervisor's inputs, so ending one run
  // during a switch leaves the other alone.
  d.stop = run.stop;
  d.stop_flag = run.stop_flag;
  d.force_8bit = in.force_8bit;
  // A bare pointer: the supervisor's inputs have to hold the device for as long as the run uses
  // it.
  d.device = in.device.get();
  d.max_width = in.max_width;
  d.max_height = in.max_height;
  d.handoff = handoff;
  d.shelf = in.decoder_shelf;
  return d;
}

// Switches to `target` at a segment boundary while OLD plays on.
rt::Task<SwitchEnd> bitrate_switch(SupervisorInputs& in, tracks::VideoRepresenation target_value,
                                   tracks::VideoRepresenation& current, PipelineRun& run, player::FailureLog& failures,
                                   const std::shared_ptr<decode::DecoderHandoff>& handoff,
                                   std::optional<rt::JoinHandle<void>>& pump, const PrefetchInputsFn& prefetch_inputs) {
  using std::chrono::milliseconds;
  // Shared because the prefetch and decode tasks hold the representation by bare pointer and keep
  // a copy of this one beside it. `segs` refers into it as well.
  auto target = std::make_shared<tracks::VideoRepresenation>(std::move(target_value));
  const auto& segs = target->segments;
  const uint64_t pos0 = in.position_ms ? in.position_ms->load() : 0;
  // The stored position counts from the origin, while segment starts lie on the full timeline, so
  // the origin is added before comparing the two.
  const auto switch_pos = in.origin + milliseconds(pos0);
  switch_plan::FirstSegmentInputs plan_in;
  plan_in.segments = &segs;
  plan_in.position = switch_pos;
  plan_in.old_fetched = run.progress->fetched.load();
  plan_in.old_in_flight = run.progress->in_flight.load();
  // Equal bandwidth does not count as a switch up.
  plan_in.up = target->bandwidth > current.bandwidth;
  // A start the link could not carry: nothing shown, NEW fetches from OLD's
  // first segment on.
  const bool nothing_shown = in.stats->first_frame_pending.load();
  plan_in.nothing_shown = nothing_shown;
  plan_in.new_bandwidth = target->bandwidth;
  plan_in.measured_bytes_per_s = measured_download_bps(*in.stats);
  const switch_plan::FirstSegment first = switch_plan::first_new_segment(plan_in);
  const size_t switch_seg = first.index;
  if (first.moved_later) {
    QM_INFO(kTarget,
            "[abr] next boundary is only {}ms away, need ~{}ms to have                      seg {} ready ({:.1f} "
            "MiB) — switching one segment later",
            first.to_boundary_ms, first.need_ms, switch_seg - 1, first.seg_bytes / 1048576.0);
  }
  // With 40 segments, index 40 means OLD has left nothing for NEW to play. No limit has been set
  // yet, so there is nothing to undo here.
  if (switch_seg >= segs.size()) {
    QM_INFO(kTarget, "[abr] repr {} has fetched to the end; staying on it rather than switching to {}", current.id,
            target->id);
    co_return SwitchEnd::Abandoned;
  }
  QM_INFO(kTarget, "[abr] soft switch: repr {} -> {} from seg {} (pos {}ms)", current.id, target->id, switch_seg,
          whole_ms(switch_pos));
  in.stats->debug.log("abr", fmt::format("switch repr {} ({}p) -> {} ({}p) from segment {}, measured {:.1f} Mb/s",
                                         current.id, current.height, target->id, target->height, switch_seg,
                                         measured_download_bps(*in.stats) * 8 / 1e6));
  const auto switch_started = std::chrono::steady_clock::now();
  // OLD fetches nothing NEW plays, from the decision on: the limit first,
  // then the request in flight (its task publishes the request before it
  // reads the limit, so one of the two sees the other).
  run.download_stop_index->store(switch_seg);
  run.feed_end_index->store(switch_seg);
  const switch_plan::OldStop old_stop = switch_plan::stop_old(switch_seg, run.progress->in_flight.load());
  if (old_stop.end_request_in_flight) {
    QM_INFO(kTarget, "[abr] ending repr {}'s request for segment {}: repr {} plays it", current.id,
            run.progress->in_flight.load(), target->id);
    // Ends the one request, not the run: OLD goes on decoding the segments it has.
    run.progress->cut.signal();
  }
  // Lifting the limits may come too late, as OLD's download can already have stopped at them. The
  // mark tells the main loop that a clean end before the last segment then calls for a resume.
  auto give_up_switch = [&] {
    run.download_stop_index->store(SIZE_MAX);
    run.feed_end_index->store(SIZE_MAX);
    run.cut_short = true;
  };
  // Asks OLD for its decoder. The paths that do not want it, a given-up switch and the frame pump,
  // take the request back further down.
  handoff->request();
  PipelineRun new_run;
  // NEW's download must never outlive an abandoned or stopped switch.
  struct NewRunGuard {
    PipelineRun* r;
    bool keep = false;
    // Covers the early returns. It goes through `r`, so `keep` has to be set before new_run is
    // moved from: a moved-from run has null pointers.
    ~NewRunGuard() {
      if (!keep) r->signal();
    }
  } guard{&new_run};

  bool old_ended = false;  // OLD's task has ended and been joined
  // Both runs are signalled before OLD is awaited, so NEW winds down meanwhile. The join is
  // skipped once OLD has been joined elsewhere.
  auto stop_all = [&]() -> rt::Task<SwitchEnd> {
    new_run.signal();
    run.signal();
    if (!old_ended) (void)co_await run.task.join();
    co_return SwitchEnd::Stopped;
  };
  // OLD's end while it may still come; never once it has.
  auto never = std::make_shared<player::StopSignal>();
  // An ended task would win each further race at once, so its place is taken by a signal that
  // nobody sets.
  auto old_or_never = [&]() -> rt::Task<void> { return old_ended ? stop_wait(never) : task_end(run.task); };

  // 3. Prefetch.
  std::optional<Result<pipeline::VideoPrefetch>> pre;
  // Clears `pre` first, so a result left by a cancelled round is not taken for the new one. The
  // coroutine writes into this frame, which holds because race3 returns after its losers have
  // finished.
  auto start_prefetch = [&] {
    pre.reset();
    return [](pipeline::VideoPrefetchInputs p, std::shared_ptr<tracks::VideoRepresenation> keep,
                        std::optional<Result<pipeline::VideoPrefetch>>* out) -> rt::Task<void> {
    auto r = co_await pipeline::video_prefetch(std::move(p));
    out->emplace(std::move(r));
    (void)keep;
  }(
      [&] {
        auto p = prefetch_inputs(switch_seg, new_run, target.get());
        p.prime_target = 1;  // primed once NEW's first segment is in
        p.behind = [position = in.position_ms, origin = in.origin, stats = in.stats](const tracks::Segment& seg,
                                                                                     uint64_t bytes_left) {
          // Before the first frame the position stands still: nothing falls behind it.
          if (stats->first_frame_pending.load()) return false;
          const auto pos = origin + milliseconds(position ? position->load() : 0);
          return switch_plan::behind_position(seg, pos, bytes_left, measured_download_bps(*stats));
        };
        return p;
      }(),
      target, &pre);
  };
  // Index from race3: 0 the awaited work, 1 OLD's end, 2 the play stop.
  size_t won = 0;
  // Goes round a second time only when OLD ended cleanly before the prefetch was done. The race
  // cancelled that prefetch, so it starts afresh, and old_or_never then keeps index 1 from winning
  // again.
  for (;;) {
    {
      auto prefetching = start_prefetch();
      auto old_wait = old_or_never();
      auto play_stop = stop_wait(in.stop);
      auto racing = race3(std::move(prefetching), std::move(old_wait), std::move(play_stop));
      won = co_await std::move(racing);
    }
    if (won != 1) break;
    auto joined = co_await run.task.join();
    old_ended = true;
    const std::string text = failure_text(joined);
    // OLD played out what it had fetched before NEW's first segment: NEW
    // goes on from there.
    if (text.empty()) continue;
    // An error that arrives after the stop is taken as part of stopping and is not reported.
    if (in.stop_flag && in.stop_flag->load()) co_return SwitchEnd::Stopped;
    const uint64_t pos = in.position_ms ? in.position_ms->load() : 0;
    QM_ERROR(kTarget, "[video] supervisor: pipeline failed during an ABR prefetch at {}ms: {}", pos, text);
    in.stats->debug.log("pipeline", fmt::format("failed during an ABR prefetch: {}", text));
    if (in.store_start_position) in.store_start_position(milliseconds(pos));
    failures.push(pos, text);
    in.bus->send(player::events::Error{net_io::pipeline_error_kind(text),
                                       failures.summarize(fmt::format("during an ABR switch: {}", text), *in.stats)});
    // Ends the whole play, not just OLD; NEW is signalled by the guard on return.
    signal_stop(in.stop_flag.get(), *in.stop);
    co_return SwitchEnd::Failed;
  }
  if (won == 2) QM_SWITCH_STOP();
  // `pre` is still empty when the prefetch coroutine ended without storing a result, for example
  // by an exception that race3 dropped.
  if (!pre || !pre->ok()) {
    QM_ERROR(kTarget, "[abr] prefetch of repr {} failed; staying on {}: {}", target->id, current.id,
             pre ? pre->error().full() : std::string("cancelled"));
    (void)handoff->take();  // withdraw the request; OLD plays on
    give_up_switch();
    if (old_ended) {
      // OLD is gone already: the main loop starts it again where it is.
      run = PipelineRun{};
      run.cut_short = true;
      // A task that ends with ok at once. The main loop joins it, finds cut_short set and 0
      // segments fetched, and starts `current`, still OLD's representation, at the playback
      // position without counting a retry.
      run.task = in.runtime->spawn([]() -> rt::Task<Status> { co_return ok_status(); }(), kTarget);
    }
    co_return SwitchEnd::Abandoned;
  }
  pipeline::VideoPrefetch prefetch = std::move(**pre);
  // Turns false when decode_inputs moves the prefetch into a decode; the gauge step later looks at
  // it.
  bool prefetch_held = true;
  // NEW's buffer gauge, kept apart: on the frame-pump path the prefetch
  // moves into NEW's decode before OLD is gone, and the gauge must still
  // pass to NEW then.
  pipeline::VideoPrefetch gauge;
  gauge.high_water = prefetch.high_water;
  gauge.gauge_taken_over = prefetch.gauge_taken_over;

  // 4. Prime (at most 8 s).
  std::optional<std::string> old_failure;
  // An error is kept rather than acted on: whether it matters depends on how far playback is from
  // the boundary, which step 7 decides.
  auto old_end = [&](const char* during) -> rt::Task<void> {
    old_ended = true;
    auto joined = co_await run.task.join();
    std::string text = failure_text(joined);
    if (!text.empty() && joined.ok()) {
      QM_ERROR(kTarget, "[video] supervisor: pipeline failed during {}: {}", during, text);
      old_failure = std::move(text);
    }
  };
  bool primed = false;
  auto priming = [](std::shared_ptr<rt::Notify> n, bool* out) -> rt::Task<void> {
    // Without a notifier the wait ends at once and `primed` stays false.
    if (!n) co_return;
    auto w = n->notified();
    *out = co_await rt::timeout(std::chrono::seconds(8), std::move(w));
  }(prefetch.primed, &primed);
  {
    auto old_wait = old_or_never();
    auto play_stop = stop_wait(in.stop);
    auto racing = race3(std::move(priming), std::move(old_wait), std::move(play_stop));
    won = co_await std::move(racing);
  }
  if (won == 2) QM_SWITCH_STOP();
  if (won == 1) {
    auto ending = old_end("prime");
    co_await std::move(ending);
  } else if (primed) {
    QM_INFO(kTarget, "[abr] NEW primed {}ms after switch", ms_since(switch_started));
    // Only once primed, when NEW's first segment is in.
    prefetch.start_first_prepare();
  } else {
    QM_WARN(kTarget, "[abr] prefetch prime timed out after {}ms; swapping anyway", ms_since(switch_started));
  }

  // 5. The boundary (OLD's limits were set at the decision).
  const int64_t boundary_ms = switch_seg < segs.size() ? whole_ms(std::chrono::nanoseconds(segs[switch_seg].start)) : 0;
  // With a boundary other than 0, NEW decodes ahead behind a closed gate while OLD plays up to it.
  // With 0 there is nothing to wait for: NEW's decode starts after OLD has been joined and may
  // reuse its decoder.
  const bool pump_path = boundary_ms != 0;
  std::shared_ptr<rt::Notify> gate;
  std::optional<rt::JoinHandle<void>> new_pump;
  std::optional<rt::JoinHandle<Status>> new_decode;
  // `keep` stays in the coroutine frame because the prefetch points into the representation.
  auto run_body = [](pipeline::RunDecodeInputs d, std::shared_ptr<tracks::VideoRepresenation> keep) -> rt::Task<Status> {
    auto r = co_await pipeline::run_decode(std::move(d));
    (void)keep;
    co_return r;
  };
  // Moves `prefetch` away, so it may be called once per switch; the pump path and the direct path
  // each have their one call.
  auto decode_inputs = [&](pipeline::DecoderSource source, std::optional<rt::Sender<decoders::DecodedVideoFrame>> tx,
                           int64_t trim_us) {
    pipeline::RunDecodeInputs d = decode_base(in, new_run, handoff);
    d.source = std::move(source);
    d.prefetch = std::move(prefetch);
    prefetch_held = false;
    d.frames = std::move(tx);
    d.gate = decode::SwitchGate{trim_us, std::chrono::steady_clock::now()};
    return d;
  };
  if (pump_path) {
    // OLD decodes all it fetched: its feed ends first and no cutoff is armed,
    // so it never hands its decoder over and keeps its reorder buffer.
    (void)handoff->take();
    // Room for two frames: NEW can decode a little ahead, then has to wait for the gate.
    auto [tx, rx] = rt::channel<decoders::DecodedVideoFrame>(2);
    gate = std::make_shared<rt::Notify>();
    if (in.frames) new_pump = in.runtime->spawn(frame_pump(gate, std::move(rx), *in.frames), kTarget);
    // The trim lies 1 µs below the boundary because frames must be later than it to pass. For a
    // boundary at 6'000 ms it is 5'999'999, so the frame at exactly 6'000'000 is kept.
    new_decode = in.runtime->spawn(
        run_body(decode_inputs(pipeline::FreshDecoder{in.decoder_factory()}, std::move(tx), boundary_ms * 1000 - 1),
                 target),
        kTarget);
  }

  // 6. Wait for the boundary.
  int64_t pos_ms = static_cast<int64_t>(whole_ms(in.origin) + (in.position_ms ? in.position_ms->load() : 0));
  // If OLD has ended, nothing plays toward the boundary any more and waiting would be pointless.
  if (pump_path && !old_ended) {
    const auto wait_start = std::chrono::steady_clock::now();
    // OLD plays what it holds first: the cap starts after that media.
    const auto cap = std::chrono::seconds(15) + milliseconds(std::max<int64_t>(0, boundary_ms - pos_ms));
    for (;;) {
      pos_ms = whole_ms(in.origin) + static_cast<int64_t>(in.position_ms ? in.position_ms->load() : 0);
      // The last 150 ms count as reached, which leaves time for the teardown.
      if (pos_ms + 150 >= boundary_ms) break;
      if (std::chrono::steady_clock::now() - wait_start >= cap) {
        QM_WARN(kTarget, "[abr] boundary wait hit cap; switching mid-segment");
        break;
      }
      // Short naps, so the position is read again often. For a boundary at 12'000 ms, position
      // 11'800 gives 50 ms, while 8'000 would give 3'850 and is held to 120. The check above keeps
      // the value above zero.
      const auto nap = milliseconds(std::min<int64_t>(boundary_ms - (pos_ms + 150), 120));
      {
        auto napping = rt::sleep(nap);
        auto old_wait = task_end(run.task);
        auto play_stop = stop_wait(in.stop);
        auto racing = race3(std::move(napping), std::move(old_wait), std::move(play_stop));
        won = co_await std::move(racing);
      }
      if (won == 1) {
        auto ending = old_end("boundary wait");
        co_await std::move(ending);
        break;
      }
      if (won == 2) {
        // Otherwise the new pump would stay in its wait on the gate.
        if (gate) gate->notify_one();
        QM_SWITCH_STOP();
      }
    }
  }

  // 7. At the boundary.
  QM_INFO(kTarget, "[abr] reached boundary {}ms after switch (pos≈{}ms boundary={}ms)", ms_since(switch_started),
          pos_ms, boundary_ms);
  // NEW starts at the boundary, so committing now would skip the media OLD still owed. With the
  // boundary at 12'000 ms, a failure at 9'000 leads to a rebuild, but one at 11'900 is close
  // enough to commit.
  if (old_failure && pos_ms + 150 < boundary_ms) {
    QM_WARN(kTarget, "[abr] OLD failed at {}ms, before the boundary at {}ms: rebuilding repr {} from the current position",
            pos_ms, boundary_ms, target->id);
    new_run.signal();
    if (gate) gate->notify_one();
    (void)handoff->take();
    in.bus->send(player::events::TrackSwitched{player::TrackKind::Video, net_io::video_track_info(*target)});
    // Set before the main loop restarts, so the rebuild uses the new representation.
    current = *target;
    run = PipelineRun{};
    // A task that fails at once with OLD's error. The main loop thus treats it like any other
    // failed run: it counts a retry, backs off and starts `current` from the playback position.
    run.task = in.runtime->spawn(
        [](std::string text) -> rt::Task<Status> { co_return Err(Error(std::move(text))); }(*old_failure), kTarget);
    co_return SwitchEnd::Rebuild;
  }

  // 8. Commit.
  in.bus->send(player::events::TrackSwitched{player::TrackKind::Video, net_io::video_track_info(*target)});
  // Set before the teardown, so the time spent awaiting OLD falls within the grace.
  in.stats->stall_grace_deadline.set(std::chrono::steady_clock::now() + std::chrono::seconds(3));

  // 9. Tear OLD down.
  if (old_ended) {
    QM_INFO(kTarget, "[video gen {}] soft-swap: OLD repr {} already done", in.generation, current.id);
  } else {
    run.download_stop_index->store(switch_seg);
    // Signal before joining, or the join would last until OLD had played out what it holds.
    run.signal();
    QM_INFO(kTarget, "[video gen {}] soft-swap: awaiting OLD repr {} decode teardown", in.generation, current.id);
    (void)co_await run.task.join();
    QM_INFO(kTarget, "[video gen {}] soft-swap: OLD repr {} decode joined", in.generation, current.id);
  }
  // Runs after OLD has been joined, so the gauge has one writer at a time. On the pump path the
  // prefetch is already gone and `gauge` stands in for it.
  if (prefetch_held) {
    prefetch.take_over_buffer_gauge(*in.stats);
  } else if (gauge.high_water && gauge.gauge_taken_over) {
    gauge.take_over_buffer_gauge(*in.stats);
  }
  // Present when an earlier switch installed OLD through a pump. Its last frames should reach the
  // main channel before NEW's do, but a blocked pump may not hold up the switch for more than a
  // second.
  if (pump) {
    auto join = pump->join();
    auto bounded = rt::timeout(std::chrono::seconds(1), std::move(join));
    if (!(co_await std::move(bounded)))
      QM_WARN(kTarget, "[abr] OLD's frame pump still busy after 1 s; starting NEW anyway");
    pump.reset();
  }

  // 10. Start NEW.
  rt::JoinHandle<Status> new_task;
  if (pump_path) {
    // Kept for the next switch, which has to drain this pump in the same way.
    pump = std::move(new_pump);
    gate->notify_one();
    QM_INFO(kTarget, "[abr] OLD torn down {}ms after switch; warm handoff gate opened", ms_since(switch_started));
    new_task = std::move(*new_decode);
  } else {
    // Read again, since playback may have moved on during the teardown.
    pos_ms = whole_ms(in.origin) + static_cast<int64_t>(in.position_ms ? in.position_ms->load() : 0);
    // Nothing shown: NEW's first frame is the start's, none is trimmed.
    const int64_t trim_us = nothing_shown ? boundary_ms * 1000 - 1 : pos_ms * 1000;
    QM_INFO(kTarget, "[abr] OLD torn down {}ms after switch; NEW trimmed to pts>{}ms", ms_since(switch_started),
            trim_us / 1000);
    // Has to come before decode_inputs, which moves the prefetch away.
    const auto params =
        pipeline::video_decoder_params(prefetch, in.device.get(), in.force_8bit, in.max_width, in.max_height);
    pipeline::DecoderSource source = pipeline::FreshDecoder{nullptr};
    // `kept` is null when OLD handed nothing over. A decoder that refuses the new parameters is
    // not used either, and the factory makes a fresh one.
    if (auto kept = handoff->take(); kept && kept->try_reconfigure(params)) {
      QM_INFO(kTarget, "[abr] decoder kept: reconfigured in place for repr {} ({}x{})", target->id, prefetch.width,
              prefetch.height);
      in.stats->debug.log("abr", fmt::format("decoder kept across the switch ({}x{})", prefetch.width, prefetch.height));
      source = pipeline::HandedOverDecoder{std::move(kept)};
    } else {
      source = pipeline::FreshDecoder{in.decoder_factory()};
    }
    new_task = in.runtime->spawn(run_body(decode_inputs(std::move(source), in.frames, trim_us), target), kTarget);
  }

  // 11. Install.
  guard.keep = true;
  // Until here new_run had no task, only the signals and limits that its prefetch and decode
  // already share.
  new_run.task = std::move(new_task);
  run = std::move(new_run);
  current = *target;
  co_return SwitchEnd::Installed;
}

}  // namespace

// The flag is stored before the signal, so a task woken by the signal already finds it set. The
// flag may be null, the signal may not.
void signal_stop(std::atomic<bool>* flag, player::StopSignal& stop) {
  if (flag) flag->store(true);
  stop.signal();
}

// Returns bytes per second from a stored count of bits: 8'000'000 gives 1'000'000. Callers that
// log megabits multiply by 8 again.
double measured_download_bps(const player::StatsState& stats) {
  return static_cast<double>(stats.bandwidth_bps.load()) * 0.125;
}

// Returns ok for a stop and for a natural end. An error comes back when the retries run out or OLD
// fails during a switch's prefetch, and in both cases the play stop has been signalled first. The
// inputs are taken by value because the coroutine frame must own them; the lambdas and the switch
// borrow them from there.
rt::Task<Status> video_supervisor(SupervisorInputs in) {
  player::FailureLog failures;
  uint32_t retry_count = 0;
  // A playback position, not a clock time.
  uint64_t last_failure_ms = 0;
  auto handoff = std::make_shared<decode::DecoderHandoff>();
  tracks::VideoRepresenation current = in.representation;
  QM_INFO(kTarget, "[video gen {}] supervisor start (repr={} idx={})", in.generation, current.id, in.start_index);

  // `rep` is passed on as a bare pointer, so the caller must keep it alive until the prefetch
  // returns. Limits and progress are those of the given run, which is how a later change to them
  // reaches its download.
  auto prefetch_inputs = [&](size_t index, const PipelineRun& run, const tracks::VideoRepresenation* rep) {
    pipeline::VideoPrefetchInputs p;
    p.runtime = in.runtime;
    p.representation = rep;
    p.start_index = index;
    p.capacity = in.capacity;
    p.stop = run.stop;
    p.client = in.client;
    p.cache = in.cache;
    p.stats = in.stats;
    p.download_stop_index = run.download_stop_index;
    p.feed_end_index = run.feed_end_index;
    p.progress = run.progress;
    return p;
  };

  PipelineRun run;
  std::optional<rt::JoinHandle<void>> pump;
  {
    pipeline::VideoPlayInputs play;
    play.prefetch = prefetch_inputs(in.start_index, run, &current);
    play.frames = in.frames;
    play.video_ready = in.video_ready;
    // A decoder on the shelf is preferred; without a shelf, or with an empty one, the factory
    // makes one.
    play.decoder = in.decoder_shelf ? in.decoder_shelf->take() : nullptr;
    if (play.decoder) {
      QM_DEBUG(kTarget, "[video gen {}] decoder kept from the previous generation", in.generation);
    } else {
      play.decoder = in.decoder_factory();
    }
    play.force_8bit = in.force_8bit;
    play.device = in.device.get();
    play.max_width = in.max_width;
    play.max_height = in.max_height;
    play.handoff = handoff;
    play.shelf = in.decoder_shelf;
    // The prefetch reads the representation until it returns; `current`
    // outlives the run's first await, and the copy below keeps it alive.
    auto keep = std::make_shared<tracks::VideoRepresenation>(current);
    play.prefetch.representation = keep.get();
    // Inputs are parameters, not captures, because the closure is gone long before the spawned
    // coroutine ends.
    auto body = [](pipeline::VideoPlayInputs p, std::shared_ptr<tracks::VideoRepresenation> keep) -> rt::Task<Status> {
      auto r = co_await pipeline::video_play(std::move(p));
      (void)keep;
      co_return r;
    };
    run.task = in.runtime->spawn(body(std::move(play), keep), kTarget);
  }

  // A fresh run of `current` from the playback position `pos`.
  auto start_again = [&](uint64_t pos) {
    const auto t = in.origin + std::chrono::milliseconds(pos);
    // Searches the segments of `current`, so after a rebuild the index belongs to the new
    // representation.
    const size_t index = net_io::find_segment_index(current.segments, t);
    // Replaces signals, limits and marks together: the old ones may be set already and would stop
    // the new run at once. The inputs below must therefore be built after this line.
    run = PipelineRun{};
    pump.reset();
    (void)handoff->take();  // a decoder handed over by the failed run is dropped
    auto keep = std::make_shared<tracks::VideoRepresenation>(current);
    pipeline::RunDecodeInputs dec = decode_base(in, run, handoff);
    dec.source = pipeline::FreshDecoder{in.decoder_factory()};
    dec.frames = in.frames;
    // Frames at or before the failure position were shown already.
    dec.gate = decode::SwitchGate{std::chrono::duration_cast<std::chrono::microseconds>(t).count(),
                                  std::chrono::steady_clock::now()};
    auto body = [](pipeline::VideoPrefetchInputs p, pipeline::RunDecodeInputs d,
                   std::shared_ptr<tracks::VideoRepresenation> keep) -> rt::Task<Status> {
      auto r = co_await restart_task(std::move(p), std::move(d));
      (void)keep;
      co_return r;
    };
    run.task = in.runtime->spawn(body(prefetch_inputs(index, run, keep.get()), std::move(dec), keep), kTarget);
  };

  const PrefetchInputsFn prefetch_fn = prefetch_inputs;
  // The wait completes for versions other than this one, so it has to be updated with each
  // snapshot.
  uint64_t seen = in.representation_cell ? in.representation_cell->version() : 0;
  for (;;) {
    const Woke woke = co_await next_wake(*in.stop, run, in.representation_cell.get(), seen);
    // A cell change that arrives once the stop flag is set is handled as a stop, so no switch
    // begins during shutdown.
    if (woke == Woke::Stop || (woke == Woke::Cell && in.stop_flag && in.stop_flag->load())) {
      run.signal();
      (void)co_await run.task.join();
      co_return ok_status();
    }
    if (woke == Woke::Cell) {
      auto [value, version] = in.representation_cell->snapshot();
      // Stored before the check below, or an ignored value would wake the loop again and again.
      // Changes that came in quick succession collapse into the latest.
      seen = version;
      if (!value || value->id == current.id) continue;
      auto switching = bitrate_switch(in, *value, current, run, failures, handoff, pump, prefetch_fn);
      const SwitchEnd end = co_await std::move(switching);
      if (end == SwitchEnd::Stopped || end == SwitchEnd::Ended) co_return ok_status();
      if (end == SwitchEnd::Failed) co_return Err(Error("video pipeline failed during an ABR prefetch"));
      continue;
    }

    auto joined = co_await run.task.join();
    std::string failure;
    bool resume = false;  // no failure: a run a given-up switch had cut short
    if (joined.ok()) {
      Status st = std::move(joined).value();
      // A clean end is resumed only if a switch was given up, segments are left and no stop is
      // set. With 40 segments, 12 fetched leads to a resume, while 40 fetched is the natural end.
      if (st.ok() && run.cut_short && run.progress->fetched.load() < current.segments.size() &&
          !(in.stop_flag && in.stop_flag->load()) && !in.stop->is_set()) {
        QM_INFO(kTarget, "[video] supervisor: the run a given-up switch cut short ended; resuming repr {}",
                current.id);
        resume = true;
      } else if (st.ok()) {
        QM_INFO(kTarget, "[video] supervisor: pipeline exited naturally; closing");
        co_return ok_status();
      }
      if (!resume) failure = st.error().full();
    } else {
      failure = fmt::format("pipeline task panicked: {}", joined.error().message);
    }

    // A failure seen after the stop is not worth a retry or a report.
    if (in.stop_flag && in.stop_flag->load()) co_return ok_status();
    if (resume) {
      const uint64_t pos = in.position_ms ? in.position_ms->load() : 0;
      // A resume is no failure: it skips the retry count, the cache clearing and the delay.
      start_again(pos);
      continue;
    }
    if (in.stop->is_set()) co_return ok_status();
    QM_ERROR(kTarget, "[video] supervisor: pipeline failed: {}", failure);
    in.stats->debug.log("pipeline", fmt::format("video pipeline failed: {}", failure));
    const uint64_t pos = in.position_ms ? in.position_ms->load() : 0;
    // The comparison guards the unsigned subtraction: a position behind the last failure gives 0
    // and keeps the series. Failures at 5'000 and 16'000 ms are 11'000 apart and start a new
    // series; at 5'000 and 12'000 they belong together.
    if ((pos > last_failure_ms ? pos - last_failure_ms : 0) > kSeriesResetMs) {
      retry_count = 0;
      failures.clear();
    }
    last_failure_ms = pos;
    ++retry_count;
    in.stats->pipeline_retries.fetch_add(1);
    failures.push(pos, failure);
    if (retry_count > kMaxRetries) {
      QM_ERROR(kTarget, "[video] supervisor: {} consecutive pipeline failures — giving up at {}ms", retry_count - 1,
               pos);
      if (in.store_start_position) in.store_start_position(std::chrono::milliseconds(pos));
      const auto kind = net_io::pipeline_error_kind(failure);
      in.bus->send(player::events::Error{kind, failures.summarize(failure, *in.stats)});
      // Stops the rest of the play as well, after the position and the error have been passed on.
      signal_stop(in.stop_flag.get(), *in.stop);
      co_return Err(Error("video pipeline retries exhausted"));
    }
    QM_WARN(kTarget, "[video] supervisor: retrying pipeline ({}/{}) from {}ms", retry_count, kMaxRetries, pos);
    // A retry fetches afresh: the bodies the failed run had may be the fault.
    if (in.cache) in.cache->clear();
    in.stats->debug.log("pipeline", fmt::format("retry {}/{} from {} s", retry_count, kMaxRetries, pos / 1000));
    // Grows linearly: one, two, then three units for the three retries.
    const std::chrono::milliseconds backoff = in.backoff_unit * retry_count;
    auto backing_off = sleep_or_stop(backoff, *in.stop);
    const bool waited = co_await std::move(backing_off);
    // The flag is checked as well, as it may have been set while the timer was winning.
    if (!waited || (in.stop_flag && in.stop_flag->load())) co_return ok_status();

    // Uses the position taken at the failure, the same one that was logged and counted.
    start_again(pos);
  }
}

}  // namespace player::supervisor

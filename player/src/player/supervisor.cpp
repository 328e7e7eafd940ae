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
#include "utils/log.h"

namespace player::supervisor {

namespace {

namespace asio = boost::asio;
constexpr std::string_view kTarget = "player::player::supervisor";
constexpr uint32_t kMaxRetries = 3;
constexpr uint64_t kSeriesResetMs = 10'000;

// The control block of one pipeline run.
struct PipelineRun {
  rt::JoinHandle<Status> task;
  std::shared_ptr<player::StopSignal> stop = std::make_shared<player::StopSignal>();
  std::shared_ptr<std::atomic<bool>> stop_flag = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::atomic<size_t>> download_stop_index = std::make_shared<std::atomic<size_t>>(SIZE_MAX);
  std::shared_ptr<std::atomic<size_t>> feed_end_index = std::make_shared<std::atomic<size_t>>(SIZE_MAX);

  void signal() { signal_stop(stop_flag.get(), *stop); }
};

enum class Woke : uint8_t { Stop, RunEnded, Cell };

// The first of the play stop, the run's end and a cell change; none is
// preferred when several are ready.
rt::Task<Woke> next_wake(player::StopSignal& stop, PipelineRun& run, player::RepresentationCell* cell,
                         uint64_t seen) {
  auto ex = co_await asio::this_coro::executor;
  auto stop_wait = stop.wait();
  auto run_wait = run.task.state()->wait_finished();
  auto cell_wait = [](player::RepresentationCell* cell, uint64_t seen) -> rt::Task<void> {
    if (!cell) {
      // Never completes unless cancelled.
      player::StopSignal never;
      co_await never.wait();
      co_return;
    }
    co_await cell->changed(seen);
  }(cell, seen);
  auto group = asio::experimental::make_parallel_group(asio::co_spawn(ex, std::move(stop_wait), asio::deferred),
                                                       asio::co_spawn(ex, std::move(run_wait), asio::deferred),
                                                       asio::co_spawn(ex, std::move(cell_wait), asio::deferred));
  auto [order, e1, e2, e3] = co_await group.async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  (void)e1;
  (void)e2;
  (void)e3;
  co_return order[0] == 0 ? Woke::Stop : order[0] == 1 ? Woke::RunEnded : Woke::Cell;
}

// true: the full delay passed; false: the play stop came first.
rt::Task<bool> sleep_or_stop(std::chrono::milliseconds d, player::StopSignal& stop) {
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

rt::Task<Status> restart_task(pipeline::VideoPrefetchInputs prefetch, pipeline::RunDecodeInputs run) {
  auto pre = co_await pipeline::video_prefetch(std::move(prefetch));
  if (!pre.ok()) co_return Err(std::move(pre).error());
  run.prefetch = std::move(*pre);
  auto result = co_await pipeline::run_decode(std::move(run));
  co_return result;
}

}  // namespace

void signal_stop(std::atomic<bool>* flag, player::StopSignal& stop) {
  if (flag) flag->store(true);
  stop.signal();
}

double measured_download_bps(const player::StatsState& stats) {
  return static_cast<double>(stats.bandwidth_bps.load()) * 0.125;
}

rt::Task<Status> video_supervisor(SupervisorInputs in) {
  player::FailureLog failures;
  uint32_t retry_count = 0;
  uint64_t last_failure_ms = 0;
  auto handoff = std::make_shared<decode::DecoderHandoff>();
  tracks::VideoRepresenation current = in.representation;
  QM_INFO(kTarget, "[video gen {}] supervisor start (repr={} idx={})", in.generation, current.id, in.start_index);

  auto prefetch_inputs = [&](size_t index, const PipelineRun& run, const tracks::VideoRepresenation* rep) {
    pipeline::VideoPrefetchInputs p;
    p.runtime = in.runtime;
    p.representation = rep;
    p.start_index = index;
    p.capacity = in.capacity;
    p.stop = run.stop;
    p.client = in.client;
    p.stats = in.stats;
    p.download_stop_index = run.download_stop_index;
    p.feed_end_index = run.feed_end_index;
    return p;
  };

  PipelineRun run;
  {
    pipeline::VideoPlayInputs play;
    play.prefetch = prefetch_inputs(in.start_index, run, &current);
    play.frames = in.frames;
    play.video_ready = in.video_ready;
    play.decoder = in.decoder_factory();
    play.force_8bit = in.force_8bit;
    play.device = in.device.get();
    play.max_width = in.max_width;
    play.max_height = in.max_height;
    play.handoff = handoff;
    // The prefetch reads the representation until it returns; `current`
    // outlives the run's first await, and the copy below keeps it alive.
    auto keep = std::make_shared<tracks::VideoRepresenation>(current);
    play.prefetch.representation = keep.get();
    auto body = [](pipeline::VideoPlayInputs p, std::shared_ptr<tracks::VideoRepresenation> keep) -> rt::Task<Status> {
      auto r = co_await pipeline::video_play(std::move(p));
      (void)keep;
      co_return r;
    };
    run.task = in.runtime->spawn(body(std::move(play), keep), kTarget);
  }

  uint64_t seen = in.representation_cell ? in.representation_cell->version() : 0;
  for (;;) {
    const Woke woke = co_await next_wake(*in.stop, run, in.representation_cell.get(), seen);
    if (woke == Woke::Stop || (woke == Woke::Cell && in.stop_flag && in.stop_flag->load())) {
      run.signal();
      (void)co_await run.task.join();
      co_return ok_status();
    }
    if (woke == Woke::Cell) {
      auto [value, version] = in.representation_cell->snapshot();
      seen = version;
      if (!value || value->id == current.id) continue;
      // The switch itself is not built here yet: the chosen representation
      // is reported and the running one plays on.
      QM_INFO(kTarget, "[video gen {}] switch to repr {} not taken; staying on {}", in.generation, value->id,
              current.id);
      continue;
    }

    auto joined = co_await run.task.join();
    std::string failure;
    if (joined.ok()) {
      Status st = std::move(joined).value();
      if (st.ok()) {
        QM_INFO(kTarget, "[video] supervisor: pipeline exited naturally; closing");
        co_return ok_status();
      }
      failure = st.error().full();
    } else {
      failure = fmt::format("pipeline task panicked: {}", joined.error().message);
    }

    if (in.stop_flag && in.stop_flag->load()) co_return ok_status();
    if (in.stop->is_set()) co_return ok_status();
    QM_ERROR(kTarget, "[video] supervisor: pipeline failed: {}", failure);
    in.stats->debug.log("pipeline", fmt::format("video pipeline failed: {}", failure));
    const uint64_t pos = in.position_ms ? in.position_ms->load() : 0;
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
      signal_stop(in.stop_flag.get(), *in.stop);
      co_return Err(Error("video pipeline retries exhausted"));
    }
    QM_WARN(kTarget, "[video] supervisor: retrying pipeline ({}/{}) from {}ms", retry_count, kMaxRetries, pos);
    in.stats->debug.log("pipeline", fmt::format("retry {}/{} from {} s", retry_count, kMaxRetries, pos / 1000));
    const std::chrono::milliseconds backoff = in.backoff_unit * retry_count;
    auto backing_off = sleep_or_stop(backoff, *in.stop);
    const bool waited = co_await std::move(backing_off);
    if (!waited || (in.stop_flag && in.stop_flag->load())) co_return ok_status();

    const auto t = in.origin + std::chrono::milliseconds(pos);
    const size_t index = net_io::find_segment_index(current.segments, t);
    run = PipelineRun{};
    (void)handoff->take();  // a decoder handed over by the failed run is dropped
    auto keep = std::make_shared<tracks::VideoRepresenation>(current);
    pipeline::RunDecodeInputs dec;
    dec.source = pipeline::FreshDecoder{in.decoder_factory()};
    dec.frames = in.frames;
    dec.video_ready = in.video_ready;
    dec.stats = in.stats;
    dec.stop = run.stop;
    dec.stop_flag = run.stop_flag;
    dec.force_8bit = in.force_8bit;
    dec.device = in.device.get();
    dec.max_width = in.max_width;
    dec.max_height = in.max_height;
    dec.handoff = handoff;
    auto body = [](pipeline::VideoPrefetchInputs p, pipeline::RunDecodeInputs d,
                   std::shared_ptr<tracks::VideoRepresenation> keep) -> rt::Task<Status> {
      auto r = co_await restart_task(std::move(p), std::move(d));
      (void)keep;
      co_return r;
    };
    run.task = in.runtime->spawn(body(prefetch_inputs(index, run, keep.get()), std::move(dec), keep), kTarget);
  }
}

}  // namespace player::supervisor

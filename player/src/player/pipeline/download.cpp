/*
 * Fetches a track's segments in list order and pushes them into a bounded channel. For each
 * segment download_task decides whether to end, wait, skip or fetch, then repeats
 * download_and_queue with growing pauses until it succeeds or gives up. Attempts and pauses race
 * against the stop signal through unless_stopped, and an attempt may also be ended by a cut
 * signal. The progress atomics publish how far fetching has come, and the statistics receive
 * throughput figures, which watch_start may lower during a start's first video download.
 */
#include "player/pipeline/download.h"

#include <algorithm>
#include <chrono>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "player/debug_text.h"
#include "player/pipeline/net_io.h"
#include "player/start_rule.h"
#include "rt/sleep.h"
#include "rt/timeout.h"
#include "utils/log.h"

namespace player::net_io {

namespace {

using Clock = std::chrono::steady_clock;
namespace asio = boost::asio;
constexpr std::string_view kTarget = "player::player::net_io";

// The operation's result, or none when the stop came first (the operation is
// then cancelled and unwound).
rt::Task<void> first_signal(std::shared_ptr<player::StopSignal> a, player::StopSignal* b) {
  // With no second signal, a alone decides. Otherwise the first of the two to be set ends the
  // wait, and the caller must look at the signals to learn which it was.
  if (!b) {
    co_await a->wait();
    co_return;
  }
  auto ex = co_await asio::this_coro::executor;
  auto wa = a->wait();
  auto wb = b->wait();
  auto group = asio::experimental::make_parallel_group(asio::co_spawn(ex, std::move(wa), asio::deferred),
                                                       asio::co_spawn(ex, std::move(wb), asio::deferred));
  auto [order, e1, e2] = co_await group.async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  (void)order;
  (void)e1;
  (void)e2;
}

// `cut`, when given, ends the operation as the stop does.
template <class T>
rt::Task<std::optional<T>> unless_stopped(rt::Task<T> op, const std::shared_ptr<player::StopSignal>& stop,
                                          player::StopSignal* cut = nullptr) {
  auto ex = co_await asio::this_coro::executor;
  auto wait = first_signal(stop, cut);
  auto wrapped = rt::detail::as_optional<T>(std::move(op));
  auto group = asio::experimental::make_parallel_group(asio::co_spawn(ex, std::move(wrapped), asio::deferred),
                                                       asio::co_spawn(ex, std::move(wait), asio::deferred));
  // The group resumes only after the losing side has finished its cancellation too. Callers depend
  // on this: the operation holds references to their locals, which must not be touched once this
  // returns.
  auto [order, e_op, value, e_stop] =
      co_await group.async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  (void)e_stop;
  // order[0] is the index of the side that finished first; 0 is the operation. If the stop won, a
  // result that arrived just after it is dropped.
  if (order[0] == 0) {
    if (e_op) std::rethrow_exception(e_op);
    co_return std::move(value);
  }
  co_return std::nullopt;
}

// Gives the sleep a value, since unless_stopped wraps its result in an optional and cannot take a
// void task.
rt::Task<bool> sleep_true(std::chrono::milliseconds d) {
  co_await rt::sleep(d);
  co_return true;
}

uint64_t media_ms(const tracks::Segment& s) {
  // A segment whose end lies before its start counts as 0 ms, as a negative value would turn huge
  // in the unsigned result.
  const auto d = std::chrono::duration_cast<std::chrono::milliseconds>(s.end - s.start).count();
  return d > 0 ? static_cast<uint64_t>(d) : 0;
}

std::string text_of(std::chrono::milliseconds d) { return player::debug::duration(d); }

// Follows a start's first video download until the first frame: once the
// link shows it cannot carry this rung in time, the estimate takes the
// rate measured so far and the bitrate tick may go down at once. Never
// ends by itself; the fetch's end cancels it.
rt::Task<void> watch_start(const tracks::Segment& segment, size_t index, Clock::time_point start,
                           const net::TransferMeter& meter, player::StatsState& stats) {
  for (;;) {
    co_await rt::sleep(std::chrono::milliseconds(200));
    // Once the first frame is out there is nothing left to judge; the coroutine then parks below.
    if (!stats.first_frame_pending.load()) break;
    const auto now = Clock::now();
    // Zero means that no response head has arrived yet; since_head then keeps its default.
    const int64_t head = meter.head_ns.load();
    start_rule::StartDownload d;
    d.since_request = now - start;
    if (head != 0) d.since_head = now - Clock::time_point(Clock::duration(head));
    // A body resumed from bytes held before is judged by the rest alone.
    const uint64_t whole = segment.range_end - segment.range_start + 1;
    d.received = meter.body->received.load();
    // For a 1,000,000 byte range resumed after 400,000 bytes, 600,000 remain to be judged. The min
    // keeps the subtraction from wrapping.
    d.total = whole - std::min(whole, meter.resumed_from.load());
    d.media = std::chrono::nanoseconds(segment.end - segment.start);
    const start_rule::StartVerdict v = start_rule::judge_start_download(d);
    if (!v.too_slow) continue;
    const uint64_t bps =
        stats.bandwidth.lower_to(d.received, std::chrono::duration_cast<std::chrono::nanoseconds>(d.since_head));
    // The estimate is stored before the flag, so a reader that sees start_too_slow also finds the
    // lowered figure.
    stats.bandwidth_bps.store(bps);
    stats.start_too_slow.store(true);
    QM_INFO(kTarget, "[dl] first segment {} would take {:.1f} s for {} ms of media ({} of {} KiB at {:.0f} kbit/s)",
            index, v.projected_s, media_ms(segment), d.received / 1024, d.total / 1024, v.bytes_per_s * 8 / 1000);
    break;
  }
  // Returning here would win the race in watched and cancel the fetch, so this waits on a signal
  // that nobody sets until the fetch's end cancels it.
  player::StopSignal never;
  co_await never.wait();
}

// The fetch, with `watch` beside it until the fetch ends.
rt::Task<std::optional<Result<net::Bytes>>> watched(rt::Task<Result<net::Bytes>> fetch, rt::Task<void> watch) {
  auto ex = co_await asio::this_coro::executor;
  auto wrapped = rt::detail::as_optional<Result<net::Bytes>>(std::move(fetch));
  auto group = asio::experimental::make_parallel_group(asio::co_spawn(ex, std::move(wrapped), asio::deferred),
                                                       asio::co_spawn(ex, std::move(watch), asio::deferred));
  auto [order, e_fetch, value, e_watch] =
      co_await group.async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  (void)order;
  (void)e_watch;
  // A failure of the fetch is passed on, while one of the watch is ignored. The value is empty if
  // the fetch was ended before it had a result.
  if (e_fetch) std::rethrow_exception(e_fetch);
  co_return std::move(value);
}

}  // namespace

rt::Task<Status> download_and_queue(size_t index, const tracks::Segment& segment, rt::Sender<DataSegment>& sender,
                                    net::HttpClient& client, player::StatsState* stats, player::debug::Track track,
                                    SegmentCache* cache, DownloadProgress* progress, const BehindFn* behind,
                                    net::PartialRange* partial) {
  const auto start = Clock::now();
  const std::string url = segment.url();
  // Held bytes skip the whole network part: no bandwidth sample is taken and the download time
  // stays 0 ms.
  net::Bytes body = cache ? cache->find(url, segment.range_start, segment.range_end) : nullptr;
  uint64_t elapsed_ms = 0;
  if (!body) {
    Clock::time_point head_at{};
    net::TransferMeter meter;
    const bool video = track == player::debug::Track::Video;
    // Only a video download begun while the first frame is still pending is watched.
    const bool watch = stats && video && stats->first_frame_pending.load();
    auto fetch = client.get_range(net::RequestKind::Segment, url, segment.range_start, segment.range_end, &head_at,
                                  &meter, partial);
    std::optional<Result<net::Bytes>> got;
    if (watch) {
      // The watch keeps references to segment, meter and the statistics. That works because
      // watched returns only when both sides have ended, while meter is still alive in this frame.
      auto watching = watch_start(segment, index, start, meter, *stats);
      auto both = watched(std::move(fetch), std::move(watching));
      got = co_await std::move(both);
    } else {
      got = co_await std::move(fetch);
    }
    if (!got) co_return Err(Error("segment download: cancelled"));
    Result<net::Bytes> fetched = std::move(*got);
    if (!fetched.ok()) co_return Err(Error(fmt::format("segment download: {}", fetched.error().full())));
    body = std::move(*fetched);
    const auto done = Clock::now();
    const auto elapsed = done - start;
    elapsed_ms = static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
    // Only what came over the network is measured; a held body says nothing
    // about the link, and the wait for the first byte says nothing of its rate.
    if (stats) {
      // Nor do the link's pauses: a link that stopped for a while and came
      // back is no slow one.
      // A body completed from bytes held before is measured by the rest alone.
      const auto idle = std::chrono::nanoseconds(meter.body->idle_ns.load());
      // With the request at 0 ms, the head at 300 ms, the end at 1300 ms and 200 ms of pauses, the
      // transfer took 800 ms. Without a head time, the count starts at the request.
      const auto transfer = (head_at == Clock::time_point{} ? elapsed : done - head_at) - idle;
      // Capped at the body's size so that the subtraction below cannot wrap.
      const uint64_t held = std::min<uint64_t>(meter.resumed_from.load(), body->size());
      if (stats->bandwidth.add(track == player::debug::Track::Video, body->size() - held, transfer))
        stats->bandwidth_bps.store(stats->bandwidth.bps());
      stats->bytes_total.fetch_add(body->size());
      // Measured from the request, waiting included: 5200 ms spent on 4000 ms of media adds 1200
      // ms.
      if (elapsed_ms > media_ms(segment)) stats->net_stall_ms.fetch_add(elapsed_ms - media_ms(segment));
    }
    // Stored before the send, which may wait for room, so the bytes are already in the cache if
    // the attempt is ended there.
    if (cache) cache->put(url, segment.range_start, segment.range_end, body);
  }
  // Marks the request as over before the send: while the segment waits for a free slot, in_flight
  // no longer names it.
  if (progress) {
    progress->fetched.store(index + 1);
    progress->in_flight.store(SIZE_MAX);
  }
  // The position may have moved on during the download, so the test is repeated with 0 bytes left
  // to fetch. The segment is dropped, yet the attempt counts as a success and the caller goes on
  // to the next.
  if (behind && *behind && (*behind)(segment, 0)) {
    QM_DEBUG(kTarget, "[dl] segment {} came in behind the position; not decoded", index);
    co_return ok_status();
  }
  // Read now, because the send moves body away.
  const size_t length = body->size();
  auto send = sender.send(DataSegment{std::move(body), index});
  const bool sent = co_await std::move(send);
  if (!sent) co_return Err(Error("downstream receiver dropped: channel closed"));
  if (stats) {
    auto& r = stats->debug.record(track);
    r.segments_downloaded.fetch_add(1);
    r.segment.store(index);
    r.last_segment_kib.store(length / 1024);
    r.last_segment_download_ms.store(elapsed_ms);
    r.last_segment_media_ms.store(media_ms(segment));
    r.capacity.store(sender.capacity());
    r.queued.store(sender.queued());
  }
  co_return ok_status();
}

rt::Task<Result<tracks::TimedBytes>> init_segment(const tracks::Segment& segment, net::HttpClient& client,
                                                  SegmentCache* cache) {
  const std::string url = segment.url();
  if (cache) {
    // A hit reports zero elapsed time, as nothing was transferred.
    if (net::Bytes held = cache->find(url, segment.range_start, segment.range_end))
      co_return tracks::TimedBytes{std::move(held), Clock::duration::zero()};
  }
  auto fetch = tracks::download_segment(segment, client, net::RequestKind::InitSegment);
  auto fetched = co_await std::move(fetch);
  // Only a successful download is kept, so a failed one is tried afresh at the next call.
  if (fetched.ok() && cache) cache->put(url, segment.range_start, segment.range_end, fetched->body);
  co_return fetched;
}

rt::Task<Status> download_task(DownloadInputs in) {
  auto& tx = *in.sender;
  // A missing or zero setting means 30 seconds of retries per segment.
  const auto budget = std::chrono::milliseconds(
      in.stats && in.stats->network_outage_ms.load() != 0 ? in.stats->network_outage_ms.load() : 30'000);
  // Zero switches off the wait for a refill.
  const size_t refill_mark = in.stats ? in.stats->refill_mark.load() : 0;
  const char* track_name = player::debug::to_string(in.track);
  // A missing signal is replaced by one that is never set, so the code below can use it unchecked.
  if (!in.stop) in.stop = std::make_shared<player::StopSignal>();
  auto stopped = [&] { return in.stop->is_set(); };
  auto gone = [&] { return tx.is_closed(); };
  bool cut_seen = false;
  if (in.progress) in.progress->fetched.store(in.start_index);

  for (size_t index = in.start_index; index < in.segments.size(); ++index) {
    if (stopped() || gone()) co_return ok_status();
    // Read anew for each segment, since the limit may be lowered while this task runs. Segments
    // below it still play; reaching it is a normal end.
    const size_t limit = in.download_stop_index ? in.download_stop_index->load() : SIZE_MAX;
    if (index >= limit) {
      QM_DEBUG(kTarget, "[dl] soft end at segment {} reached (limit={}); pipeline draining for swap", index, limit);
      co_return ok_status();
    }
    const auto& segment = in.segments[index];
    // Testing the order of the ends first keeps the subtraction from wrapping. An unusable range
    // fails at once, as no retry could mend it.
    if (segment.range_end < segment.range_start || segment.range_end - segment.range_start >= kMaxSegmentBytes)
      co_return Err(Error(fmt::format("segment {} range {}-{} unusable", index, segment.range_start, segment.range_end)));

    // Once the channel is full, fetching pauses until the queue falls below the mark, so requests
    // come in bursts. With ten slots and a mark of 3, it resumes at 2 queued segments.
    if (refill_mark != 0 && tx.free_slots() == 0) {
      QM_DEBUG(kTarget, "[dl] buffer full at segment {}, waiting to refill", index);
      while (tx.queued() >= refill_mark) {
        auto nap = unless_stopped(sleep_true(std::chrono::milliseconds(250)), in.stop);
        auto slept = co_await std::move(nap);
        // Leaves only the polling loop; the stop checks further down then end the task.
        if (!slept) break;
        if (stopped() || gone()) co_return ok_status();
      }
    }

    // Passes the full size, since everything is still to be fetched; download_and_queue asks again
    // with 0 afterwards.
    if (in.behind && in.behind(segment, segment.range_end - segment.range_start + 1)) {
      QM_DEBUG(kTarget, "[dl] segment {} would come in behind the position; skipped", index);
      // A skipped segment counts as fetched, so the progress does not stay behind at a gap.
      if (in.progress) in.progress->fetched.store(index + 1);
      continue;
    }

    auto delay = std::chrono::milliseconds(500);
    const auto first_attempt = Clock::now();
    // What an attempt that broke off brought: the next asks for the rest.
    net::PartialRange partial;
    std::optional<std::string> last_error;
    unsigned refusals = 0;
    for (;;) {
      if (stopped() || gone()) co_return ok_status();
      // Checked only between attempts: a running one is not interrupted by the budget and may end
      // after it.
      if (Clock::now() - first_attempt > budget) {
        QM_ERROR(kTarget, "[dl] segment {} gave up after {} of retries: {}", index, text_of(budget),
                 last_error.value_or("(no error captured)"));
        co_return Err(Error(fmt::format("segment download gave up after {}: {}", text_of(budget),
                                        last_error.value_or("segment retries exhausted"))));
      }
      player::StopSignal* cut = nullptr;
      if (in.progress) {
        // Published before the limit is read again: a switch that lowers
        // the limit after this sees the request and cuts it.
        in.progress->in_flight.store(index);
        // Covers a limit lowered between the check at the top of the loop and the store above. The
        // published index is withdrawn again, as no request will follow.
        if (index >= (in.download_stop_index ? in.download_stop_index->load() : SIZE_MAX)) {
          in.progress->in_flight.store(SIZE_MAX);
          QM_DEBUG(kTarget, "[dl] soft end at segment {} reached; pipeline draining for swap", index);
          co_return ok_status();
        }
        // After a first cut the signal is no longer passed on: it is still set and would end every
        // further attempt at once.
        if (!cut_seen) cut = &in.progress->cut;
      }
      auto attempt = unless_stopped(download_and_queue(index, segment, tx, *in.client, in.stats.get(), in.track,
                                                       in.cache.get(), in.progress.get(), &in.behind, &partial),
                                    in.stop, cut);
      auto result = co_await std::move(attempt);
      // An empty result comes from either signal. The stop takes precedence and is handled below.
      if (!result && cut && cut->is_set() && !stopped()) {
        const size_t limit = in.download_stop_index ? in.download_stop_index->load() : SIZE_MAX;
        in.progress->in_flight.store(SIZE_MAX);
        if (index >= limit) {
          QM_DEBUG(kTarget, "[dl] request for segment {} ended: the next representation plays it", index);
          co_return ok_status();
        }
        // Cut for a segment still ours: fetch it again, uncut from now on.
        cut_seen = true;
        continue;
      }
      // Being stopped is a normal end, not an error.
      if (!result) co_return ok_status();
      if (result->ok()) {
        QM_DEBUG(kTarget, "[dl] produced segment {}", index);
        // Reports the media time up to which segments have been handled, in milliseconds.
        if (in.buffer_gauge) in.buffer_gauge(std::chrono::duration_cast<std::chrono::milliseconds>(segment.end).count());
        break;
      }
      // A failed send also arrives here as an error. With the receiver gone a retry has no
      // purpose, and the task ends without a failure.
      if (gone()) {
        QM_DEBUG(kTarget, "[dl] segment {} receiver gone — stopping (pipeline torn down)", index);
        co_return ok_status();
      }
      const std::string error = result->error().full();
      if (auto status = client_error_status(error)) {
        // Refusals are counted over all attempts for this segment, and other errors in between do
        // not reset the count. The third ends the task even if the budget is not used up.
        if (++refusals >= 3) {
          QM_ERROR(kTarget, "[dl] segment {} refused (http {}) {} times, giving up", index, *status, refusals);
          co_return Err(Error(fmt::format("segment download gave up after {}: {}", text_of(budget), error)));
        }
        // From a fresh start, the first refusal waits 2000 ms and the second 4000 ms, because the
        // delay doubles after each pause.
        delay = std::max(delay, std::chrono::milliseconds(2000));
      }
      QM_WARN(kTarget, "[dl] segment {} failed, retrying in {}: {}", index, text_of(delay), error);
      if (in.stats) {
        in.stats->debug.record(in.track).retries.fetch_add(1);
        in.stats->debug.log("net", fmt::format("{} segment {} failed, retry in {}: {}", track_name, index,
                                               text_of(delay), error));
      }
      last_error = error;
      // Only the stop ends this pause early; a lowered limit is noticed after it, when the loop
      // reads the limit again.
      auto nap = unless_stopped(sleep_true(delay), in.stop);
      auto slept = co_await std::move(nap);
      if (!slept) co_return ok_status();
      // Ordinary failures wait 500, 1000, 2000, 4000 and then 5000 ms each time. The next segment
      // starts again at 500.
      delay = std::min(delay * 2, std::chrono::milliseconds(5000));
    }
  }
  co_return ok_status();
}

}  // namespace player::net_io

/*
 * Feeds one run's video segments to the hardware decoder and sends the resulting pictures on in
 * presentation order. The main loop takes a prepared segment, starts preparing the next one, then
 * for each sample empties the decoder's output, submits the sample and gives the decoder time to
 * work. Output passes through a reorder buffer and the drop rules before it reaches the frames
 * channel, so a full channel holds back further submits. The stop signal, the feed end index and
 * the hand-over object can each end the loop early. Such ends return ok, and an ok end marks the
 * decoder guard clean.
 */
#include "decoders/video_task.h"

#include <chrono>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "decoders/output_watch.h"
#include "parsers/codec_config.h"
#include "parsers/hevc_sample.h"
#include "rt/sleep.h"
#include "rt/timeout.h"
#include "utils/log.h"

namespace player::decode {

namespace {

using Clock = std::chrono::steady_clock;
using decoders::DecodedVideoFrame;
constexpr std::string_view kTarget = "player::player::decode";

int64_t ms_since(Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count();
}

using StopPtr = std::shared_ptr<player::StopSignal>;
// A run without a stop signal counts as not stopped.
bool stopped(const StopPtr& stop) { return stop && stop->is_set(); }

// Posting to the coroutine's own executor queues the resumption, so handlers already waiting there
// get a turn.
rt::Task<void> yield_once() {
  auto ex = co_await boost::asio::this_coro::executor;
  co_await boost::asio::post(ex, boost::asio::use_awaitable);
}

// Gone means the receiving side of the frames channel is closed; Stopped means the run's stop
// signal was seen.
enum class Sent { Ok, Gone, Stopped };

// Races a blocking send against the stop signal. The frame and the stop pointer are taken by value
// so they live in this coroutine while it is suspended; the sender is a reference and must outlive
// the call.
rt::Task<bool> send_or_stop(rt::Sender<DecodedVideoFrame>& tx, DecodedVideoFrame frame, StopPtr stop) {
  namespace asio = boost::asio;
  auto ex = co_await asio::this_coro::executor;
  auto send = tx.send(std::move(frame));
  auto wait = stop->wait();
  auto group = asio::experimental::make_parallel_group(asio::co_spawn(ex, std::move(send), asio::deferred),
                                                       asio::co_spawn(ex, std::move(wait), asio::deferred));
  // The first operation to finish cancels the other, and the group completes once both have ended.
  auto [order, e_send, sent, e_stop] =
      co_await group.async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  (void)e_stop;
  // Index 0 is the send. If the stop wait finished first the answer is false, so the caller has to
  // look at the stop signal to learn why.
  if (order[0] == 0 && !e_send) co_return sent;
  co_return false;
}

// Waits for room, raced with the run's stop, so a reader that stopped
// reading never holds the run.
rt::Task<Sent> send_frame(rt::Sender<DecodedVideoFrame>& tx, const DecodedVideoFrame& frame, const StopPtr& stop) {
  // With room in the channel the frame goes out without suspending; a refusal can mean full or
  // closed, which the next check separates.
  if (tx.try_send(frame)) co_return Sent::Ok;
  if (tx.is_closed()) co_return Sent::Gone;
  if (!stop) {
    auto op = tx.send(frame);
    const bool ok = co_await std::move(op);
    co_return ok ? Sent::Ok : Sent::Gone;
  }
  if (stopped(stop)) co_return Sent::Stopped;
  auto op = send_or_stop(tx, frame, stop);
  const bool ok = co_await std::move(op);
  if (ok) co_return Sent::Ok;
  // A false answer covers both a closed channel and a stop, so the signal is read again to tell
  // them apart.
  co_return stopped(stop) ? Sent::Stopped : Sent::Gone;
}

class VideoTask {
 public:
  // The initialisers depend on the member order: the guard takes the decoder out of in_, and the
  // reorder buffer then asks the guarded decoder whether its output is already in order (0) or not
  // (4).
  explicit VideoTask(VideoTaskInputs in)
      : in_(std::move(in)),
        guard_(std::move(in_.decoder), in_.handoff, in_.shelf),
        reorder_((*guard_).outputs_in_order() ? 0 : 4),
        init_(std::make_shared<const std::vector<uint8_t>>(std::move(in_.init))) {
    pending_ = std::move(in_.first_prepared);
    // Without a readable hvcC in the init data sub_layers_ stays empty, which turns skipping off.
    if (auto sets = parsers::codec_config::parse_hvcc_nalus(*init_)) sub_layers_ = parsers::mp4::sps_sub_layers(*sets);
  }

  rt::Task<Status> run();
  void ended_cleanly() { guard_.mark_clean(); }

 private:
  // true: decoder has no more output for now; false: the task must stop.
  rt::Task<Result<bool>> drain();
  rt::Task<void> event_loop_turns(std::chrono::milliseconds limit);
  void look_ahead();
  // 0 stands for no seek target. The value is read afresh on each call, so a target changed during
  // the run takes effect.
  int64_t discard_below() const {
    return in_.stats ? static_cast<int64_t>(in_.stats->discard_below_us.load(std::memory_order_relaxed)) : 0;
  }
  void mark_ready(const DecodedVideoFrame& frame);
  bool skippable(std::span<const uint8_t> sample, int64_t pts_us) const;
  rt::Task<Status> end_of_input();

  VideoTaskInputs in_;
  DecoderGuard guard_;
  ReorderBuffer reorder_;
  SharedBytes init_;
  // The one segment being prepared ahead; run() empties the slot and look_ahead() refills it.
  std::optional<PrepareHandle> pending_;
  // Set when the first picture leaves or the input ends; from then on no sample is skipped for
  // lying before the target.
  bool ready_ = false;
  std::optional<uint8_t> sub_layers_;  // of the stream's SPS; none: nothing is skipped
  uint64_t skipped_ = 0;
  OutputWatch decoded_{"video frames"};
};

// A picture before the seek target that nothing refers to would only be
// decoded to be dropped: it never reaches the decoder.
bool VideoTask::skippable(std::span<const uint8_t> sample, int64_t pts_us) const {
  // With a target of 10,000,000 us, an unreferenced picture at 9,960,000 is skipped while one at
  // exactly 10,000,000 is decoded. A run with a switch gate skips nothing here.
  if (ready_ || in_.gate || !sub_layers_) return false;
  const int64_t d = discard_below();
  return d > 0 && pts_us < d && parsers::mp4::unreferenced_picture(sample, *sub_layers_);
}

// Uses try_recv, so it does not wait and can be called before every sample; preparation then
// starts soon after a segment arrives.
void VideoTask::look_ahead() {
  if (pending_ || stopped(in_.stop)) return;
  if (auto next = in_.segments->try_recv())
    pending_ = prepare_segment(*in_.runtime, in_.prepare, init_, std::move(*next));
}

// Acts on the first picture only, so video_ready is raised once however many pictures follow.
void VideoTask::mark_ready(const DecodedVideoFrame& frame) {
  if (ready_) return;
  if (in_.video_ready) in_.video_ready->notify_one();
  ready_ = true;
  if (in_.gate) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - in_.gate->teardown).count();
    QM_INFO(kTarget, "[abr] NEW first frame {}ms after OLD teardown (pts={}ms)", ms, frame.pts_us / 1000);
    if (in_.stats) in_.stats->debug.log("abr", fmt::format("new rung's first frame {} ms after the old one ended", ms));
  }
}

// Takes pictures until the decoder has none waiting. Each one is pushed into the reorder buffer,
// which gives back at most one in exchange or holds it for later.
rt::Task<Result<bool>> VideoTask::drain() {
  for (;;) {
    auto got = (*guard_).try_recv();
    if (!got.ok()) co_return Err(decoder_error(*guard_, "decoder output", got.error()));
    if (!*got) co_return true;
    decoded_.output();
    // Counted before the drop rules, so pictures that are later dropped raise this mark too.
    if (in_.stats) player::atomic_max(in_.stats->video_buffered_to_ms, (*got)->pts_us / 1000);
    reorder_.push(std::move(**got));
    const int64_t d = discard_below();
    auto leaving = reorder_.pop_due(d, ready_, in_.gate.has_value());
    if (!leaving) continue;
    // The drop test comes before mark_ready(), since a dropped picture must not announce the first
    // frame.
    if (drop_leaving_frame(leaving->pts_us, d, ready_, in_.gate)) continue;
    mark_ready(*leaving);
    const Sent sent = co_await send_frame(*in_.frames, *leaving, in_.stop);
    if (sent == Sent::Gone) co_return false;
    if (sent == Sent::Stopped || stopped(in_.stop)) {
      QM_DEBUG(kTarget, "[dec] stop signal received after send; aborting");
      co_return false;
    }
  }
}

// Waits until the decoder no longer asks for event-loop time, the run is stopped or the limit has
// passed.
rt::Task<void> VideoTask::event_loop_turns(std::chrono::milliseconds limit) {
  auto& dec = *guard_;
  size_t turns = 0;
  const auto start = Clock::now();
  while (dec.wants_event_loop()) {
    if (stopped(in_.stop)) co_return;
    if (Clock::now() - start >= limit) {
      QM_DEBUG(kTarget, "[dec] decoder still busy after {} event-loop turns / {}ms; feeding anyway", turns,
               ms_since(start));
      co_return;
    }
    if (auto ready = dec.output_ready()) {
      auto wait = ready->notified();
      // The timeout makes the loop look at the stop signal and the limit even if no notification
      // comes. A wait begun at 1,490 ms of a 1,500 ms limit can therefore last until about 1,540
      // ms.
      co_await rt::timeout(std::chrono::milliseconds(50), std::move(wait));
    } else {
      co_await yield_once();
    }
    ++turns;
  }
}

// Flushes in order: signal the end, let the decoder finish, drain it, then send what the reorder
// buffer still holds.
rt::Task<Status> VideoTask::end_of_input() {
  (*guard_).signal_end_of_stream();
  co_await event_loop_turns(std::chrono::milliseconds(250));
  auto drained = co_await drain();
  if (!drained.ok()) co_return Err(std::move(drained).error());
  if (!*drained) co_return ok_status();
  // A stopped run may end before its pictures came out, so its output count is not judged.
  if (!stopped(in_.stop)) {
    if (auto st = decoded_.at_end(); !st.ok()) co_return st;
  }
  const int64_t d = discard_below();
  for (auto& frame : reorder_.take_sorted()) {
    // The gate's bound is inclusive: with trim_us at 5,000,000 a picture at 5,000,000 is dropped
    // and one at 5,040,000 is sent.
    if (in_.gate && frame.pts_us <= in_.gate->trim_us) continue;
    if (!ready_ && d > 0 && frame.pts_us < d) continue;
    mark_ready(frame);
    const Sent sent = co_await send_frame(*in_.frames, frame, in_.stop);
    if (sent != Sent::Ok) co_return ok_status();
  }
  // No frame at all: the generation must not wait for one, unless the feed
  // was ended for the next representation, whose first frame is the one.
  const bool handed_on = in_.feed_end_index && in_.feed_end_index->load() != kNoFeedEnd;
  if (!ready_ && in_.video_ready && !handed_on) in_.video_ready->notify_one();
  ready_ = true;
  co_return ok_status();
}

rt::Task<Status> VideoTask::run() {
  const size_t no_limit = kNoFeedEnd;
  for (;;) {
    const auto wait_start = Clock::now();
    PrepareHandle handle;
    if (pending_) {
      handle = std::move(*pending_);
      pending_.reset();
    } else {
      // An empty result means that no further segment will come, so the decoder is flushed.
      auto next = co_await in_.segments->recv();
      if (!next) {
        auto st = co_await end_of_input();
        co_return st;
      }
      if (stopped(in_.stop)) {
        QM_DEBUG(kTarget, "[dec] stop signal received between segments; aborting drain");
        // Nothing of this run is shown any more: end at once, no flush.
        co_return ok_status();
      }
      handle = prepare_segment(*in_.runtime, in_.prepare, init_, std::move(*next));
    }
    // Two failures are possible: the outer result tells whether the task itself ran, the inner one
    // whether the preparation succeeded.
    auto joined = co_await handle.join();
    if (!joined.ok()) co_return Err(Error(fmt::format("prepare task: {}", joined.error().message)));
    auto prepared = std::move(joined).value();
    if (!prepared.ok()) co_return Err(std::move(prepared).error());
    PreparedSegment seg = std::move(prepared).value();

    // The slot is free again at this point, so the following segment is prepared while this one
    // decodes.
    look_ahead();

    const int64_t wait_ms = ms_since(wait_start);
    if (in_.stats) in_.stats->debug.video.last_prepare_ms.store(seg.prepare_ms);
    if (wait_ms > 50) {
      QM_INFO(kTarget, "[dec] segment {} boundary stall {}ms ({} samples, {} KiB)", seg.index, wait_ms,
              seg.samples.size(), seg.data.size() / 1024);
      if (in_.stats) {
        in_.stats->boundary_stalls.fetch_add(1);
        in_.stats->boundary_stall_last_ms.store(static_cast<uint64_t>(wait_ms));
        in_.stats->debug.log("decode", fmt::format("segment {} boundary stall {} ms (prepare {} ms, {} KiB)", seg.index,
                                              wait_ms, seg.prepare_ms, seg.data.size() / 1024));
      }
    }

    // Read after the waits above, because a bitrate switch may set the index meanwhile. With a
    // feed end of 12, segment 12 is not fed; kNoFeedEnd is the largest size_t and so sets no
    // practical limit.
    const size_t feed_end = in_.feed_end_index ? in_.feed_end_index->load() : no_limit;
    if (seg.index >= feed_end) {
      QM_DEBUG(kTarget, "[dec] segment {} is the next representation's; ending the feed", seg.index);
      auto st = co_await end_of_input();
      co_return st;
    }

    if (auto st = decoded_.take_segment(); !st.ok()) co_return st;
    QM_DEBUG(kTarget, "[dec] consuming video segment: {}", seg.index);
    if (in_.stats) {
      in_.stats->video_segments_consumed.fetch_add(1);
      in_.stats->video_last_segment.store(seg.index);
    }

    if (!seg.samples.empty() && in_.handoff) {
      const int64_t first_us = sample_time_us(seg.samples.front());
      if (in_.handoff->past_cutoff(first_us)) {
        QM_DEBUG(kTarget, "[dec] segment {} starts at the switch boundary ({}ms); handing the decoder over",
                 seg.index, first_us / 1000);
        // Returns without end_of_input(), so this run signals no end of stream to the decoder that
        // the next representation takes over.
        co_return ok_status();
      }
    }

    std::optional<int64_t> first_us, last_us;
    for (const auto& sample : seg.samples) {
      if (stopped(in_.stop)) {
        QM_DEBUG(kTarget, "[dec] stop signal received mid-segment; aborting drain");
        co_return ok_status();
      }
      look_ahead();
      // The span below is built from the sample's offset and size, so an entry reaching outside
      // the data is passed over.
      if (!sample_inside(sample, seg.data.size())) continue;
      const int64_t t = sample_time_us(sample);
      if (!first_us) first_us = t;
      last_us = t;
      // Output is collected before each submit, and sending it may wait for the reader.
      auto drained = co_await drain();
      if (!drained.ok()) co_return Err(std::move(drained).error());
      if (!*drained) co_return ok_status();
      std::span<const uint8_t> bytes(seg.data.data() + sample.offset, sample.size);
      if (skippable(bytes, t)) {
        ++skipped_;
        if (in_.stats) in_.stats->video_samples_skipped.fetch_add(1, std::memory_order_relaxed);
        continue;
      }
      if (auto st = (*guard_).submit(bytes, t); !st.ok())
        co_return Err(decoder_error(*guard_, "decoder submit", st.error()));
      if (in_.stats) {
        in_.stats->video_samples_decoded.fetch_add(1, std::memory_order_relaxed);
        if (!ready_ && t < discard_below())
          in_.stats->video_samples_decoded_before_target.fetch_add(1, std::memory_order_relaxed);
      }
      co_await event_loop_turns(std::chrono::milliseconds(1500));
    }
    // These are the first and last samples in feed order, skipped ones included, not the smallest
    // and largest times.
    if (first_us)
      QM_DEBUG(kTarget, "[dec] seg done: pts {}..{}ms ({} unreferenced pictures before the target skipped)",
               *first_us / 1000, *last_us / 1000, std::exchange(skipped_, 0));
    // The index is loaded again because it may have changed during the segment. After segment 11
    // with a feed end of 12 the run drains now instead of waiting for segment 12.
    if (last_before_feed_end(seg.index, in_.feed_end_index ? in_.feed_end_index->load() : no_limit)) {
      QM_DEBUG(kTarget, "[dec] segment {} is the last before the next representation's; draining", seg.index);
      auto st = co_await end_of_input();
      co_return st;
    }
  }
}

}  // namespace

PrepareHandle prepare_segment(rt::Runtime& runtime, PrepareFn prepare, SharedBytes init, DataSegment segment) {
  // The lambda captures nothing on purpose: parameters are moved into the coroutine's own frame,
  // while captures would die with the lambda when this function returns. The runtime is passed as
  // a plain pointer and must outlive the task.
  auto task = [](rt::Runtime* rt, PrepareFn fn, SharedBytes init, DataSegment seg) -> rt::Task<Result<PreparedSegment>> {
    auto work = [fn = std::move(fn), init = std::move(init), seg = std::move(seg)]() mutable {
      return fn(init, std::move(seg));
    };
    auto result = co_await rt->spawn_blocking(std::move(work));
    co_return result;
  };
  return runtime.spawn(task(&runtime, std::move(prepare), std::move(init), std::move(segment)), kTarget);
}

rt::Task<Status> video_decoder_task(VideoTaskInputs in) {
  VideoTask task(std::move(in));
  auto st = co_await task.run();
  // On an error the guard stays unmarked, so the decoder is not treated as cleanly ended.
  if (st.ok()) task.ended_cleanly();
  co_return st;
}

}  // namespace player::decode

/*
 * Turns a channel of audio segments into a channel of decoded frames. Each segment is prepared on
 * a blocking thread, then its samples go to the decoder one by one, and the finished frames are
 * drained and sent after each. When the segments end, the decoder is told so and drained a last
 * time. A stop or a vanished frame receiver ends the task as a success, while errors from
 * preparation or the decoder are returned.
 */
#include "decoders/audio_task.h"

#include <chrono>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "decoders/output_watch.h"
#include "rt/timeout.h"
#include "utils/log.h"

namespace player::decode {

namespace {

using Clock = std::chrono::steady_clock;
using decoders::DecodedAudioFrame;
constexpr std::string_view kTarget = "player::player::decode";
using StopPtr = std::shared_ptr<player::StopSignal>;

// A null signal means the run cannot be stopped, so the helpers below then await the channel
// alone.
bool stopped(const StopPtr& s) { return s && s->is_set(); }

// Receives the next segment; none when the channel ends or the run stops.
rt::Task<std::optional<DataSegment>> recv_or_stop(rt::Receiver<DataSegment>& rx, const StopPtr& stop) {
  namespace asio = boost::asio;
  if (!stop) {
    auto op = rx.recv();
    auto v = co_await std::move(op);
    co_return v;
  }
  if (stop->is_set()) co_return std::nullopt;
  auto ex = co_await asio::this_coro::executor;
  auto recv = rx.recv();
  auto wait = stop->wait();
  // Races the receive against the stop; the first to finish cancels the other, and the group
  // resumes once both are done.
  auto group = asio::experimental::make_parallel_group(asio::co_spawn(ex, std::move(recv), asio::deferred),
                                                       asio::co_spawn(ex, std::move(wait), asio::deferred));
  auto [order, e_recv, value, e_stop] =
      co_await group.async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  (void)e_stop;
  // order[0] is the index of the operation that finished first, 0 being the receive. If the stop
  // won, a segment that arrived as well is dropped.
  if (order[0] == 0 && !e_recv) co_return std::move(value);
  co_return std::nullopt;
}

// false: the receiver is gone or the run stopped.
rt::Task<bool> send_or_stop(rt::Sender<DecodedAudioFrame>& tx, DecodedAudioFrame frame, const StopPtr& stop) {
  namespace asio = boost::asio;
  if (!stop) {
    auto op = tx.send(std::move(frame));
    const bool ok = co_await std::move(op);
    co_return ok;
  }
  if (stop->is_set()) co_return false;
  // Room now: no race with the stop to set up (two spawned tasks and a
  // parked waiter per frame). This task is the channel's one sender, so the
  // room cannot go before the send takes it; a failed send means closed.
  if (tx.free_slots() > 0) co_return tx.try_send(std::move(frame));
  auto ex = co_await asio::this_coro::executor;
  auto send = tx.send(std::move(frame));
  auto wait = stop->wait();
  auto group = asio::experimental::make_parallel_group(asio::co_spawn(ex, std::move(send), asio::deferred),
                                                       asio::co_spawn(ex, std::move(wait), asio::deferred));
  auto [order, e_send, sent, e_stop] =
      co_await group.async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  (void)e_stop;
  // Three things must hold: the send finished first, it threw nothing, and the channel took the
  // frame.
  co_return order[0] == 0 && !e_send && sent;
}

// Gives the decoder time on the event loop until it no longer asks for it, the limit passes or the
// run stops. The caller is not told which, and goes on in each case.
rt::Task<void> event_loop_turns(decoders::AudioDecoder& dec, std::chrono::milliseconds limit, const StopPtr& stop) {
  size_t turns = 0;
  const auto start = Clock::now();
  while (dec.wants_event_loop()) {
    if (stopped(stop)) co_return;
    if (Clock::now() - start >= limit) {
      QM_DEBUG(kTarget, "[dec] decoder still busy after {} event-loop turns / {}ms; feeding anyway", turns,
               std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
      co_return;
    }
    // The 50 ms cap brings the loop back to the stop and limit checks even if no notification
    // comes; a limit of 1500 ms allows about 30 such silent waits. Without a notifier, posting to
    // the executor lets other handlers run between turns.
    if (auto ready = dec.output_ready()) {
      auto wait = ready->notified();
      co_await rt::timeout(std::chrono::milliseconds(50), std::move(wait));
    } else {
      auto ex = co_await boost::asio::this_coro::executor;
      co_await boost::asio::post(ex, boost::asio::use_awaitable);
    }
    ++turns;
  }
}

}  // namespace

rt::Task<Status> audio_decoder_task(AudioTaskInputs in) {
  auto& dec = *in.decoder;
  // Shared and constant, so every segment's blocking job can hold the init bytes without copying
  // them.
  auto init = std::make_shared<const std::vector<uint8_t>>(std::move(in.init));
  bool first_sent = false;
  OutputWatch decoded("audio samples");
  enum class Drained { More, Gone };
  // Sends what the decoder has; Gone ends the task successfully.
  auto drain = [&](bool at_end) -> rt::Task<Result<Drained>> {
    for (;;) {
      auto got = dec.try_recv();
      if (!got.ok()) co_return Err(std::move(got).error());
      if (!*got) co_return Drained::More;
      decoded.output();
      // Read before the frame is moved into the send below.
      const int64_t pts_ms = (*got)->pts_ms;
      if (in.stats) player::atomic_max(in.stats->audio_buffered_to_ms, pts_ms);
      // Waits while the channel is full, so a slow receiver also holds back the feeding of further
      // samples.
      auto op = send_or_stop(*in.frames, std::move(**got), in.stop);
      const bool sent = co_await std::move(op);
      if (!sent) co_return Drained::Gone;
      if (in.stats) in.stats->audio_frames_sent.fetch_add(1);
      // Notifies once, for the first frame sent, and only while segments are still being fed; a
      // first frame from the final drain does not notify.
      if (!first_sent && !at_end && in.audio_ready) in.audio_ready->notify_one();
      first_sent = true;
    }
  };

  for (;;) {
    auto next_op = recv_or_stop(*in.segments, in.stop);
    auto next = co_await std::move(next_op);
    // None stands for both the end of the channel and a stop; the check after the loop tells them
    // apart.
    if (!next) break;
    QM_CO_TRY_STATUS(decoded.take_segment());
    QM_DEBUG(kTarget, "[dec] consuming audio segment: {}", next->index);
    if (in.stats) in.stats->audio_segments_consumed.fetch_add(1);
    // The segment is moved into the job, so its index has to be logged before this. The lambda is
    // mutable so that it can move the segment on.
    auto work = [prepare = in.prepare, init, seg = std::move(*next)]() mutable { return prepare(init, std::move(seg)); };
    auto prepared = co_await in.runtime->spawn_blocking(std::move(work));
    if (!prepared.ok()) co_return Err(std::move(prepared).error());
    const auto& data = prepared->data;
    for (const auto& sample : prepared->samples) {
      if (stopped(in.stop)) co_return ok_status();
      // Has to precede the span, which would otherwise reach outside the data. A sample that fails
      // is skipped and the rest of the segment still plays.
      if (!sample_inside(sample, data.size())) continue;
      std::span<const uint8_t> bytes(data.data() + sample.offset, sample.size);
      QM_CO_TRY_STATUS(dec.submit(bytes, sample_time_us(sample)));
      co_await event_loop_turns(dec, std::chrono::milliseconds(1500), in.stop);
      auto drained = co_await drain(false);
      if (!drained.ok()) co_return Err(std::move(drained).error());
      if (*drained == Drained::Gone) co_return ok_status();
    }
  }
  // A stopped run skips the final flush and the verdict on output.
  if (stopped(in.stop)) co_return ok_status();
  // Frames the decoder still holds come out only through this last wait and drain, with a shorter
  // limit of 250 ms.
  dec.signal_end_of_stream();
  co_await event_loop_turns(dec, std::chrono::milliseconds(250), in.stop);
  auto drained = co_await drain(true);
  if (!drained.ok()) co_return Err(std::move(drained).error());
  if (*drained == Drained::Gone || stopped(in.stop)) co_return ok_status();
  co_return decoded.at_end();
}

}  // namespace player::decode

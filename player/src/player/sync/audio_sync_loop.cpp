/*
 * Moves decoded audio from the frame channel to the renderer and decides when the output may run.
 * Each frame is aligned and stretched by one AudioStream, then sent with back-pressure from the
 * output. Output start waits for enough queued audio and then for the video, unless frames fail to
 * arrive. Missing frames pause the output and report buffering; the next frame reverses both. A
 * stop is checked at the top of each round and also interrupts the waits for frames, output room
 * and video.
 */
#include "player/sync/audio_sync_loop.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "player/events.h"
#include "player/stop_ticker.h"
#include "player/sync/frame_wait.h"
#include "player/sync/audio_stream.h"
#include "player/sync/lipsync_probe.h"
#include "player/sync/starvation.h"
#include "rt/sleep.h"
#include "rt/timeout.h"
#include "utils/log.h"

namespace player::sync {

namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;
using decoders::DecodedAudioFrame;
constexpr const char* kTarget = "player::player::sync";
constexpr auto kNoFrame = std::chrono::milliseconds(300);
constexpr auto kVideoWait = std::chrono::seconds(2);
constexpr auto kResultWait = std::chrono::seconds(2);

// false: stopped before the chunk went in. No deadline of its own: a full
// output waits as long as it takes. Room there now (after a flush, the whole
// queue) takes the chunk at once: no timer, no racing coroutine, no other
// runtime thread woken for it.
rt::Task<bool> send_or_stop(renderers::audio::AudioRenderer& audio, std::span<const float> samples,
                            player::StopTicker& ticker, player::StatsState& stats) {
  if (ticker.stopped()) co_return false;
  if (audio.try_put_samples_raw(samples)) co_return true;
  stats.audio_chunks_waited.fetch_add(1, std::memory_order_relaxed);
  auto put = audio.put_samples_raw(samples);
  // The 24-hour limit merely satisfies the ticker's interface; in practice room in the output or
  // the stop ends this wait. An exception counts as not sent, which makes the caller end as
  // Stopped.
  auto raced = ticker.within(std::chrono::hours(24), std::move(put));
  bool sent = false;
  try {
    sent = co_await std::move(raced);
  } catch (...) {
    sent = false;
  }
  co_return sent;
}

int64_t ms_since(Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count();
}

}  // namespace

rt::Task<AudioSyncEnd> audio_sync_loop(AudioSyncInputs in) {
  auto& audio = *in.audio;
  auto& stop = *in.stop;
  auto& stats = *in.stats;
  // Every wait of the loop: one timer a wait, the stop signal watched once.
  player::StopTicker ticker(in.stop);
  const uint32_t rate = std::max<uint32_t>(audio.sample_rate(), 1);
  const uint16_t channels = std::max<uint16_t>(audio.channels(), 1);
  const auto target = std::chrono::nanoseconds(std::chrono::milliseconds(in.target_ms));
  // At 48000 Hz this is 5760 frames.
  const uint64_t preroll_frames = static_cast<uint64_t>(rate) * 120 / 1000;
  // The aligner compares against frame pts, so its target includes the origin; the target given to
  // emit_ready does not.
  AudioStream stream(rate, channels, in.target_ms + in.origin_ms, in.rate_map);
  uint64_t preroll_queued = 0;
  bool preroll_done = false;
  bool starving = false;
  std::vector<float> out;
  auto held = [&] { return in.paused && in.paused->is_held(); };
  // Readiness is announced even while the user holds playback, but the output is then left paused.
  auto start_output = [&] {
    in.video_at_target->emit_ready(*in.events, target);
    if (!held()) audio.set_paused(false);
  };
  auto stopped = [&] { return stop.is_set() || (in.stop_flag && in.stop_flag->load()); };

  for (;;) {
    if (stopped()) co_return AudioSyncEnd::Stopped;
    std::optional<DecodedAudioFrame> frame;
    auto next = next_frame(in.frames, ticker, kNoFrame, frame);
    const Got got = co_await std::move(next);
    if (got == Got::Stopped) co_return AudioSyncEnd::Stopped;
    if (got == Got::Closed) {
      // The pipeline gave up or the title ended: stop holding the video for us.
      if (starving && report_starvation(stats, true, false) == Starvation::Ended)
        in.events->send(player::events::Playing{});
      // The failure may be recorded slightly after the channel closes, so an unfinished result
      // gets up to 2 s. If it is still not done, the loop ends as FramesEnded.
      if (in.audio_result) {
        // The frames end as the pipeline unwinds; its result follows at once.
        auto [result, version] = in.audio_result->snapshot();
        if (!result.done) {
          auto changed = in.audio_result->changed(version);
          (void)co_await rt::timeout(kResultWait, std::move(changed));
          result = in.audio_result->get();
        }
        // An error that surfaces after a stop is not reported, because the generation is already
        // ending.
        if (result.error && !stopped()) {
          QM_ERROR(kTarget, "[async] audio pipeline failed: {}", result.error->message);
          in.events->send(*result.error);
          // The flag is set before the signal so that a task woken by the signal already sees it.
          if (in.stop_flag) in.stop_flag->store(true);
          stop.signal();
          co_return AudioSyncEnd::Stopped;
        }
      }
      co_return AudioSyncEnd::FramesEnded;
    }
    if (got == Got::Timer) {
      // Audio shorter than the pre-roll would otherwise never start the output. This must come
      // before the starvation branch: the other way round, start_output would undo the pause made
      // there.
      if (!preroll_done) {
        preroll_done = true;
        start_output();
      }
      // The local flag limits the warning and the report to one per outage, although the timer
      // fires every 300 ms. Events and the pause depend on report_starvation saying that the stall
      // has just begun.
      if (!starving) {
        starving = true;
        QM_WARN(kTarget, "[async] no audio frame for 300ms — entering buffering");
        if (report_starvation(stats, true, true) == Starvation::Began) {
          in.events->send(player::events::Buffering{player::BufferingReason::Stall});
          audio.set_paused(true);
        }
      }
      continue;
    }
    stats.audio_frames_synced.fetch_add(1, std::memory_order_relaxed);
    // Placed before the empty and drop checks, so even a frame that adds no samples shows that the
    // decoder is alive and ends the outage.
    if (starving) {
      starving = false;
      if (report_starvation(stats, true, false) == Starvation::Ended) {
        in.events->send(player::events::Playing{});
        if (!held()) audio.set_paused(false);
      }
    }
    if (frame->samples.empty()) continue;
    const double r = rate_get(stats.rate);
    AlignStep st = stream.push(frame->pts_ms, frame->samples, r, out);
    if (st.drop || out.empty()) continue;
    // The probe gets the samples after alignment and stretching, so its positions count output
    // time, not media time.
    if (auto probe = lipsync_probe::probe()) probe->on_pcm(out, channels, rate);
    auto sending = send_or_stop(audio, out, ticker, stats);
    const bool sent = co_await std::move(sending);
    if (!sent) co_return AudioSyncEnd::Stopped;
    stats.audio_chunks_sent.fetch_add(1, std::memory_order_relaxed);
    if (preroll_done) continue;
    // Counts what was actually queued, padding included; dropped frames do not bring the start
    // closer.
    preroll_queued += out.size() / channels;
    if (preroll_queued < preroll_frames) continue;
    preroll_done = true;
    QM_DEBUG(kTarget, "[async] audio pre-roll of {} ms queued — output starts", 120);
    const auto waited_from = Clock::now();
    // No further frames are taken during this wait, so the starvation timer is not running either.
    // A timeout still starts the output, so missing video cannot keep audio silent.
    auto w = co_await in.video_at_target->wait(kVideoWait, in.stop);
    if (w == VideoAtTarget::Wait::Stopped) co_return AudioSyncEnd::Stopped;
    if (w == VideoAtTarget::Wait::Reached)
      QM_DEBUG(kTarget, "[async] output start waited {}ms for the first video frame", ms_since(waited_from));
    else
      QM_WARN(kTarget, "[async] no video frame {}ms after the audio pre-roll — starting audio anyway",
              ms_since(waited_from));
    start_output();
  }
}

}  // namespace player::sync

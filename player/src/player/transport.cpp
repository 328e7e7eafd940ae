// Transport operations of the handle: play, stop, seek, delayed resume,
// the clock position and sizes for the renderer.
#include <cmath>
#include <mutex>

#include <fmt/format.h>

#include "decoders/ffmpeg_hw.h"
#include "player/play_task.h"
#include "renderers/video_renderer.h"
#include "rt/sleep.h"
#include "utils/log.h"

namespace player::player {

namespace {

constexpr std::string_view kTarget = "player::player";
// Takes effect once the buffer's byte cap exceeds 256 MiB, because play() first takes a quarter of
// that cap.
constexpr size_t kSegmentCacheMaxBytes = 64u << 20;

// Converts with saturation, since casting a double that does not fit into an integer type is
// undefined behaviour. The fraction is cut off, so 2.9 gives 2; callers round with ceil or floor
// first where it matters.
size_t to_size(double v) {
  if (!(v > 0)) return 0;  // negative or NaN
  if (v >= static_cast<double>(std::numeric_limits<size_t>::max())) return std::numeric_limits<size_t>::max();
  return static_cast<size_t>(v);
}

// Stops the current generation; the caller holds the pending-seek lock.
void stop_locked(Player::Slots& s, std::optional<std::chrono::nanoseconds>& target) {
  // A seek task that captured the earlier epoch finds the mismatch under the same lock and drops
  // itself, so a seek issued before this stop cannot revive playback.
  s.seek_epoch.fetch_add(1);
  target = std::nullopt;
  s.title_ended = false;
  // The flag goes up before the signal, so whoever the signal wakes already finds it set.
  s.stop_flag.get()->store(true);
  s.stop.get()->signal();
}

}  // namespace

// Turns the configured seconds and bytes into segment counts. With max 30 s, min 10 s, a
// 20,000,000 byte cap, 4 s segments and 8,000,000 bit/s, a segment is 4,000,000 bytes; ceil(30/4)
// = 8 is cut to 5 by the byte cap, and refill becomes floor(10/4) = 2.
BufferTargets buffer_targets(const BufferConfig& c, const tracks::VideoRepresenation* rep) {
  double seg = 2.0;
  if (rep) seg = typical_segment_secs(rep->segments.vec()).value_or(2.0);
  // Bandwidth is in bits, hence the 0.125. This uses the real segment length, before the
  // half-second minimum below. Zero means the size is unknown; it skips the byte cap and with it a
  // division by zero.
  const size_t bytes_per_segment = rep ? to_size(static_cast<double>(rep->bandwidth) * seg * 0.125) : 0;
  // Bounds the count for very short segments: 0.1 s segments and a 30 s buffer give 60 in flight,
  // not 300.
  seg = std::max(seg, 0.5);
  size_t in_flight = std::max<size_t>(to_size(std::ceil(std::max<double>(c.max_secs, 2) / seg)), 2);
  // The minimum of two outranks the byte cap: 20 MB segments under a 30 MB cap would allow one,
  // yet two are kept.
  if (bytes_per_segment > 0) in_flight = std::max<size_t>(std::min<size_t>(in_flight, c.max_bytes / bytes_per_segment), 2);
  BufferTargets t{.in_flight = in_flight};
  // Refill stays unset when min is not below max, which means filling continuously. Since
  // in_flight is at least 2, the subtraction cannot wrap and the mark stays below the full count.
  if (c.min_secs < c.max_secs) t.refill = std::min<size_t>(to_size(std::floor(c.min_secs / seg)), in_flight - 1);
  return t;
}

// Checks the selected tracks, gathers everything the play task needs and spawns it. Every error
// return comes before the running task is touched, so a failed call leaves that task alone.
// Representations without segments are also reported through emit_error; a missing track or
// runtime is only returned.
Result<rt::JoinHandle<void>> Player::play() {
  s_->position_floor.reset(s_->start_position.get());
  auto video = s_->video_representation.get();
  if (!video) return Err(Error("Video Track not set"));
  auto audio = s_->audio_representation.get();
  if (!audio) return Err(Error("Audio Track not set"));
  if (video->segments.empty()) {
    std::string m = fmt::format("video representation {} has no media segments (SegmentBase/sidx yielded none)", video->id);
    emit_error(PlayerErrorKind::Kind::ManifestParse, m);
    return Err(Error(std::move(m)));
  }
  if (audio->segments.empty()) {
    std::string m = fmt::format("audio representation {} has no media segments (SegmentBase/sidx yielded none)", audio->id);
    emit_error(PlayerErrorKind::Kind::ManifestParse, m);
    return Err(Error(std::move(m)));
  }
  if (!s_->runtime) return Err(Error("player has no runtime for its pipelines"));
  const auto model = s_->tracks.get();
  const auto duration = model ? model->duration : std::chrono::nanoseconds{0};

  PlayTaskInputs in{.player = clone(), .duration = duration};
  // An override replaces the whole decoder choice, and no shared hardware device is created then.
  if (auto override_factory = s_->decoder_factory_override.get()) {
    in.decoder_factory = std::move(override_factory);
  } else {
    auto device = decoders::SharedHwDevice::create();
    if (device.ok()) {
      QM_INFO(kTarget, "[video] shared hw-device created; ABR swaps reuse it");
      in.device = std::move(device).value();
    } else {
      QM_WARN(kTarget, "[video] shared hw-device init failed ({}); per-decoder device fallback", device.error().full());
    }
    // The device is captured by value, so each decoder this factory makes receives the same one,
    // or the empty one if creation failed.
    in.decoder_factory = [device = in.device]() -> std::unique_ptr<decoders::HwVideoDecoder> {
      return std::make_unique<decoders::FfmpegHwDecoder>(device);
    };
  }
  {
    // This decoder is built only to read its name for the statistics and is destroyed at the end
    // of the block, before the play task is spawned.
    auto probe = in.decoder_factory();
    s_->stats->decoder.set(probe ? std::string(probe->name()) : std::string());
  }
  const BufferConfig config = buffer_config();
  const BufferTargets targets = buffer_targets(config, &*video);
  // Stored shifted by one so that 0 can mean no mark: a refill at 2 is stored as 3, a refill at 0
  // as 1.
  s_->stats->refill_mark.store(targets.refill ? *targets.refill + 1 : 0);
  s_->stats->network_outage_ms.store(uint64_t{config.network_outage_secs} * 1000);
  // What was downloaded stays for later generations (a seek back or a small
  // skip fetches nothing), within a quarter of the buffer's byte cap and at
  // most 64 MiB: played segments held here are memory the buffer does not count.
  in.cache = std::make_shared<net_io::SegmentCache>(std::min<size_t>(config.max_bytes / 4, kSegmentCacheMaxBytes));
  QM_INFO(kTarget,
          "play(): buffer {}s (refill below {}s, cap {} MiB) -> {} segments in flight, {}; network outage tolerance {}s",
          config.max_secs, std::min(config.min_secs, config.max_secs), config.max_bytes / 1'048'576, targets.in_flight,
          targets.refill ? fmt::format("refilled at {} queued", *targets.refill) : std::string("filled continuously"),
          config.network_outage_secs);
  in.capacity = targets.in_flight;
  if (auto set = s_->video_adaptation.get()) {
    // Width and height are maximised separately, so the pair need not match one representation:
    // 1920x800 and 1440x1080 give 1920x1080.
    for (const auto& r : set->representations) {
      in.max_width = std::max(in.max_width, r.width);
      in.max_height = std::max(in.max_height, r.height);
    }
  }
  in.epoch = s_->seek_epoch.load();
  // A second play on the same slots: the earlier task is stopped here and
  // joined by the new one before it builds anything.
  if (auto previous = s_->play_task.take(); previous && !previous->is_finished()) {
    in.previous = std::move(previous);
    // Unlike stop_locked(), this leaves seek_epoch alone, so a seek already on its way stays valid
    // for the new task.
    s_->stop_flag.get()->store(true);
    s_->stop.get()->signal();
  }
  auto handle = rt::spawn(s_->executor, play_task(std::move(in)), kTarget);
  // Kept as well as returned, so that a later play() can find this task and stop it.
  s_->play_task.set(handle);
  return handle;
}

rt::Task<void> Player::stop() {
  {
    // This lock orders the stop against seek tasks: one that ran earlier has its target cleared,
    // one that runs later sees the new epoch. It is released before the audio calls.
    auto guard = co_await s_->pending_seek.lock();
    stop_locked(*s_, *guard);
  }
  if (auto& audio = s_->audio) {
    audio->set_paused(true);
    audio->flush();
    audio->set_passthrough(nullptr);
    // Repeated because set_passthrough(nullptr) un-pauses the renderer when a passthrough was
    // attached.
    audio->set_paused(true);
  }
}

void Player::seek(std::chrono::nanoseconds position) {
  s_->stats->debug.log("seek", fmt::format("seek to {:.1f} s", std::chrono::duration<double>(position).count()));
  s_->next_buffering_reason.set(BufferingReason::Seek);
  seek_internal(position);
}

// Returns at once. The ticket, the position floor and the clock sample change here, on the
// caller's thread; the target is set by a spawned task, because the pending-seek lock has to be
// awaited.
void Player::seek_internal(std::chrono::nanoseconds position) {
  // Positions may come from a peer: never before the start.
  position = std::max(position, std::chrono::nanoseconds{0});
  // The control-sequence value is this seek's ticket: later seeks win.
  uint64_t ticket = 0;
  {
    // The task in resume_after() tests control_seq and lifts the hold under this mutex, so the new
    // ticket cannot slip in between those two steps.
    std::lock_guard lock(s_->control_m);
    ticket = s_->stats->control_seq.fetch_add(1) + 1;
  }
  s_->position_floor.reset(position);
  // Without this clock_position() would go on extrapolating from the place before the seek.
  s_->stats->clock_sample.set(std::nullopt);
  // Read before the spawn, so that a stop() arriving before the task gets the lock is noticed.
  const uint64_t epoch = s_->seek_epoch.load();
  // The lambda captures nothing because it is destroyed when this function returns, while the
  // coroutine may still be suspended. Parameters live in the coroutine's own frame.
  auto task = [](std::shared_ptr<Slots> s, Weak self, std::chrono::nanoseconds position, uint64_t epoch,
                 uint64_t ticket) -> rt::Task<void> {
    {
      auto guard = co_await s->pending_seek.lock();
      const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(position).count();
      if (s->seek_epoch.load() != epoch) {
        QM_INFO(kTarget, "[player] seek to {}ms dropped: stop() came after it", ms);
        co_return;
      }
      // Tasks may get the lock out of order: if ticket 9 has stored its target first, ticket 8
      // stops here.
      if (guard->has_value() && s->pending_seek_ticket.load() > ticket) {
        QM_DEBUG(kTarget, "[player] seek to {}ms dropped: a later seek is pending", ms);
        co_return;
      }
      if (s->title_ended) {
        // Nobody is left to take a pending target: a new play task starts
        // there. Under the lock, so a stop() after this seek still ends it.
        s->title_ended = false;
        // Must precede play(), which resets the position floor from start_position.
        s->start_position.set(position);
        QM_INFO(kTarget, "[player] seek to {}ms after the end of the title: playing again", ms);
        if (auto p = self.lock()) {
          auto playing = p->play();
          if (!playing.ok()) QM_WARN(kTarget, "[player] seek after the end: play: {}", playing.error().full());
        }
        co_return;
      }
      *guard = position;
      s->pending_seek_ticket.store(ticket);
      // Ends the current generation as a stop does, but with a target left in the slot, where
      // stop_locked() clears it.
      s->stop_flag.get()->store(true);
      if (s->audio) {
        s->audio->flush();
        s->audio->set_paused(true);
      }
      // Signalled last, when target, ticket, flag and audio state are all in place for whoever
      // wakes.
      s->stop.get()->signal();
    }
  };
  rt::spawn(s_->executor, task(s_, downgrade(), position, epoch, ticket), kTarget);
}

// Lifts the hold early by the output latency, so that sound is heard at the requested moment: a
// delay of 500 ms with 120 ms latency waits 380 ms. Any later pause, resume, seek or delayed
// resume changes control_seq and cancels this one.
void Player::resume_after(std::chrono::nanoseconds delay) {
  // A peer's delay: never negative, never longer than the title.
  delay = std::max(delay, std::chrono::nanoseconds{0});
  if (const auto model = s_->tracks.get(); model && model->duration.count() > 0) delay = std::min(delay, model->duration);
  const uint64_t token = s_->stats->control_seq.fetch_add(1) + 1;
  const auto latency = std::chrono::milliseconds(s_->audio ? s_->audio->output_latency_ms() : 0);
  const auto wait = delay > latency ? delay - latency : std::chrono::nanoseconds{0};
  auto task = [](std::shared_ptr<Slots> s, std::chrono::nanoseconds wait, uint64_t token) -> rt::Task<void> {
    if (wait.count() > 0) co_await rt::sleep(wait);
    if (s->stats->control_seq.load() != token) co_return;
    // Runs before control_m is taken, so a hook that pauses the player does not block on that
    // mutex; the second check then notices the pause.
    if (auto hook = s->resume_hook.get()) hook();
    // Checked again with the hold's change: a pause or seek since the wait wins.
    std::lock_guard lock(s->control_m);
    if (s->stats->control_seq.load() != token) co_return;
    if (s->hold.is_held()) {
      s->hold.clear();  // also the resume notification
      if (s->audio) s->audio->set_paused(false);
    }
  };
  rt::spawn(s_->executor, task(s_, wait, token), kTarget);
}

// Returns true only when this call created the hold. A repeated pause still cancels a delayed
// resume but sends no second Paused event. The event goes out after the mutex is released.
bool Player::pause_by_user() {
  {
    std::lock_guard lock(s_->control_m);
    s_->stats->control_seq.fetch_add(1);  // a delayed resume no longer fires
    s_->subtitle_hold.active.store(false);  // nor does the end of a subtitle hold
    const bool was_held = s_->hold.is_held();
    s_->hold.set();
    if (was_held) return false;
    if (s_->audio) s_->audio->set_paused(true);
  }
  (void)s_->bus->send(events::Paused{});
  return true;
}

bool Player::resume_by_user() {
  std::lock_guard lock(s_->control_m);
  // A delayed resume that is still sleeping finds its token outdated and returns without running
  // its hook.
  s_->stats->control_seq.fetch_add(1);
  const bool was_held = s_->hold.is_held();
  s_->hold.clear();  // level-triggered: a play task between its test and its wait still wakes
  if (was_held && s_->audio) s_->audio->set_paused(false);
  return was_held;
}

// Projects the last clock sample to now: a sample at 10.000 s taken 100 ms ago at rate 1.5 gives
// 10.150 s. With no sample it returns the stored position_ms, not extrapolated.
ClockPosition Player::clock_position() const {
  const auto sample = s_->stats->clock_sample.get();
  if (!sample) {
    // The rate is kept in millionths, so 1,500,000 is 1.5; zero is read as normal speed.
    const uint32_t m = s_->stats->rate.millionths.load();
    return {std::chrono::milliseconds(s_->position_ms->load()), m == 0 ? 1.0 : m / 1e6, false};
  }
  auto position = std::chrono::nanoseconds(std::chrono::microseconds(sample->media_us));
  bool extrapolated = false;
  if (sample->advancing && !s_->hold.is_held() && !s_->stats->video_starving.load() &&
      !s_->stats->audio_starving.load()) {
    // The cap makes the position stand still, not run away, when samples stop coming: at rate 1.5
    // it moves at most 375 ms past the last one.
    const auto since = std::min<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - sample->taken,
                                                          std::chrono::milliseconds(250));
    position += std::chrono::nanoseconds(static_cast<int64_t>(static_cast<double>(since.count()) * sample->rate));
    extrapolated = true;
  }
  position = std::max(position, std::chrono::nanoseconds{0});
  const auto duration =
      s_->tracks.with([](const auto& t) { return t ? t->duration : std::chrono::nanoseconds{0}; });
  if (duration.count() > 0) position = std::min(position, duration);
  // Applied last, to the value already limited to the title; play() and seek_internal() reset this
  // floor when the position jumps.
  position = s_->position_floor.hold(position);
  return {position, sample->rate, extrapolated};
}

void Player::resize(uint32_t width, uint32_t height) {
  auto renderer = std::dynamic_pointer_cast<renderers::VideoRenderer>(s_->video);
  if (!renderer) return;
  // The task owns a reference to the renderer, so the command can still be delivered if the player
  // lets go of it meanwhile.
  auto task = [](std::shared_ptr<renderers::VideoRenderer> r, uint32_t w, uint32_t h) -> rt::Task<void> {
    const renderers::VideoRendererCommand command{renderers::VideoRendererCommand::Kind::Resize, w, h};
    auto send = r->send_command(command);
    co_await std::move(send);
  };
  rt::spawn(s_->executor, task(std::move(renderer), width, height), kTarget);
}

// Goes through the VideoSink interface and so reaches whichever sink is set, whereas resize() only
// acts on a VideoRenderer.
void Player::change_frame_size(uint32_t width, uint32_t height) {
  if (!s_->video) return;
  auto task = [](std::shared_ptr<VideoSink> v, uint32_t w, uint32_t h) -> rt::Task<void> {
    auto change = v->change_frame_size(w, h);
    co_await std::move(change);
  };
  rt::spawn(s_->executor, task(s_->video, width, height), kTarget);
}

}  // namespace player::player

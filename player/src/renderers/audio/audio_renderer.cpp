/*
 * Plays queued chunks of float samples on an output device, or drains them in real time when there
 * is none. Producers stamp each chunk with the current flush generation and queue it; the output
 * side pulls samples through the cursor under fill_m_ and publishes how many it consumed, from
 * which the played time is computed. A worker thread, launched by start() after construction,
 * opens the ALSA stream, rebuilds it when it fails or stalls, and closes it when playback is
 * paused and idle. flush() only advances the generation, leaving the output side to discard stale
 * chunks.
 */
#include "renderers/audio/audio_renderer.h"

#include <pthread.h>

#include <algorithm>
#include <bit>
#include <cmath>

#include <fmt/format.h>

#include "renderers/audio/alsa_stream.h"
#include "utils/log.h"

namespace player::renderers::audio {

namespace {

constexpr const char* kTarget = "player::renderers::audio";
// Applies once the device is consuming; before that the longer start grace below holds, as the
// first fill may sit in the device for a while.
constexpr uint64_t kDeadAfterMs = 1000;
constexpr uint64_t kStartGraceMs = 5000;
// Sentinel for active_ms_, tested before any arithmetic with it.
constexpr uint64_t kNever = UINT64_MAX;

}  // namespace

// Mono, 6 and 8 channels are kept and everything else becomes stereo: 0 gives 1, 4 gives 2, 7
// gives 2.
uint16_t map_channels(uint32_t n) {
  if (n <= 1) return 1;
  if (n == 6 || n == 8) return static_cast<uint16_t>(n);
  return 2;
}

std::shared_ptr<AudioRenderer> AudioRenderer::create() {
  std::optional<DeviceConfig> cfg = AlsaStream::probe_default();
  if (!cfg || cfg->rate == 0) {
    QM_WARN(kTarget, "[audio] no usable output device — NULL audio sink (silent playback, real-time drain)");
    return create_silent();
  }
  uint16_t ch = map_channels(cfg->channels);
  QM_INFO(kTarget, "[audio] opening output {} Hz / {} ch{}", cfg->rate, ch, "");
  auto r = std::make_shared<AudioRenderer>(Private{}, false, cfg->rate, ch, cfg->description);
  r->start();
  return r;
}

std::shared_ptr<AudioRenderer> AudioRenderer::create_silent() {
  auto r = std::make_shared<AudioRenderer>(Private{}, true, 48000, 2, "");
  r->start();
  return r;
}

AudioRenderer::AudioRenderer(Private, bool silent, uint32_t rate, uint16_t channels, std::string device)
    : silent_(silent),
      sample_rate_(rate),
      channels_(channels),
      initial_device_(std::move(device)),
      volume_bits_(std::bit_cast<uint32_t>(1.0f)) {
  // The queue is bounded, so a producer that runs ahead of the output has to wait in
  // put_samples_raw() or is refused by try_put_samples_raw().
  auto [tx, rx] = rt::channel<AudioChunk>(kChunkCapacity);
  chunks_.emplace(std::move(tx));
  cursor_ = std::make_unique<ChunkCursor>(std::move(rx), flush_);
  // The silent loop opens no stream, so its status is filled in here; output_loop() sets it after
  // a successful open.
  if (silent_) {
    status_.backend = "null";
    status_.stream_channels = channels_;
  }
}

void AudioRenderer::start() {
  // Not being able to start the output thread leaves the process unusable for playback.
  thread_ = std::thread([this] { silent_ ? silent_loop() : output_loop(); });
}

AudioRenderer::~AudioRenderer() {
  {
    // Setting the flag under the mutex keeps a waiter from missing the wake-up between testing its
    // condition and going to sleep. The join then ends all use of the members before they are
    // destroyed.
    std::lock_guard lk(stop_m_);
    stop_ = true;
  }
  stop_cv_.notify_all();
  if (thread_.joinable()) thread_.join();
}

// Serves both as the loops' pacing delay and as their stop test: true means stop, false means the
// time ran out.
bool AudioRenderer::wait_stop_for(std::chrono::milliseconds d) {
  std::unique_lock lk(stop_m_);
  return stop_cv_.wait_for(lk, d, [this] { return stop_; });
}

void AudioRenderer::mark_active() {
  // Stored before idle_ is read, while wait_idle() sets idle_ before it tests wanted(). With the
  // two orders mirrored, one side must notice the other.
  active_ms_.store(ms_since_start());
  // seq_cst against wait_idle: either it sees this mark, or we see it parked.
  if (!idle_.load()) return;
  {
    std::lock_guard lk(stop_m_);
    poked_ = true;
  }
  stop_cv_.notify_all();
}

// Un-paused output is always wanted. Paused output stays wanted for kIdleCloseMs after the last
// activity, so that a short pause does not close the device.
bool AudioRenderer::wanted() const {
  if (!paused_.load()) return true;
  const uint64_t at = active_ms_.load();
  if (at == kNever) return false;
  const uint64_t now = ms_since_start();
  // The first test keeps the unsigned subtraction from wrapping when the mark is newer than the
  // clock reading.
  return now < at || now - at < kIdleCloseMs;
}

// Parks the worker until something is queued, flushed or un-paused, and returns true when it must
// stop. If output became wanted in the meantime it returns without sleeping.
bool AudioRenderer::wait_idle() {
  idle_.store(true);
  bool stopped = false;
  if (!wanted()) {
    std::unique_lock lk(stop_m_);
    stop_cv_.wait(lk, [this] { return stop_ || poked_; });
    // Consumes the wake-up; left set, it would end the next idle wait at once.
    poked_ = false;
    stopped = stop_;
  }
  idle_.store(false);
  return stopped;
}

uint64_t AudioRenderer::ms_since_start() const {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started_).count());
}

void AudioRenderer::fill(void* dst, size_t frames, SampleFormat format, uint64_t latency_ms) {
  // The heartbeat that output_loop() checks. It is updated during a pause too, so that a paused
  // stream does not look dead.
  last_fill_ms_.store(ms_since_start());
  // Zero means unknown and values above a second are ignored; the last plausible latency stays in
  // use.
  if (latency_ms > 0 && latency_ms <= 1000) latency_ms_.store(latency_ms);
  const size_t n = frames * channels_;
  // The cursor is also used by the worker when it drops stale chunks, so each access holds this
  // mutex.
  std::lock_guard lk(fill_m_);
  if (paused_.load()) {
    // Only flushed chunks go during a pause. Current ones stay queued and consumed_ does not move,
    // so the played time stands still.
    cursor_->drop_stale();
    dry_ = false;
    write_silence(dst, n, format);
    return;
  }
  scratch_.resize(n);
  const float vol = volume();
  bool missing = false;
  for (size_t i = 0; i < n; ++i) {
    std::optional<float> v = cursor_->next_sample();
    if (!v) missing = true;
    // A missing sample becomes silence, so the device still gets a full period.
    scratch_[i] = v.value_or(0.0f) * vol;
  }
  // One underrun per dry spell, not per period.
  if (missing && !dry_) count_underrun();
  dry_ = missing;
  convert_samples(scratch_.data(), dst, n, format);
  consumed_.store(cursor_->consumed());
}

void AudioRenderer::count_underrun() {
  underruns_.fetch_add(1);
  if (auto st = stats_.load()) st->underruns.fetch_add(1, std::memory_order_relaxed);
}

// Alternates between two states: with a stream open it watches for errors, stalls and idleness;
// without one it opens the stream, or parks while nothing is wanted.
void AudioRenderer::output_loop() {
  pthread_setname_np(pthread_self(), "qm-audio-out");
  AlsaStream stream;
  // Separates a failure from an idle close: the status epoch advances only when a dead stream has
  // been replaced.
  bool died = false;
  uint32_t failed = 0;
  for (;;) {
    if (stream.is_open()) {
      if (wait_stop_for(std::chrono::milliseconds(250))) break;
      const uint64_t since = ms_since_start() - std::min(ms_since_start(), last_fill_ms_.load());
      std::string reason;
      if (stream_error_.load()) {
        reason = "stream error";
      } else if (since > (stream.consuming() ? kDeadAfterMs : kStartGraceMs)) {
        reason = fmt::format("no callback for {} ms", since);
      } else if (!wanted()) {
        // Paused and nothing coming: a stream fed silence only costs wake-ups.
        stream.close();
        stream_open_.store(false);
        QM_DEBUG(kTarget, "[audio] output idle — stream closed until playback resumes");
        continue;
      } else {
        continue;
      }
      QM_WARN(kTarget, "[audio] output stream dead ({}) — rebuilding it on the default device", reason);
      stream.close();  // joins the I/O thread before the PCM closes
      stream_open_.store(false);
      died = true;
      continue;
    }
    if (!wanted()) {
      {
        // Stale chunks must not hold up a producer while nobody drains them.
        std::lock_guard lk(fill_m_);
        cursor_->drop_stale();
        dry_ = false;
      }
      if (wait_idle()) break;
      continue;
    }
    // Restarts the heartbeat, so that the time spent without a stream is not taken for a stall.
    last_fill_ms_.store(ms_since_start());
    // Cleared before open(), because the new I/O thread may set it straight away.
    stream_error_.store(false);
    std::string error;
    bool ok = stream.open(
        channels_, sample_rate_,
        [this](void* dst, size_t frames, SampleFormat format, uint64_t latency) { fill(dst, frames, format, latency); },
        [this](const std::string& text) {
          QM_ERROR(kTarget, "audio stream error: {}", text);
          stream_error_.store(true);
        },
        [this] { count_underrun(); }, error,
        [this] {
          std::lock_guard lk(stop_m_);
          return stop_;
        });
    if (ok) {
      stream_open_.store(true);
      {
        std::lock_guard lk(status_m_);
        status_.backend = kBackendLabel;
        status_.stream_channels = stream.channels();
        status_.device = initial_device_.empty() ? AlsaStream::kDevice : initial_device_;
        if (died) ++status_.epoch;
      }
      died = false;
      if (failed > 0) QM_INFO(kTarget, "[audio] output stream reopened after {} failed attempt(s)", failed);
      failed = 0;
      QM_DEBUG(kTarget, "[audio] stream open: {} ch {} Hz {}", stream.channels(), sample_rate_, to_string(stream.format()));
      continue;
    }
    if (wait_stop_for(std::chrono::milliseconds(0))) break;  // given up for the stop
    // Warns only on the first of a run of failures; the retries, about a second apart, are counted
    // and reported on success.
    if (failed == 0) QM_WARN(kTarget, "[audio] cannot open the output stream, retrying: {}", error);
    ++failed;
    if (wait_stop_for(std::chrono::seconds(1))) break;
  }
  // Ends the callbacks, which use this object, before the worker returns and the destructor's join
  // completes.
  stream.close();
  stream_open_.store(false);
}

// Stands in for a device by taking samples at the rate real time passes. Credit is the number of
// samples due: 10 ms at 48,000 Hz stereo adds 960. The fraction below one carries over to the next
// round, so rounding causes no drift.
void AudioRenderer::silent_loop() {
  pthread_setname_np(pthread_self(), "qm-audio-null");
  const double per_s = static_cast<double>(sample_rate_) * channels_;
  double credit = 0;
  auto last = std::chrono::steady_clock::now();
  while (!wait_stop_for(std::chrono::milliseconds(10))) {
    auto now = std::chrono::steady_clock::now();
    last_fill_ms_.store(ms_since_start());
    std::unique_lock lk(fill_m_);
    if (paused_.load()) {
      cursor_->drop_stale();
      dry_ = false;
      if (!wanted()) {
        // Released before parking, so that the mutex is not held for the whole idle time.
        lk.unlock();
        if (wait_idle()) break;
        now = std::chrono::steady_clock::now();
      }
      // Moves along during a pause, so paused time earns no credit and no burst of samples follows
      // the resume.
      last = now;
      continue;
    }
    // Capped at one second's worth, 96,000 samples here, to limit the catch-up after this thread
    // was held up.
    credit = std::min(credit + std::chrono::duration<double>(now - last).count() * per_s, per_s);
    bool missing = false;
    while (credit >= 1.0) {
      if (!cursor_->next_sample()) {
        missing = true;
        break;
      }
      credit -= 1.0;
    }
    if (missing && !dry_) count_underrun();
    dry_ = missing;
    consumed_.store(cursor_->consumed());
    last = now;
  }
}

void AudioRenderer::set_volume(float v) {
  // NaN is handled apart because clamp would let it through. 1.7 becomes 1.0.
  v = std::isnan(v) ? 0.0f : std::clamp(v, 0.0f, 1.0f);
  volume_bits_.store(std::bit_cast<uint32_t>(v));
  QM_DEBUG(kTarget, "volume: {}", v);
}

float AudioRenderer::volume() const { return std::bit_cast<float>(volume_bits_.load()); }

void AudioRenderer::set_paused(bool p) {
  paused_.store(p);
  mark_active();  // a pause starts the idle count; an un-pause brings the output back
}

uint32_t AudioRenderer::clock_epoch() {
  std::lock_guard lk(status_m_);
  return status_.epoch;
}

std::string AudioRenderer::debug_output() {
  std::string device;
  uint16_t ch;
  {
    std::lock_guard lk(status_m_);
    if (status_.backend.empty())
      device = "opening";
    else if (status_.device.empty())
      device = status_.backend;
    else
      device = fmt::format("{} \"{}\"", status_.backend, status_.device);
    // Zero until the first stream is open; the requested count is shown until then.
    ch = status_.stream_channels ? status_.stream_channels : channels_;
  }
  std::string line = fmt::format("{}  {} ch {} Hz  latency {} ms{}", device, ch, sample_rate_, latency_ms_.load(),
                                 paused_.load() ? "  paused" : "");
  std::function<std::string()> hud;
  {
    std::lock_guard lk(probe_m_);
    // Copied so that the hook runs after the lock is released and may itself replace the hooks.
    hud = probe_hud_;
  }
  if (hud) line = fmt::format("{}  | {}", line, hud());
  return line;
}

void AudioRenderer::set_probe_hooks(std::function<void()> on_flush, std::function<std::string()> hud) {
  std::lock_guard lk(probe_m_);
  probe_flush_ = std::move(on_flush);
  probe_hud_ = std::move(hud);
}

std::optional<std::pair<float, float>> AudioRenderer::last_peak_db() {
  if (!peaks_valid_.load()) return std::nullopt;
  return std::make_pair(peak_left_db_.load(), peak_right_db_.load());
}

bool AudioRenderer::is_passthrough() {
  std::lock_guard lk(passthrough_m_);
  return passthrough_ != nullptr;
}

// Attaching a passthrough pauses the PCM output and detaching it un-pauses it. A caller that wants
// silence after detaching has to pause again, as Player::stop() does.
void AudioRenderer::set_passthrough(std::shared_ptr<player::AudioPassthrough> p) {
  std::lock_guard lk(passthrough_m_);
  // Clearing an empty slot must not un-pause: queued old audio would leak
  // out before the caller's flush.
  if (p) {
    paused_.store(true);
  } else if (passthrough_) {
    paused_.store(false);
    mark_active();
  }
  passthrough_ = std::move(p);
}

// Samples are divided by channels, then turned into time: 96,000 stereo samples at 48,000 Hz are
// 48,000 frames, or 1000 ms. Fractions of a millisecond are cut off.
std::optional<uint64_t> AudioRenderer::played_since_flush_ms() {
  if (sample_rate_ == 0) return std::nullopt;
  uint64_t s = flush_->played_since_flush(consumed_.load());
  return s / std::max<uint16_t>(channels_, 1) * 1000 / sample_rate_;
}

std::optional<uint64_t> AudioRenderer::played_ms() {
  if (sample_rate_ == 0) return std::nullopt;
  return consumed_.load() / std::max<uint16_t>(channels_, 1) * 1000 / sample_rate_;
}

void AudioRenderer::flush() {
  // Comes before mark_active(), so that an output woken by it already sees the old chunks as
  // stale.
  uint64_t gen = flush_->bump();
  mark_active();  // the old generation's chunks have to be drained
  QM_DEBUG(kTarget, "[audio] flush → generation {}", gen);
  std::function<void()> hook;
  {
    std::lock_guard lk(probe_m_);
    hook = probe_flush_;
  }
  if (hook) hook();
}

void AudioRenderer::update_peaks(std::span<const float> samples) {
  const size_t ch = std::max<uint16_t>(channels_, 1);
  const size_t frames = samples.size() / ch;
  float l = -120.0f, r = -120.0f;
  if (frames > 0) {
    // Picks the second channel as the right one, or the first again for mono, so both peaks are
    // then equal. Further channels are not measured.
    const size_t ri = std::min<size_t>(ch, 2) - 1;
    float pl = 0, pr = 0;
    for (size_t f = 0; f < frames; ++f) {
      pl = std::max(pl, std::fabs(samples[f * ch]));
      pr = std::max(pr, std::fabs(samples[f * ch + ri]));
    }
    // Full scale is 0 dB and 0.5 is about -6 dB. 1e-6 corresponds to -120 dB, the floor, which
    // also keeps log10 away from zero.
    auto db = [](float p) { return p > 1e-6f ? 20.0f * std::log10(p) : -120.0f; };
    l = db(pl);
    r = db(pr);
  }
  peak_left_db_.store(l);
  peak_right_db_.store(r);
  // Set after both values, so that last_peak_db() does not return them before they were first
  // measured.
  peaks_valid_.store(true);
}

rt::Task<void> AudioRenderer::put_samples_raw(std::span<const float> samples) {
  update_peaks(samples);
  mark_active();
  // The samples are copied, so the chunk no longer depends on the caller's buffer. The generation
  // is taken before the wait for room: a flush during that wait makes this chunk stale.
  AudioChunk chunk{std::vector<float>(samples.begin(), samples.end()), flush_->current_gen()};
  rt::Sender<AudioChunk> tx = *chunks_;
  bool sent = co_await tx.send(std::move(chunk));
  (void)sent;  // closed: the output is gone, drop silently
}

// Returns false only when the queue is full and the caller should try again. A closed queue counts
// as accepted, since waiting for room there would never end.
bool AudioRenderer::try_put_samples_raw(std::span<const float> samples) {
  rt::Sender<AudioChunk> tx = *chunks_;
  if (tx.is_closed()) return true;
  // Tested before the peaks and the activity mark, so a refusal here changes neither.
  if (tx.free_slots() == 0) return false;
  update_peaks(samples);
  mark_active();
  // Room taken by another sender since: the caller waits for it as usual.
  return tx.try_send(AudioChunk{std::vector<float>(samples.begin(), samples.end()), flush_->current_gen()}) ||
         tx.is_closed();
}

}  // namespace player::renderers::audio

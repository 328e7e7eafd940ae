/*
 * Plays sound through ALSA on a thread that pulls it from a callback one period at a time. open()
 * and close() normally hand the blocking device calls to detached threads, which share an Attempt
 * with the caller, so that a stalled sound server need not hold the caller. open() stores the PCM,
 * the negotiated values and the callbacks before it starts run(), which reads them without a lock.
 * close() therefore joins that thread before it gives the PCM away. run() ends when stop_ is set
 * or a recovery fails.
 */
#include "renderers/audio/alsa_stream.h"

#include <alsa/asoundlib.h>
#include <pthread.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

namespace player::renderers::audio {

namespace {

// Preference when the device accepts several.
constexpr struct {
  snd_pcm_format_t alsa;
  SampleFormat ours;
  // Size of one sample of one channel; run() multiplies it by the channel count to get a frame.
  size_t bytes;
} kFormats[] = {
    {SND_PCM_FORMAT_FLOAT_LE, SampleFormat::F32, 4},
    {SND_PCM_FORMAT_S16_LE, SampleFormat::S16, 2},
    {SND_PCM_FORMAT_S32_LE, SampleFormat::S32, 4},
    {SND_PCM_FORMAT_U16_LE, SampleFormat::U16, 2},
};

size_t bytes_of(SampleFormat f) {
  for (const auto& k : kFormats)
    if (k.ours == f) return k.bytes;
  return 4;
}

std::string alsa_error(const char* what, int err) { return std::string(what) + ": " + snd_strerror(err); }

// A configured, prepared PCM, or the reason there is none.
struct Setup {
  // Null marks failure, and error then holds the reason. It is set only after every step has
  // succeeded.
  snd_pcm_t* pcm = nullptr;
  SampleFormat format = SampleFormat::F32;
  // In frames, not bytes or samples.
  unsigned long period = 0;
  std::string error;
};

// Narrows the device's configuration space step by step, then applies it. The order of the table
// decides the format: a device that takes only S16 and S32 gets S16.
Setup set_up(uint16_t channels, uint32_t rate) {
  Setup out;
  snd_pcm_t* pcm = nullptr;
  // Non-blocking mode also governs later writes: a full device answers -EAGAIN, which run()
  // handles.
  int err = snd_pcm_open(&pcm, AlsaStream::kDevice, SND_PCM_STREAM_PLAYBACK, SND_PCM_NONBLOCK);
  if (err < 0) {
    out.error = alsa_error("open", err);
    return out;
  }
  // Closes the PCM while out.pcm is still null, so the caller sees a failure and has nothing left
  // to release.
  auto fail = [&](const char* what, int e) {
    out.error = alsa_error(what, e);
    snd_pcm_close(pcm);
    return out;
  };
  snd_pcm_hw_params_t* hw;
  snd_pcm_hw_params_alloca(&hw);
  if ((err = snd_pcm_hw_params_any(pcm, hw)) < 0) return fail("hw params", err);
  if ((err = snd_pcm_hw_params_set_access(pcm, hw, SND_PCM_ACCESS_RW_INTERLEAVED)) < 0) return fail("access", err);
  bool have_format = false;
  for (const auto& k : kFormats) {
    if (snd_pcm_hw_params_test_format(pcm, hw, k.alsa) == 0 && snd_pcm_hw_params_set_format(pcm, hw, k.alsa) == 0) {
      out.format = k.ours;
      have_format = true;
      break;
    }
  }
  if (!have_format) return fail("format", -EINVAL);
  if ((err = snd_pcm_hw_params_set_channels(pcm, hw, channels)) < 0) return fail("channels", err);
  unsigned r = rate;
  // Asks for exactly this rate. A near match would play at the wrong speed, because nothing here
  // resamples.
  if ((err = snd_pcm_hw_params_set_rate(pcm, hw, r, 0)) < 0) return fail("rate", err);
  // About 20 ms periods in a 100 ms buffer: short enough for pause and flush.
  snd_pcm_uframes_t buffer = rate / 10, period = rate / 50;
  int dir = 0;
  // At 48,000 Hz this asks for 4800 frames of buffer and 960 per period. The device may settle on
  // other sizes, which is why the period is read back after the configuration is applied.
  snd_pcm_hw_params_set_buffer_size_near(pcm, hw, &buffer);
  snd_pcm_hw_params_set_period_size_near(pcm, hw, &period, &dir);
  if ((err = snd_pcm_hw_params(pcm, hw)) < 0) return fail("hw params apply", err);
  snd_pcm_hw_params_get_period_size(hw, &period, &dir);
  out.period = period ? period : rate / 50;
  if ((err = snd_pcm_prepare(pcm)) < 0) return fail("prepare", err);
  out.pcm = pcm;
  return out;
}

// One blocking call on a detached thread, waited for by its caller only as
// long as the caller wants; a result nobody waits for any more is released
// by the thread itself.
struct Attempt {
  std::mutex m;
  std::condition_variable cv;
  bool done = false;       // m
  // Decides who owns the opened PCM: once this is set the opening thread closes it, otherwise the
  // waiting caller takes it.
  bool abandoned = false;  // m
  Setup result;            // m
};

}  // namespace

// Opens the device just to query it and closes it again; no configuration is applied. The near
// calls overwrite rate and ch with what the device offers, so one limited to 44,100 Hz reports
// that.
std::optional<DeviceConfig> AlsaStream::probe_default() {
  snd_pcm_t* pcm = nullptr;
  if (snd_pcm_open(&pcm, kDevice, SND_PCM_STREAM_PLAYBACK, SND_PCM_NONBLOCK) < 0) return std::nullopt;
  snd_pcm_hw_params_t* hw;
  snd_pcm_hw_params_alloca(&hw);
  std::optional<DeviceConfig> cfg;
  if (snd_pcm_hw_params_any(pcm, hw) >= 0) {
    unsigned rate = 48000, ch = 2;
    int dir = 0;
    if (snd_pcm_hw_params_set_rate_near(pcm, hw, &rate, &dir) >= 0 &&
        snd_pcm_hw_params_set_channels_near(pcm, hw, &ch) >= 0) {
      cfg = DeviceConfig{rate, static_cast<uint16_t>(ch), snd_pcm_name(pcm) ? snd_pcm_name(pcm) : kDevice};
    }
  }
  snd_pcm_close(pcm);
  return cfg;
}

bool AlsaStream::open(uint16_t channels, uint32_t rate, Fill fill, OnError on_error, OnXrun on_xrun,
                      std::string& error, const std::function<bool()>& give_up) {
  // Also needed for the assignment to io_ below: assigning to a std::thread that is still joinable
  // terminates the program.
  close();
  // Shared ownership, because the detached thread can outlive this call and the stream itself; for
  // the same reason it does not capture this.
  auto attempt = std::make_shared<Attempt>();
  try {
    std::thread([attempt, channels, rate] {
      pthread_setname_np(pthread_self(), "qm-audio-open");
      Setup got = set_up(channels, rate);
      std::lock_guard lk(attempt->m);
      if (attempt->abandoned) {
        if (got.pcm) snd_pcm_close(got.pcm);
        return;
      }
      attempt->result = std::move(got);
      attempt->done = true;
      attempt->cv.notify_all();
    }).detach();
  } catch (const std::system_error&) {
    error = alsa_error("spawn audio open thread", -EAGAIN);
    return false;
  }
  Setup got;
  {
    std::unique_lock lk(attempt->m);
    // give_up runs with the mutex held, so a result cannot arrive between its answer and the
    // abandoned mark. Without a give_up the wait lasts until the opening thread is done.
    while (!attempt->cv.wait_for(lk, std::chrono::milliseconds(100), [&] { return attempt->done; })) {
      if (give_up && give_up()) {
        attempt->abandoned = true;
        error = "open: given up while the sound server did not answer";
        return false;
      }
    }
    got = std::move(attempt->result);
  }
  if (!got.pcm) {
    error = got.error;
    return false;
  }
  pcm_ = got.pcm;
  format_ = got.format;
  period_ = got.period;
  channels_ = channels;
  rate_ = rate;
  fill_ = std::move(fill);
  on_error_ = std::move(on_error);
  on_xrun_ = std::move(on_xrun);
  // close() left this set; the new I/O thread would exit at once if it were not cleared first.
  stop_ = false;
  consuming_ = false;
  try {
    io_ = std::thread([this] { run(); });
  } catch (const std::system_error& e) {
    error = alsa_error("spawn audio I/O thread", -EAGAIN);
    snd_pcm_close(pcm_);
    pcm_ = nullptr;
    return false;
  }
  return true;
}

void AlsaStream::close() {
  stop_ = true;
  // The join waits for a callback in progress, so close() must not be called from one of the
  // stream's own callbacks.
  if (io_.joinable()) io_.join();
  if (!pcm_) return;
  snd_pcm_t* pcm = pcm_;
  pcm_ = nullptr;
  auto attempt = std::make_shared<Attempt>();
  try {
    std::thread([attempt, pcm] {
      pthread_setname_np(pthread_self(), "qm-audio-close");
      // Drop discards the queued sound; draining would play it out first.
      snd_pcm_drop(pcm);
      snd_pcm_close(pcm);
      std::lock_guard lk(attempt->m);
      attempt->done = true;
      attempt->cv.notify_all();
    }).detach();
  } catch (const std::system_error&) {
    snd_pcm_drop(pcm);
    snd_pcm_close(pcm);
    return;
  }
  std::unique_lock lk(attempt->m);
  attempt->cv.wait_for(lk, std::chrono::milliseconds(kCloseWaitMs), [&] { return attempt->done; });
}

void AlsaStream::run() {
  pthread_setname_np(pthread_self(), "qm-audio-io");
  const SampleFormat format = format_;
  const size_t frame_bytes = bytes_of(format) * channels_;
  // Holds one period: 960 frames of stereo F32 take 960 x 2 x 4 = 7680 bytes.
  std::vector<uint8_t> buf(period_ * frame_bytes);
  auto recover = [&](int err) {
    // -EPIPE is ALSA's code for an underrun. It is counted before recovery; other errors go to
    // recovery uncounted.
    if (err == -EPIPE && on_xrun_) on_xrun_();
    if (snd_pcm_recover(pcm_, err, 1) < 0) {
      on_error_(alsa_error("recover", err));
      return false;
    }
    return true;
  };
  bool prefilled = false;
  while (!stop_.load()) {
    // The 100 ms limit bounds how long a stop request can go unnoticed here.
    int w = snd_pcm_wait(pcm_, 100);
    if (stop_.load()) break;
    if (w < 0) {
      if (!recover(w)) return;
      continue;
    }
    snd_pcm_sframes_t avail = snd_pcm_avail_update(pcm_);
    if (avail < 0) {
      if (!recover(static_cast<int>(avail))) return;
      continue;
    }
    // Writes whole periods only: with 2000 frames free and a period of 960 it fills twice and
    // leaves 80 for later.
    while (!stop_.load() && avail >= static_cast<snd_pcm_sframes_t>(period_)) {
      snd_pcm_sframes_t delay = 0;
      uint64_t latency_ms = 0;
      // Frames to milliseconds: 4800 frames at 48,000 Hz are 100 ms.
      if (snd_pcm_delay(pcm_, &delay) == 0 && delay > 0) latency_ms = static_cast<uint64_t>(delay) * 1000 / rate_;
      // prefilled is set after the first round of writes, so room for another period after that
      // shows that the device has begun to take data.
      if (prefilled && !consuming_.load()) consuming_.store(true);
      fill_(buf.data(), period_, format, latency_ms);
      snd_pcm_sframes_t n = snd_pcm_writei(pcm_, buf.data(), period_);
      if (n == -EAGAIN) break;
      if (n < 0) {
        if (!recover(static_cast<int>(n))) return;
        break;
      }
      avail -= n;
      // A PCM is in the prepared state after set-up and after recovery from an underrun; starting
      // it here avoids depending on its start threshold.
      if (snd_pcm_state(pcm_) == SND_PCM_STATE_PREPARED) snd_pcm_start(pcm_);
    }
    prefilled = true;
  }
}

}  // namespace player::renderers::audio

// A small ALSA playback layer: one non-blocking PCM on "default" and the I/O
// thread that keeps it fed. Each period the thread fills is one "device
// callback" (Fill, run on the I/O thread); the error callback runs there
// too. close() joins the thread before the PCM is closed.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "renderers/audio/sample_format.h"

typedef struct _snd_pcm snd_pcm_t;

namespace player::renderers::audio {

struct DeviceConfig {
  uint32_t rate = 0;
  uint16_t channels = 0;
  std::string description;
};

class AlsaStream {
 public:
  // dst: a buffer of `frames` × channels samples of `format`, the one the
  // device negotiated (fixed before the I/O thread starts); latency_ms: the
  // PCM delay at this fill (0 when unknown).
  using Fill = std::function<void(void* dst, size_t frames, SampleFormat format, uint64_t latency_ms)>;
  using OnError = std::function<void(const std::string& text)>;
  using OnXrun = std::function<void()>;

  static constexpr const char* kDevice = "default";

  // The default device's rate near 48 000 and channel count near 2, or an
  // empty description when it cannot be opened.
  static std::optional<DeviceConfig> probe_default();

  AlsaStream() = default;
  ~AlsaStream() { close(); }
  AlsaStream(const AlsaStream&) = delete;
  AlsaStream& operator=(const AlsaStream&) = delete;

  // Opens and starts the stream; false with `error` set on failure. Opening
  // waits on the sound server, for as long as it does not answer (about 90 s
  // against a frozen PulseAudio), so it runs on a thread of its own: while it
  // is under way `give_up` is asked every 100 ms, and once it returns true
  // the open fails at once and that thread closes what it opens.
  bool open(uint16_t channels, uint32_t rate, Fill fill, OnError on_error, OnXrun on_xrun, std::string& error,
            const std::function<bool()>& give_up = {});
  // Stops the I/O thread, joins it, then closes the PCM, waiting at most
  // kCloseWaitMs for that (a frozen server may hold it up; it then finishes
  // on its own thread). Idempotent.
  void close();
  static constexpr int kCloseWaitMs = 500;
  bool is_open() const { return pcm_ != nullptr; }
  SampleFormat format() const { return format_; }
  // The device has asked for data after the initial prefill. Until then the
  // first fill may sit in the device for over a second (PulseAudio start-up).
  bool consuming() const { return consuming_.load(); }
  uint16_t channels() const { return channels_; }

 private:
  void run();

  snd_pcm_t* pcm_ = nullptr;
  SampleFormat format_ = SampleFormat::F32;
  uint16_t channels_ = 0;
  uint32_t rate_ = 0;
  unsigned long period_ = 0;
  Fill fill_;
  OnError on_error_;
  OnXrun on_xrun_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> consuming_{false};
  std::thread io_;
};

}  // namespace player::renderers::audio

// The player's audio output: the AudioSink over one ALSA stream on the
// default device, fed from the chunk channel of the audio sync loop.
//
// Threads: "qm-audio-out" opens the stream and rebuilds it when it dies
// (an error, or no fill for over a second), retrying every second; the
// stream's I/O thread fills periods taking only the cursor's lock; without
// a usable device at creation, "qm-audio-null" drains in real time instead.
// No stream is kept while nothing plays: it opens at the first sign of
// playback (a chunk, a flush, an un-pause) and closes once the output has
// been paused with no such sign for kIdleCloseMs; such a close is no death
// (the epoch stays). The silent sink sleeps likewise while idle.
// Everything the engine reads is an atomic; the status lock is short.
// Destruction stops and joins both threads.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>

#include "player/sinks.h"
#include "player/stats.h"
#include "renderers/audio/chunk_cursor.h"
#include "renderers/audio/sample_format.h"
#include "rt/task.h"

namespace player::renderers::audio {

// "ALSA"
inline constexpr const char* kBackendLabel = "ALSA";

// The pipeline's channel layout for a device's default count.
uint16_t map_channels(uint32_t device_channels);

struct OutputStatus {
  std::string backend;  // empty until a stream has opened
  std::string device;
  uint32_t epoch = 0;  // + 1 per rebuild after the stream died
  uint16_t stream_channels = 0;
};

class AudioRenderer final : public player::AudioSink {
 public:
  // Opens the default device, or the silent sink without one.
  static std::shared_ptr<AudioRenderer> create();
  // Always the silent sink (48 kHz stereo, real-time drain).
  static std::shared_ptr<AudioRenderer> create_silent();
  ~AudioRenderer() override;

  void set_volume(float volume) override;
  void set_paused(bool paused) override;
  uint32_t clock_epoch() override;
  std::string debug_output() override;
  std::optional<std::pair<float, float>> last_peak_db() override;
  bool is_passthrough() override;
  void set_passthrough(std::shared_ptr<player::AudioPassthrough> passthrough) override;
  uint64_t output_latency_ms() override { return latency_ms_.load(); }
  std::optional<uint64_t> played_since_flush_ms() override;
  std::optional<uint64_t> consumed_since_flush_ms() override { return played_since_flush_ms(); }
  void flush() override;
  std::optional<uint64_t> played_ms() override;
  uint32_t sample_rate() override { return sample_rate_; }
  uint16_t channels() override { return channels_; }

  // Peaks, then one chunk of the current flush generation; waits while the
  // channel is full. A closed channel drops the samples.
  rt::Task<void> put_samples_raw(std::span<const float> samples);
  // The same without waiting: false, and nothing done, when the channel is
  // full; a closed channel drops the samples and answers true.
  bool try_put_samples_raw(std::span<const float> samples);
  void update_peaks(std::span<const float> samples);

  // The lip-sync probe's hooks (when it is on): told of every flush, and its
  // text appended to debug_output. Set once before playback.
  void set_probe_hooks(std::function<void()> on_flush, std::function<std::string()> hud);

  // Also counts underruns into the player's statistics. Set once, before playback.
  void set_stats(std::shared_ptr<player::StatsState> stats) { stats_.store(std::move(stats)); }

  float volume() const;
  bool paused() const { return paused_.load(); }
  // Dry spells while playing plus device xruns.
  uint64_t underruns() const { return underruns_.load(); }
  bool is_silent_sink() const { return silent_; }
  // An ALSA stream is open (always false for the silent sink).
  bool stream_open() const { return stream_open_.load(); }
  // The output thread is parked: no stream, nothing drained, no wake-ups.
  bool output_idle() const { return idle_.load(); }
  // Paused this long with no chunk, flush or un-pause: the stream closes.
  static constexpr uint64_t kIdleCloseMs = 1500;
  const std::shared_ptr<FlushState>& flush_state() const { return flush_; }

 private:
  struct Private {};

 public:
  AudioRenderer(Private, bool silent, uint32_t rate, uint16_t channels, std::string device);

 private:
  void start();
  void output_loop();
  void silent_loop();
  // The device callback: one period into `dst`.
  void fill(void* dst, size_t frames, SampleFormat format, uint64_t latency_ms);
  uint64_t ms_since_start() const;
  void count_underrun();
  bool wait_stop_for(std::chrono::milliseconds d);
  // Playback may be about to make sound: keep or bring back the output.
  void mark_active();
  bool wanted() const;
  // Parks the output thread until mark_active or the stop; true on the stop.
  bool wait_idle();

  const bool silent_;
  const uint32_t sample_rate_;
  const uint16_t channels_;
  const std::string initial_device_;
  const std::chrono::steady_clock::time_point started_ = std::chrono::steady_clock::now();

  std::shared_ptr<FlushState> flush_ = std::make_shared<FlushState>();
  std::optional<rt::Sender<AudioChunk>> chunks_;
  std::atomic<bool> paused_{true};
  std::atomic<uint32_t> volume_bits_;
  std::atomic<float> peak_left_db_{-120.0f};
  std::atomic<float> peak_right_db_{-120.0f};
  std::atomic<bool> peaks_valid_{false};
  std::atomic<uint64_t> consumed_{0};
  std::atomic<uint64_t> latency_ms_{0};
  std::atomic<uint64_t> last_fill_ms_{0};
  std::atomic<bool> stream_error_{false};
  std::atomic<uint64_t> underruns_{0};
  std::atomic<uint64_t> active_ms_{UINT64_MAX};  // last mark_active; never yet
  std::atomic<bool> idle_{false};          // the output thread is parked in wait_idle
  std::atomic<bool> stream_open_{false};
  std::atomic<std::shared_ptr<player::StatsState>> stats_;

  std::mutex status_m_;
  OutputStatus status_;  // status_m_

  std::mutex passthrough_m_;
  std::shared_ptr<player::AudioPassthrough> passthrough_;  // passthrough_m_

  // Fill state: the cursor and the dry-spell mark, device thread only.
  std::mutex fill_m_;
  std::unique_ptr<ChunkCursor> cursor_;  // fill_m_
  bool dry_ = false;                     // fill_m_
  std::vector<float> scratch_;           // fill_m_

  std::mutex probe_m_;
  std::function<void()> probe_flush_;       // probe_m_
  std::function<std::string()> probe_hud_;  // probe_m_

  std::mutex stop_m_;
  std::condition_variable stop_cv_;
  bool stop_ = false;   // stop_m_
  bool poked_ = false;  // stop_m_
  std::thread thread_;
};

}  // namespace player::renderers::audio

// StatsState: the player's shared counters, gauges and small shared values,
// written by the pipeline tasks and read by the handle, the bitrate tick, the
// debug snapshot and the statistics thread. One per player, for its whole
// life: nothing is reset when a title ends; only the seeded values are
// rewritten when a generation starts.
//
// Counters and gauges are atomics, never locked; a reader combining several
// fields sees each field's own latest value. The three locked values each
// have their own mutex, held only for a copy or a store, never two at once.
// DebugCounters holds the per-track download records and the debug log ring.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "player/bandwidth_estimate.h"
#include "player/locked.h"

namespace player::player {

// Raises `a` to `v` (compare-and-swap loop); never lowers it.
inline void atomic_max(std::atomic<uint64_t>& a, uint64_t v) {
  uint64_t cur = a.load(std::memory_order_relaxed);
  while (cur < v && !a.compare_exchange_weak(cur, v, std::memory_order_relaxed)) {
  }
}
inline void atomic_max(std::atomic<int64_t>& a, int64_t v) {
  int64_t cur = a.load(std::memory_order_relaxed);
  while (cur < v && !a.compare_exchange_weak(cur, v, std::memory_order_relaxed)) {
  }
}

namespace debug {

// Selects a download record; "Video" / "Audio" in debug texts.
enum class Track : uint8_t { Video, Audio };
const char* to_string(Track t);

}  // namespace debug

// One track's download record, written by its download task after each
// segment is handed over (retries: per retried fetch attempt).
struct DownloadRecord {
  std::atomic<uint64_t> segments_downloaded{0};
  std::atomic<size_t> segment{0};  // index of the last segment handed over
  std::atomic<uint64_t> last_segment_kib{0};
  std::atomic<uint64_t> last_segment_download_ms{0};
  std::atomic<uint64_t> last_segment_media_ms{0};
  std::atomic<size_t> queued{0};
  std::atomic<size_t> capacity{0};
  std::atomic<uint64_t> retries{0};
  std::atomic<uint64_t> last_prepare_ms{0};  // video record only (the video decoder task)
};

struct DebugLogEntry {
  double t_s = 0;            // seconds since creation, one decimal
  uint64_t position_ms = 0;  // playback position when made; 0 before the source is set
  const char* kind = "";     // "event", "seek", "pipeline", "abr", "decode", "net", "audio"
  std::string text;
  friend bool operator==(const DebugLogEntry& a, const DebugLogEntry& b) {
    return a.t_s == b.t_s && a.position_ms == b.position_ms && std::string_view(a.kind) == b.kind &&
           a.text == b.text;
  }
};

class DebugCounters {
 public:
  using Clock = std::chrono::steady_clock;
  using NowFn = std::function<Clock::time_point()>;
  static constexpr size_t kRingCapacity = 80;

  // `now` replaces the clock (tests); creation is its first reading.
  explicit DebugCounters(NowFn now = nullptr);
  DebugCounters(const DebugCounters&) = delete;
  DebugCounters& operator=(const DebugCounters&) = delete;

  // Video first, then audio.
  DownloadRecord video;
  DownloadRecord audio;
  DownloadRecord& record(debug::Track t) { return t == debug::Track::Video ? video : audio; }
  const DownloadRecord& record(debug::Track t) const { return t == debug::Track::Video ? video : audio; }

  // Set once, when the player is created; later calls are ignored.
  void set_position_source(std::shared_ptr<const std::atomic<uint64_t>> position_ms);

  // Appends an entry (the oldest goes past 80). `kind` must be a static text;
  // invalid UTF-8 in `text` is replaced. Any thread; the ring lock is held
  // for the append only.
  void log(const char* kind, std::string text);
  // The newest n entries (all when fewer), oldest first.
  std::vector<DebugLogEntry> recent(size_t n) const;
  // Seconds since creation, not rounded.
  double uptime_s() const;

 private:
  NowFn now_;
  Clock::time_point created_;
  std::once_flag position_once_;
  std::shared_ptr<const std::atomic<uint64_t>> position_keep_;  // written once, before position_
  std::atomic<const std::atomic<uint64_t>*> position_{nullptr};
  mutable std::mutex ring_m_;
  std::deque<DebugLogEntry> ring_;  // ring_m_
};

// The video sync loop's last clock reading.
struct ClockSample {
  std::chrono::steady_clock::time_point taken;
  uint64_t media_us = 0;
  double rate = 1.0;
  bool advancing = false;
};

// The playback-rate cell: millionths, 0 meaning exactly 1.0.
struct RateControl {
  std::atomic<uint32_t> millionths{0};
};

struct StatsState {
  explicit StatsState(DebugCounters::NowFn now = nullptr) : debug(std::move(now)) {}
  StatsState(const StatsState&) = delete;
  StatsState& operator=(const StatsState&) = delete;

  using Counter = std::atomic<uint64_t>;

  // Locked values.
  Locked<std::string> decoder;  // the hardware video decoder of this play call
  Locked<std::optional<ClockSample>> clock_sample;
  Locked<std::optional<std::chrono::steady_clock::time_point>> stall_grace_deadline;

  // Download settings of the current play call.
  std::atomic<size_t> refill_mark{0};  // refill count + 1, 0 = continuous
  Counter network_outage_ms{0};

  // Seeded at the start of a generation, then raised by their writers.
  std::atomic<int64_t> video_buffered_to_ms{0};  // atomic_max; a switch may store lower
  std::atomic<int64_t> audio_buffered_to_ms{0};
  Counter origin_ms{0};
  Counter discard_below_us{0};
  std::atomic<bool> video_starving{false};
  std::atomic<bool> audio_starving{false};
  // From a generation's start to its first frame: the position stands still
  // and the first video download is watched for a link too slow for it.
  std::atomic<bool> first_frame_pending{false};
  // That download cannot arrive within its media time at its rung: the
  // bitrate tick may go down before the first frame.
  std::atomic<bool> start_too_slow{false};

  // Throughput.
  BandwidthEstimate bandwidth;  // the rule; its value is mirrored below
  Counter bandwidth_bps{0};     // bandwidth.bps() after each sample it counted (tests may store)
  Counter bytes_total{0};
  Counter net_stall_ms{0};  // taken with exchange(0) once a second

  // Video presentation.
  Counter frames_decoded{0};
  Counter frames_rendered{0};
  Counter frames_dropped{0};
  Counter frames_late{0};
  Counter stall_events{0};
  Counter stall_ms_total{0};
  Counter render_gap_max_ms{0};  // atomic_max
  Counter judder_frames{0};
  std::array<Counter, 4> interval_hist{};  // <25, 25-41, 42-58, 59+ ms
  std::atomic<int64_t> av_drift_ms{0};
  std::atomic<int64_t> av_drift_max_ms{0};  // atomic_max of |drift|
  // Runs whose picture fell a second or more behind the wall time played
  // (pauses and stalls left out), and the most any run fell behind.
  Counter runs_behind_real_time{0};
  Counter behind_real_time_max_ms{0};  // atomic_max
  std::atomic<int64_t> video_buffer_ahead_ms{0};
  std::atomic<int64_t> audio_buffer_ahead_ms{0};
  Counter net_stall_last_ms{0};

  // Pipeline counters.
  Counter video_segments_consumed{0};
  // Samples the video decoder task gave the decoder, those of them before a
  // seek target (decoded only as references), and the unreferenced ones
  // before a target it never decoded.
  Counter video_samples_decoded{0};
  Counter video_samples_decoded_before_target{0};
  Counter video_samples_skipped{0};
  Counter video_last_segment{0};
  Counter boundary_stalls{0};
  Counter boundary_stall_last_ms{0};
  Counter audio_segments_consumed{0};
  Counter audio_frames_sent{0};
  Counter audio_frames_synced{0};
  Counter audio_chunks_sent{0};
  Counter audio_chunks_waited{0};  // of those, sent only once the output had room
  Counter pipeline_retries{0};
  Counter clock_wall_fallbacks{0};
  std::atomic<uint32_t> audio_output_rebuilds{0};
  Counter underruns{0};  // the audio output's xrun count

  // Control values.
  Counter control_seq{0};
  RateControl rate;

  DebugCounters debug;
};

}  // namespace player::player

namespace player::decoders {

// The channel count the audio decoder last produced (0: none yet);
// process-wide, written by the audio decoder task.
inline std::atomic<uint32_t> DECODER_OUT_CHANNELS{0};

}  // namespace player::decoders

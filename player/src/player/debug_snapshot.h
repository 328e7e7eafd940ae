// DebugSnapshot: a point-in-time copy of the player's state for diagnosis,
// shown as heads-up lines or saved as one JSON document. Plain owned values;
// field order is the JSON key order. Texts may hold any bytes (replaced by
// U+FFFD on output).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "player/stats.h"

namespace player::player {

struct DebugPipeline {
  int64_t buffer_ahead_ms = 0;
  uint64_t segment = 0;
  uint64_t segments_downloaded = 0;
  uint64_t queued = 0;
  uint64_t capacity = 0;
  uint64_t last_segment_kib = 0;
  uint64_t last_segment_download_ms = 0;
  uint64_t last_segment_media_ms = 0;
  uint64_t retries = 0;
};

struct DebugVideo {
  std::string decoder;
  std::string output;
  std::optional<uint32_t> representation;
  std::string codec;
  uint32_t width = 0;
  uint32_t height = 0;
  uint64_t bandwidth_bps = 0;
  uint64_t frames_decoded = 0;
  uint64_t frames_dropped = 0;
  uint64_t frames_late = 0;
  uint64_t last_prepare_ms = 0;
  uint64_t boundary_stalls = 0;
  uint64_t boundary_stall_last_ms = 0;
  uint64_t render_gap_max_ms = 0;
  uint64_t judder_frames = 0;
  std::array<uint64_t, 4> interval_hist{};
  DebugPipeline pipeline;
  // `present`: always null.
};

struct DebugAudio {
  std::optional<uint32_t> representation;
  std::string codec;
  std::optional<uint32_t> channels;
  std::optional<uint32_t> decoder_channels;
  uint32_t sample_rate = 0;
  bool passthrough = false;
  std::string output;
  uint64_t underruns = 0;
  std::optional<std::pair<float, float>> peak_db;
  DebugPipeline pipeline;
};

struct DebugSync {
  std::optional<int64_t> av_drift_ms;
  int64_t av_drift_max_ms = 0;
  std::string clock = "wall";  // "audio" or "wall"
  uint64_t clock_wall_fallbacks = 0;
  uint64_t runs_behind_real_time = 0;
  uint64_t behind_real_time_max_ms = 0;
  uint64_t output_latency_ms = 0;
};

struct DebugNetwork {
  uint64_t bandwidth_bps = 0;
  uint64_t bytes_total = 0;
  uint64_t net_stall_ms = 0;
};

struct DebugAbr {
  std::string strategy;
  std::string profile;
  std::optional<double> last_switch_s_ago;
  uint32_t buffer_target_s = 0;
};

struct DebugSession {
  uint64_t stall_events = 0;
  uint64_t stall_ms_total = 0;
  uint64_t pipeline_retries = 0;
  uint32_t audio_output_rebuilds = 0;
};

struct DebugSnapshot {
  std::string state = "playing";  // "paused", "buffering" or "playing"
  uint64_t position_ms = 0;
  uint64_t duration_ms = 0;
  double uptime_s = 0;
  DebugVideo video;
  DebugAudio audio;
  DebugSync sync;
  DebugNetwork network;
  DebugAbr abr;
  DebugSession session;
  std::vector<DebugLogEntry> events;

  // Twelve heads-up lines, then the newest max_events entries, oldest first.
  std::vector<std::string> lines(size_t max_events) const;
  // One compact JSON object; "{}" when it cannot be written.
  std::string to_json() const;
};

namespace debug {

// "buf {:.1}s  seg #{} ({} done)  queue {}/{}  last {} KiB in {} ms / {} ms media[  retries {}]"
std::string pipeline_line(const DebugPipeline& p);
// "{}:{:02}" of whole minutes (not wrapped into hours) and seconds.
std::string mm_ss(uint64_t ms);

}  // namespace debug

}  // namespace player::player

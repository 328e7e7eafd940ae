// The sample path of the audio sync loop for one generation: aligns each
// decoded frame to the stream (trim, silence, drop), then runs the
// time-stretcher once the rate has left 1.0 (it stays engaged for the rest
// of the generation). Pure apart from its log lines; memory is bounded by
// the 5 s pad limit plus the stretcher's window.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "player/sync/audio_align.h"
#include "player/sync/rate.h"
#include "player/sync/time_stretch.h"

namespace player::sync {

class AudioStream {
 public:
  AudioStream(uint32_t rate, uint16_t channels, int64_t target_abs_ms, std::shared_ptr<RateMap> rate_map);

  // Replaces `out` with what the frame adds to the output (possibly nothing).
  AlignStep push(int64_t pts_ms, std::span<const float> samples, double rate, std::vector<float>& out);

  bool stretching() const { return stretch_.has_value(); }
  uint64_t input_frames() const { return input_frames_; }
  uint64_t output_frames() const { return output_frames_; }
  uint32_t rate() const { return rate_; }
  uint16_t channels() const { return channels_; }

 private:
  uint32_t rate_;
  uint16_t channels_;
  int64_t target_abs_ms_;
  std::shared_ptr<RateMap> rate_map_;
  AudioAligner aligner_;
  std::optional<TimeStretch> stretch_;
  std::vector<float> block_;
  uint64_t input_frames_ = 0;
  uint64_t output_frames_ = 0;
};

}  // namespace player::sync

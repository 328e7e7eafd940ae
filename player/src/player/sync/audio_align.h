// Alignment of decoded audio frames into one gap-free stream that starts at
// the generation's target: trims what lies before it or overlaps what was
// already queued, pads gaps with silence (at most 5 s each). Pure; owned by
// the audio sync loop.
#pragma once

#include <cstdint>
#include <optional>

namespace player::sync {

struct AlignStep {
  bool drop = false;      // the frame adds nothing
  bool first = false;     // this frame aligned the stream
  int64_t skip = 0;       // frames to trim from the front
  int64_t pad = 0;        // frames of silence before it
  uint32_t discontinuity = 0;  // its number when corrected, else 0
  bool log_discontinuity = false;  // #1–5, then every 50th
};

class AudioAligner {
 public:
  AudioAligner(uint32_t rate, int64_t target_abs_ms);
  // pts_ms: the frame's pts; frames_n: its frame count (> 0).
  AlignStep next(int64_t pts_ms, int64_t frames_n);
  int64_t tolerance() const { return tolerance_; }
  int64_t max_pad() const { return max_pad_; }
  uint32_t discontinuities() const { return discontinuities_; }
  // ms × rate / 1000, saturating instead of overflowing.
  static int64_t ms_to_frames(int64_t ms, uint32_t rate);

 private:
  uint32_t rate_;
  int64_t target_;
  int64_t tolerance_;
  int64_t max_pad_;
  std::optional<int64_t> expected_;
  uint32_t discontinuities_ = 0;
};

}  // namespace player::sync

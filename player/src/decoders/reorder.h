// The video decoder task's reorder buffer: decoded pictures arrive in decode
// order and leave in presentation order, by (pts, arrival) so that equal
// times keep their arrival order. Holds at most depth + 1 frames between
// calls. Also the rules for which frames leave now and which are dropped.
// Not thread-safe: owned by one decoder task.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <vector>

#include "decoders/decoder.h"

namespace player::decode {

// Given by the direct path of a bitrate switch: frames at or before the trim
// position belong to the old representation.
struct SwitchGate {
  int64_t trim_us = 0;
  std::chrono::steady_clock::time_point teardown;
};

class ReorderBuffer {
 public:
  // depth 0 for decoders that already deliver in presentation order.
  explicit ReorderBuffer(size_t depth) : depth_(depth) { frames_.reserve(depth + 1); }

  size_t depth() const { return depth_; }
  size_t size() const { return frames_.size(); }
  void push(decoders::DecodedVideoFrame frame);
  // The frame that leaves now, if one does: while nothing was shown yet and
  // there is neither a seek target (discard_below_us > 0) nor a switch gate,
  // at once; otherwise only once more than `depth` frames are held.
  std::optional<decoders::DecodedVideoFrame> pop_due(int64_t discard_below_us, bool ready, bool gated);
  // Every held frame, in (pts, arrival) order; the buffer is left empty.
  std::vector<decoders::DecodedVideoFrame> take_sorted();

 private:
  struct Held {
    decoders::DecodedVideoFrame frame;
    uint64_t arrival;
  };
  size_t depth_;
  uint64_t next_arrival_ = 0;
  std::vector<Held> frames_;
};

// Whether a leaving frame is dropped: before the seek target until the first
// frame was shown, or at or before a switch gate's trim position.
bool drop_leaving_frame(int64_t pts_us, int64_t discard_below_us, bool ready, const std::optional<SwitchGate>& gate);

}  // namespace player::decode

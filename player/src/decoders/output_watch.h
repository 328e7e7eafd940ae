// A decoder run that takes segments and never gets anything out of its
// decoder (fragments without samples, samples the codec drops) has failed,
// however cleanly its input ends. The video and the audio decoder task both
// keep one of these.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include <fmt/format.h>

#include "utils/result.h"

namespace player::decode {

// Segments a run may take without one decoded output before it gives up:
// far beyond any decoder's latency, short of fetching a hostile index's
// tens of thousands of entries.
inline constexpr size_t kSegmentsWithoutOutput = 8;

class OutputWatch {
 public:
  // `what` names the output in the error: "video frames", "audio samples".
  explicit OutputWatch(std::string_view what) : what_(what) {}

  // Before a segment is taken: the failure once the bound is reached with
  // nothing decoded; otherwise the segment counts.
  Status take_segment() {
    if (segments_ >= kSegmentsWithoutOutput && outputs_ == 0) return Err(failure());
    ++segments_;
    return ok_status();
  }
  void output() { ++outputs_; }
  // At the end of the input: the failure when segments were taken and none
  // gave output.
  Status at_end() const {
    if (segments_ > 0 && outputs_ == 0) return Err(failure());
    return ok_status();
  }

 private:
  Error failure() const { return Error(fmt::format("no {} were decoded from {} segment(s)", what_, segments_)); }

  std::string_view what_;
  size_t segments_ = 0;
  uint64_t outputs_ = 0;
};

}  // namespace player::decode

// Runs a video decoder task on a real runtime with scripted or generated
// segments and collects what it sends.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "decoders/video_task.h"
#include "rt/runtime.h"

namespace player::testing {

// Segments whose samples are given directly: index → sample times in µs.
// Each sample is one byte of the segment's body.
inline decode::PrepareFn scripted_prepare(std::map<size_t, std::vector<int64_t>> times) {
  return [times = std::move(times)](const decode::SharedBytes& init, DataSegment seg) -> Result<decode::PreparedSegment> {
    decode::PreparedSegment out;
    out.index = seg.index;
    out.data = decode::with_init(*init, *seg.data);
    auto it = times.find(seg.index);
    if (it == times.end()) return Err(Error("mp4: no such segment"));
    for (size_t i = 0; i < it->second.size(); ++i)
      out.samples.push_back(decode::SampleRef{init->size() + i, 1, it->second[i], 1'000'000});
    return out;
  };
}

inline DataSegment segment_of(size_t index, size_t bytes) {
  return DataSegment{std::make_shared<const std::vector<uint8_t>>(bytes, 0), index};
}

}  // namespace player::testing

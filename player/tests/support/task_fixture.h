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

// Counts what the decoder tasks write.
struct RecordingStats final : decode::DecodeStats {
  std::mutex m;
  int64_t video_buffered_to_ms = 0, audio_buffered_to_ms = 0;
  int64_t discard_us = 0;
  uint64_t last_prepare_ms = 0, boundary_stalls = 0;
  std::vector<size_t> video_consumed;
  size_t audio_consumed = 0, audio_sent = 0;
  std::vector<std::pair<std::string, std::string>> ring_entries;

  void raise_video_buffered_to_ms(int64_t ms) override {
    std::lock_guard l(m);
    video_buffered_to_ms = std::max(video_buffered_to_ms, ms);
  }
  void raise_audio_buffered_to_ms(int64_t ms) override {
    std::lock_guard l(m);
    audio_buffered_to_ms = std::max(audio_buffered_to_ms, ms);
  }
  int64_t discard_below_us() const override { return discard_us; }
  void set_last_prepare_ms(uint64_t ms) override { last_prepare_ms = ms; }
  void boundary_stall(uint64_t) override { ++boundary_stalls; }
  void video_segment_consumed(size_t index) override {
    std::lock_guard l(m);
    video_consumed.push_back(index);
  }
  void audio_segment_consumed() override { ++audio_consumed; }
  void audio_frame_sent() override { ++audio_sent; }
  void ring(std::string_view kind, std::string text) override {
    std::lock_guard l(m);
    ring_entries.emplace_back(std::string(kind), std::move(text));
  }
};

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

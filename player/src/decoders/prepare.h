// Downloaded segments and their preparation for the decoder tasks: the
// initialisation segment and the media segment joined into one buffer, with
// the sample table of its first track.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <vector>

#include "utils/result.h"

namespace player {

// One downloaded media segment: the body as received (without the
// initialisation segment) and its index in the representation's list.
struct DataSegment {
  std::shared_ptr<const std::vector<uint8_t>> data;
  size_t index = 0;
};

}  // namespace player

namespace player::decode {

// One sample of a prepared buffer.
struct SampleRef {
  uint64_t offset = 0;  // into PreparedSegment::data
  uint64_t size = 0;
  int64_t pts = 0;  // composition time, timescale units
  uint64_t timescale = 0;
  bool operator==(const SampleRef&) const = default;
};

// pts × 1 000 000 / timescale, 0 for timescale 0; saturates instead of
// overflowing.
int64_t sample_time_us(const SampleRef& s);
// offset + size lies inside a buffer of `length` bytes (no overflow).
bool sample_inside(const SampleRef& s, size_t length);

struct PreparedSegment {
  std::vector<uint8_t> data;  // initialisation segment, then the media segment
  std::vector<SampleRef> samples;  // first track, stream order
  size_t index = 0;
  uint64_t prepare_ms = 0;
};

using SharedBytes = std::shared_ptr<const std::vector<uint8_t>>;

// The initialisation segment followed by the media segment, in a new buffer.
std::vector<uint8_t> with_init(const std::vector<uint8_t>& init, const std::vector<uint8_t>& media);

// The sample table of the track with the lowest id: "mp4: {reader's message}"
// for unreadable boxes, "no track" without tracks. pts = decode time +
// composition offset, where an offset in [2^31, 2^32) is a 32-bit negative
// stored without sign.
Result<std::vector<SampleRef>> mp4_sample_table(std::span<const uint8_t> bytes);

// Joins and parses one segment; blocks (copy and parse), so it runs off the
// runtime's threads. The segment's body is released when done.
Result<PreparedSegment> prepare_blocking(const std::vector<uint8_t>& init, DataSegment segment);

// prepare_blocking over a shared initialisation segment.
Result<PreparedSegment> prepare_shared(const SharedBytes& init, DataSegment segment);

// Copies and parses one segment; blocks, so it runs on the blocking pool.
// Consumes the segment and releases its body when done.
using PrepareFn = std::function<Result<PreparedSegment>(const SharedBytes& init, DataSegment segment)>;

}  // namespace player::decode

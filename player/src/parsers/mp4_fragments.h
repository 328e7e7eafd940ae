// Tracks and samples of fragmented ISO-BMFF bytes: the tracks a movie box
// declares (id, media timescale, handler, track-extends defaults) and their
// samples from the movie fragments (moof/traf with tfhd, tfdt and trun), in
// decode order, with byte offsets into the given bytes.
//
// Bounded by the input: a run stops where its sample records or its sample
// data leave the bytes, so nothing is sized by a count read from the file.
// Each sample takes at least one byte (zero-sized ones too) of a budget of
// the input's size that all runs of all moofs share, so the samples' sizes
// sum to at most the input's length however many fragments point at the same
// data, and a segment holds at most kMaxSamplesPerSegment samples: past
// either the read fails ("track {}: more samples than the segment can hold")
// before anything is kept for them.
// Offsets saturate; decode times wrap modulo 2^64 (unsigned, defined).
// Pure function, any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "utils/result.h"

namespace player::parsers::mp4 {

// Ten seconds of 48 kHz audio with a sample per frame fits twice over; the
// samples of one segment then hold at most 40 MiB.
inline constexpr size_t kMaxSamplesPerSegment = size_t{1} << 20;

struct FragmentSample {
  uint64_t offset = 0;  // of the sample data within the given bytes
  uint32_t size = 0;
  uint32_t duration = 0;  // ticks: from the run, else tfhd, else trex
  // The track's first tfdt in these bytes (0 without), plus the durations of
  // every earlier sample of the track.
  uint64_t decode_time = 0;
  int64_t composition_offset = 0;  // ticks; 0 when the run has none
  uint32_t flags = 0;              // sample flags (first-sample, run, tfhd or trex)
};

struct TrackDefaults {
  uint32_t sample_description_index = 0;
  uint32_t duration = 0;
  uint32_t size = 0;
  uint32_t flags = 0;
};

struct FragmentTrack {
  uint32_t track_id = 0;
  uint32_t timescale = 0;  // mdhd ticks per second; 0 when absent
  uint32_t handler = 0;    // hdlr handler type as a big-endian fourcc
  TrackDefaults defaults;  // trex
  std::vector<FragmentSample> samples;
};

// Tracks in ascending id order. Fails on malformed boxes inside moov/moof and
// on fragments of a track that no movie box in the bytes declares.
Result<std::vector<FragmentTrack>, std::string> read_fragments(std::span<const uint8_t> bytes);

}  // namespace player::parsers::mp4

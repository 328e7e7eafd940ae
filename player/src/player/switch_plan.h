// The bitrate switch's decisions, apart from its waits: where NEW starts,
// what OLD stops fetching, and which of NEW's segments come too late to be
// worth fetching or decoding. Pure functions over times and sizes; the
// video supervisor reads the inputs and acts on the answers.
//
// OLD and NEW share one segment index (their segment lists are aligned), so
// an index of NEW names OLD's segment at the same media time.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

#include "tracks/segment_list.h"

namespace player::switch_plan {

// Seconds are the unit of all rates here: bytes per second.
struct FirstSegmentInputs {
  const tracks::SegmentList* segments = nullptr;  // NEW's
  std::chrono::nanoseconds position{0};           // media time playing now
  // OLD's download: segments before `old_fetched` are in; `old_in_flight`
  // is the index it is requesting now (SIZE_MAX: none).
  size_t old_fetched = 0;
  size_t old_in_flight = SIZE_MAX;
  bool up = false;             // NEW's bandwidth is above OLD's
  uint64_t new_bandwidth = 0;  // NEW's, bits per second
  double measured_bytes_per_s = 0;
  // Nothing shown yet: the position stands still and no segment plays, so
  // the one at the position is NEW's to fetch.
  bool nothing_shown = false;
};

struct FirstSegment {
  size_t index = 0;  // NEW's first segment; the list's length: nothing left for NEW
  // The up-switch check: NEW's segment at `index` would not have been in
  // before its start, so NEW starts one later (OLD fetches that one).
  bool moved_later = false;
  int64_t to_boundary_ms = 0;
  int64_t need_ms = 0;
  double seg_bytes = 0;
};

// NEW starts after what OLD has fetched: a down-switch on a falling link
// cannot afford to fetch again what it holds. A down-switch replaces OLD's
// request in flight (at OLD's rate it would take longer still); an up-switch
// lets it finish and starts after it, one segment later again when NEW's
// first segment could not arrive before its start. Never the segment
// playing.
FirstSegment first_new_segment(const FirstSegmentInputs& in);

// Time to have NEW's segment ready: its fetch at the measured rate and its
// preparation at 16 MiB/s, with 30 % margin.
double need_seconds(double seg_bytes, double measured_bytes_per_s);

// What OLD does at the decision, before NEW is even fetched.
struct OldStop {
  size_t download_stop_index = SIZE_MAX;  // OLD fetches nothing from here on
  size_t feed_end_index = SIZE_MAX;       // OLD's decoder drains after the one before
  bool end_request_in_flight = false;     // OLD's request in flight is for a segment NEW plays
};
OldStop stop_old(size_t new_first, size_t old_in_flight);

// A segment that would lie wholly behind the position by the time it is in
// is neither fetched nor decoded: `bytes_left` is what is still to come
// (the whole range before the request, 0 once it is in).
bool behind_position(const tracks::Segment& segment, std::chrono::nanoseconds position, uint64_t bytes_left,
                     double measured_bytes_per_s);

}  // namespace player::switch_plan

/*
 * Works out, from a snapshot of positions, indices and rates, where a bitrate switch hands over
 * from OLD to NEW. The index chosen by first_new_segment is the value stop_old expects as
 * new_first, so that one segment ends OLD's range and begins NEW's. behind_position then judges
 * single segments against their estimated arrival. Nothing is kept between calls.
 */
#include "player/switch_plan.h"

#include <algorithm>

#include "player/pipeline/net_io.h"

namespace player::switch_plan {

namespace {

int64_t whole_ms(std::chrono::nanoseconds d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); }

}  // namespace

// The floor of 1 byte/s keeps an unmeasured rate of 0 from dividing by zero and yields a very long
// time instead. Example: 2 MiB at 1 MiB/s gives 1.3 × (2 + 0.125) = 2.76 s.
double need_seconds(double seg_bytes, double measured_bytes_per_s) {
  return 1.3 * (seg_bytes / std::max(measured_bytes_per_s, 1.0) + seg_bytes / 16777216.0);
}

FirstSegment first_new_segment(const FirstSegmentInputs& in) {
  FirstSegment out;
  const auto& segs = *in.segments;
  if (segs.empty()) return out;
  size_t index = net_io::find_segment_index(segs, in.position);
  if (!in.nothing_shown && index + 1 < segs.size()) ++index;
  // What OLD holds, and for an up-switch what it is fetching, stays OLD's.
  size_t kept = in.old_fetched;
  if (in.up && in.old_in_flight != SIZE_MAX) kept = std::max(kept, in.old_in_flight + 1);
  // Capping at the list's length lets index become that length, which means nothing is left for
  // NEW; the bounds check below then skips the up-switch test.
  index = std::max(index, std::min(kept, segs.size()));
  if (in.up && index < segs.size()) {
    const auto& s = segs[index];
    out.to_boundary_ms = std::max<int64_t>(0, whole_ms(std::chrono::nanoseconds(s.start) - in.position));
    const double secs = std::max(0.0, std::chrono::duration<double>(s.end - s.start).count());
    out.seg_bytes = static_cast<double>(in.new_bandwidth) * 0.125 * secs;
    out.need_ms = static_cast<int64_t>(need_seconds(out.seg_bytes, in.measured_bytes_per_s) * 1000.0);
    // With 2000 ms to the boundary and 2762 ms needed, NEW moves one segment later. This happens
    // at most once: the later segment is not tested again.
    if (out.to_boundary_ms < out.need_ms && index + 1 < segs.size()) {
      ++index;
      out.moved_later = true;
    }
  }
  out.index = index;
  return out;
}

OldStop stop_old(size_t new_first, size_t old_in_flight) {
  OldStop s;
  s.download_stop_index = new_first;
  s.feed_end_index = new_first;
  // SIZE_MAX means no request, yet it compares above every real index, so it must be ruled out
  // first.
  s.end_request_in_flight = old_in_flight != SIZE_MAX && old_in_flight >= new_first;
  return s;
}

bool behind_position(const tracks::Segment& segment, std::chrono::nanoseconds position, uint64_t bytes_left,
                     double measured_bytes_per_s) {
  double secs = 0;
  if (bytes_left > 0) {
    // Nothing measured yet: nothing is known to be late.
    if (measured_bytes_per_s <= 0) return segment.end <= position;
    secs = static_cast<double>(bytes_left) / measured_bytes_per_s;
  }
  // With position 10 s and 3 MB left at 1 MB/s, arrival is 13 s, so a segment ending at 12 s is
  // behind.
  const auto arrival = position + std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(secs));
  return std::chrono::nanoseconds(segment.end) <= arrival;
}

}  // namespace player::switch_plan

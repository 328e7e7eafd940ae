/*
 * Keeps decoded frames unsorted in a vector and looks for the earliest only when one may leave.
 * push numbers each arrival, pop_due scans for the smallest (pts, arrival), and take_sorted
 * empties the buffer in that order; the numbering runs on afterwards.
 */
#include "decoders/reorder.h"

#include <algorithm>

namespace player::decode {

void ReorderBuffer::push(decoders::DecodedVideoFrame frame) {
  frames_.push_back(Held{std::move(frame), next_arrival_++});
}

std::optional<decoders::DecodedVideoFrame> ReorderBuffer::pop_due(int64_t discard_below_us, bool ready, bool gated) {
  const bool at_once = discard_below_us <= 0 && !ready && !gated;
  // With depth 2 and a seek target, frames 0, 80 and 40 must all be held before 0 leaves.
  if (frames_.empty() || (!at_once && frames_.size() <= depth_)) return std::nullopt;
  auto earliest = std::min_element(frames_.begin(), frames_.end(), [](const Held& a, const Held& b) {
    return a.frame.pts_us != b.frame.pts_us ? a.frame.pts_us < b.frame.pts_us : a.arrival < b.arrival;
  });
  // Erasing keeps the others' arrival order intact for the next scan.
  auto out = std::move(earliest->frame);
  frames_.erase(earliest);
  return out;
}

std::vector<decoders::DecodedVideoFrame> ReorderBuffer::take_sorted() {
  std::stable_sort(frames_.begin(), frames_.end(), [](const Held& a, const Held& b) {
    return a.frame.pts_us != b.frame.pts_us ? a.frame.pts_us < b.frame.pts_us : a.arrival < b.arrival;
  });
  std::vector<decoders::DecodedVideoFrame> out;
  out.reserve(frames_.size());
  for (auto& h : frames_) out.push_back(std::move(h.frame));
  frames_.clear();
  return out;
}

bool drop_leaving_frame(int64_t pts_us, int64_t discard_below_us, bool ready, const std::optional<SwitchGate>& gate) {
  // A frame exactly at the seek target stays, while one exactly at the trim position goes, even
  // after ready.
  if (discard_below_us > 0 && !ready && pts_us < discard_below_us) return true;
  return gate && pts_us <= gate->trim_us;
}

}  // namespace player::decode

/*
 * Narrows a list of video representations to those a profile allows, and picks one bandwidth for a
 * measured throughput. The two steps share no state and both answer with positions in the list
 * they were given. A caller that picks among filtered bandwidths therefore has to map the result
 * back through the filtered positions.
 */
#include "abr/abr.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

namespace player::abr {
namespace {

using tracks::video::VideoRepresenation;

bool ten_bit_hevc(const std::string& codecs) { return codecs.starts_with("hvc1.2") || codecs.starts_with("hev1.2"); }

// Dolby Vision profiles other than 7 and 8 are not decodable here.
bool unplayable_dolby_vision(const VideoRepresenation& r) {
  if (!r.dolby_vision) return false;
  auto profile = r.dv_profile();
  // A Dolby Vision entry whose profile cannot be read counts as playable.
  return profile && *profile != 7 && *profile != 8;
}

// Divides throughput by the safety factor: 10,000,000 at 1.25 leaves 8,000,000.
uint64_t budget_bps(uint64_t throughput_bps, float safety_factor) {
  // NaN needs its own test, because std::max would return it: every comparison with NaN is false.
  double safety = std::isnan(safety_factor) ? 0.1 : std::max(static_cast<double>(safety_factor), 0.1);
  double budget = static_cast<double>(throughput_bps) / safety;
  if (!(budget > 0)) return 0;
  // Converting a double of 2^64 or more to uint64_t is undefined, and a factor below 1 can push
  // the quotient that far.
  if (budget >= 18446744073709551616.0) return UINT64_MAX;
  return static_cast<uint64_t>(budget);
}

}  // namespace

std::string AbrStrategy::to_string() const {
  if (kind_ == Kind::Manual) return "Manual";
  return fmt::format("BandwidthEwma {{ safety_factor: {} }}", safety_factor_);
}

std::string AbrVideoProfile::to_string() const {
  switch (kind_) {
    case Kind::SdrOnly:
      return "SdrOnly";
    case Kind::HdrPreferred:
      return "HdrPreferred";
    case Kind::LockedDepth:
      return fmt::format("LockedDepth({})", depth_);
    case Kind::Adaptive:
      break;
  }
  return "Adaptive";
}

std::vector<size_t> AbrVideoProfile::filter_indices(std::span<const VideoRepresenation> reps) const {
  bool adaptation_has_hdr = false;
  for (const auto& r : reps) adaptation_has_hdr |= r.hdr || r.dolby_vision;
  std::vector<size_t> allowed;
  for (size_t i = 0; i < reps.size(); ++i) {
    const VideoRepresenation& r = reps[i];
    if (unplayable_dolby_vision(r)) continue;
    bool ok = true;
    switch (kind_) {
      case Kind::SdrOnly:
        ok = !r.hdr && !r.dolby_vision;
        break;
      case Kind::HdrPreferred:
        ok = !adaptation_has_hdr || r.hdr || r.dolby_vision;
        break;
      case Kind::LockedDepth:
        // Dolby Vision counts as 10-bit whatever its codec string says. A depth other than 8 or 10
        // restricts nothing.
        if (depth_ == 10)
          ok = ten_bit_hevc(r.codecs) || r.dolby_vision;
        else if (depth_ == 8)
          ok = !ten_bit_hevc(r.codecs) && !r.dolby_vision;
        break;
      case Kind::Adaptive:
        break;
    }
    if (ok) allowed.push_back(i);
  }
  return allowed;
}

std::optional<size_t> pick_representation(std::span<const uint64_t> bandwidths_bps, uint64_t throughput_bps,
                                          std::optional<size_t> current, float safety_factor) {
  if (bandwidths_bps.empty()) return std::nullopt;
  uint64_t budget = budget_bps(throughput_bps, safety_factor);
  std::optional<size_t> fit;
  size_t smallest = 0;
  for (size_t i = 0; i < bandwidths_bps.size(); ++i) {
    uint64_t bw = bandwidths_bps[i];
    if (bw < bandwidths_bps[smallest]) smallest = i;
    // With rates of 1, 3 and 6 Mbps, 5 Mbps measured and a factor of 1.25, the budget is 4 Mbps
    // and the 3 Mbps entry fits best.
    if (bw <= budget && (!fit || bw > bandwidths_bps[*fit])) fit = i;
  }
  size_t choice = fit.value_or(smallest);
  // A current position outside the list is ignored. On 6 Mbps with 6.4 measured, the budget of
  // 5.12 suggests a lower rate, but 6.4 * 0.95 = 6.08 still covers 6, so it stays; at 6.2 the
  // product is 5.89 and it moves down.
  if (current && *current < bandwidths_bps.size()) {
    uint64_t current_bw = bandwidths_bps[*current];
    // Hysteresis: stay while the raw throughput still carries the current rate.
    if (bandwidths_bps[choice] < current_bw &&
        static_cast<double>(throughput_bps) * 0.95 >= static_cast<double>(current_bw))
      return current;
  }
  return choice;
}

}  // namespace player::abr

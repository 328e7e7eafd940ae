// Adaptive bitrate: which video representations a profile allows, and which
// of them fits the measured throughput. Pure decisions, no I/O and no clock;
// the engine's periodic bitrate step performs them. Settings are small values
// copied freely.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "tracks/video.h"

namespace player::abr {

class AbrStrategy {
 public:
  enum class Kind : uint8_t { Manual, BandwidthEwma };

  AbrStrategy() = default;  // Manual, the engine's starting strategy

  static AbrStrategy manual() { return AbrStrategy(Kind::Manual, 0.0f); }
  static AbrStrategy bandwidth_ewma(float safety_factor) { return AbrStrategy(Kind::BandwidthEwma, safety_factor); }

  Kind kind() const { return kind_; }
  // Meaningful for BandwidthEwma only; throughput is divided by it.
  float safety_factor() const { return safety_factor_; }
  // "Manual", "BandwidthEwma { safety_factor: 1.25 }" (the debug snapshot's form).
  std::string to_string() const;
  bool operator==(const AbrStrategy&) const = default;

 private:
  AbrStrategy(Kind kind, float safety_factor) : kind_(kind), safety_factor_(safety_factor) {}
  Kind kind_ = Kind::Manual;
  float safety_factor_ = 0.0f;
};

class AbrVideoProfile {
 public:
  enum class Kind : uint8_t { SdrOnly, HdrPreferred, LockedDepth, Adaptive };

  AbrVideoProfile() = default;  // Adaptive, the engine's starting profile

  static AbrVideoProfile sdr_only() { return AbrVideoProfile(Kind::SdrOnly, 0); }
  static AbrVideoProfile hdr_preferred() { return AbrVideoProfile(Kind::HdrPreferred, 0); }
  static AbrVideoProfile locked_depth(uint8_t depth) { return AbrVideoProfile(Kind::LockedDepth, depth); }
  static AbrVideoProfile adaptive() { return AbrVideoProfile(Kind::Adaptive, 0); }

  Kind kind() const { return kind_; }
  uint8_t depth() const { return depth_; }  // LockedDepth only
  // "SdrOnly", "HdrPreferred", "LockedDepth(10)", "Adaptive".
  std::string to_string() const;
  bool operator==(const AbrVideoProfile&) const = default;

  // Ascending positions in `reps` (one video adaptation) that this profile
  // allows; possibly empty. Dolby Vision with a readable profile other than 7
  // or 8 is refused under every profile.
  std::vector<size_t> filter_indices(std::span<const tracks::video::VideoRepresenation> reps) const;

 private:
  AbrVideoProfile(Kind kind, uint8_t depth) : kind_(kind), depth_(depth) {}
  Kind kind_ = Kind::Adaptive;
  uint8_t depth_ = 0;
};

// Position among `bandwidths_bps` (caller's order, need not be sorted) of the
// largest bandwidth within throughput / safety (safety at least 0.1; NaN counts
// as 0.1), else of the smallest; earliest among equals. A downward move from
// `current` is held while throughput * 0.95 still covers the current bandwidth.
// Absent only when there are no candidates.
std::optional<size_t> pick_representation(std::span<const uint64_t> bandwidths_bps, uint64_t throughput_bps,
                                           std::optional<size_t> current, float safety_factor);

}  // namespace player::abr

/*
 * Splits length-prefixed HEVC samples into NAL units and answers questions from their first bytes,
 * without decoding slices. hevc_nalu_bodies does the splitting and unreferenced_picture judges the
 * views it returns; the sub-layer count that test needs is what sps_sub_layers reads from a
 * parameter set.
 */
#include "parsers/hevc_sample.h"

#include <algorithm>

namespace player::parsers::mp4 {

Result<std::vector<std::span<const uint8_t>>, std::string> hevc_nalu_bodies(std::span<const uint8_t> sample) {
  std::vector<std::span<const uint8_t>> units;
  while (sample.size() >= 4) {
    uint32_t n = (uint32_t{sample[0]} << 24) | (uint32_t{sample[1]} << 16) | (uint32_t{sample[2]} << 8) | sample[3];
    sample = sample.subspan(4);
    if (n > sample.size()) return Err(std::string("Invalid length: Not enough bytes in the vector"));
    units.push_back(sample.first(n));
    sample = sample.subspan(n);
  }
  return units;
}

std::optional<uint8_t> sps_sub_layers(const std::vector<std::vector<uint8_t>>& nalus) {
  for (const auto& n : nalus) {
    if (n.size() < 3 || ((n[0] >> 1) & 0x3f) != 33) continue;
    // sps_video_parameter_set_id u(4), sps_max_sub_layers_minus1 u(3): no
    // emulation prevention can come before them.
    return static_cast<uint8_t>(((n[2] >> 1) & 0x07) + 1);
  }
  return std::nullopt;
}

bool unreferenced_picture(std::span<const uint8_t> sample, uint8_t sub_layers) {
  auto units = hevc_nalu_bodies(sample);
  if (!units.ok() || sub_layers == 0) return false;
  bool vcl = false;
  for (const auto& u : *units) {
    if (u.size() < 2) return false;
    const unsigned type = (u[0] >> 1) & 0x3f;
    if (type > 31) continue;  // parameter sets, SEI and the like
    // A zero in these three bits wraps to the largest unsigned value, and the + 1 below wraps it
    // back to 0. That never matches, because sub_layers is nonzero here.
    const unsigned temporal_id = (u[1] & 0x07) - 1u;
    // Even types up to 14 are sub-layer non-reference; 16 and up are IRAP.
    if (type > 14 || type % 2 != 0 || temporal_id + 1 != sub_layers) return false;
    vcl = true;
  }
  return vcl;
}

std::vector<uint8_t> append_hevc_header(std::vector<uint8_t> nalu) {
  // The vector starts zeroed, so only the last prefix byte has to be set.
  std::vector<uint8_t> out(nalu.size() + 4);
  out[3] = 1;
  std::copy(nalu.begin(), nalu.end(), out.begin() + 4);
  return out;
}

}  // namespace player::parsers::mp4

// HEVC samples: 4-byte length-prefixed NAL units to Annex B for the hardware
// decoder. Pure functions; no thread affinity.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "utils/result.h"

namespace player::parsers::mp4 {

// Views of the NAL unit bodies of one sample, pointing into `sample`. The
// prefix is always 4 bytes; 1 to 3 trailing bytes are ignored. A length past
// the end fails with "Invalid length: Not enough bytes in the vector" and
// returns none of the units before it. Runs per video sample: no copies.
Result<std::vector<std::span<const uint8_t>>, std::string> hevc_nalu_bodies(std::span<const uint8_t> sample);

// sps_max_sub_layers_minus1 + 1 of the first SPS among `nalus` (each with
// its 2-byte NAL header); none without a readable one.
std::optional<uint8_t> sps_sub_layers(const std::vector<std::vector<uint8_t>>& nalus);

// Whether no later picture can refer to the picture of this sample: each of
// its VCL units is of a sub-layer non-reference type (H.265 7.4.2.2) in the
// highest of `sub_layers` sub-layers, where no higher one could use it.
// False for a sample without VCL units or that does not parse.
bool unreferenced_picture(std::span<const uint8_t> sample, uint8_t sub_layers);

// 00 00 00 01 followed by `nalu`.
std::vector<uint8_t> append_hevc_header(std::vector<uint8_t> nalu);

}  // namespace player::parsers::mp4

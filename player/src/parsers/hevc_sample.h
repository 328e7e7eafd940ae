// HEVC samples: 4-byte length-prefixed NAL units to Annex B for the hardware
// decoder. Pure functions; no thread affinity.
#pragma once

#include <cstdint>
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

// 00 00 00 01 followed by `nalu`.
std::vector<uint8_t> append_hevc_header(std::vector<uint8_t> nalu);

}  // namespace player::parsers::mp4

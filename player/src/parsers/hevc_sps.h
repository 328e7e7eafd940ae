// Colour description of an HEVC sequence parameter set (H.265 7.3.2.2 and the
// Annex E VUI), walked exactly as far as colour_primaries/transfer/matrix.
// Pure functions; no thread affinity. Any read past the end or implausible
// value gives an absent result.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "parsers/bit_reader.h"

namespace player::parsers::hevc {

struct SpsColorInfo {
  bool full_range = false;  // video_full_range_flag; false without video signal type
  uint8_t bit_depth = 8;    // bit_depth_luma_minus8 + 8, 8 to 16
  uint8_t colour_primaries = 2;          // 2 (unspecified) when not coded
  uint8_t transfer_characteristics = 2;  // 16 PQ, 18 HLG
  uint8_t matrix_coefficients = 2;
  bool operator==(const SpsColorInfo&) const = default;
};

// Parses the first unit of type 33 (SPS) in `nalus` (each with its 2-byte NAL
// header, no start code); a later SPS is never tried.
std::optional<SpsColorInfo> parse_sps_color_info(const std::vector<std::vector<uint8_t>>& nalus);

// st_ref_pic_set(idx) of an SPS; `previous` holds NumDeltaPocs of sets 0..idx-1.
// Returns this set's NumDeltaPocs, absent on failure or more than 32 pictures.
std::optional<uint32_t> skip_st_ref_pic_set(BitReader& r, uint32_t idx, std::span<const uint32_t> previous);

// scaling_list_data(); false on failure.
bool skip_scaling_list_data(BitReader& r);

// Removes emulation prevention (the 03 of every 00 00 03).
std::vector<uint8_t> unescape_rbsp(std::span<const uint8_t> bytes);

}  // namespace player::parsers::hevc

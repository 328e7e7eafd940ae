// Box finders and codec-configuration readers for initialization segments
// (ISO/IEC 14496-12 boxes; 'esds', 'hvcC', 'dvvC'/'dvcC'/'dvwC').
// Pure functions over bytes the caller owns; no thread affinity. A missing or
// malformed structure is an absent result without a reason: callers word
// their own message. Only the 32-bit box size form is understood.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace player::parsers::codec_config {

using Bytes = std::span<const uint8_t>;

// From the first two bytes of the AudioSpecificConfig (ISO/IEC 14496-3).
struct AacConfig {
  uint8_t object_type = 0;               // top 5 bits, no escape for 31
  uint8_t sampling_frequency_index = 0;  // 4 bits, no explicit frequency for 15
  uint8_t channel_configuration = 0;     // 4 bits
  bool operator==(const AacConfig&) const = default;
};

// The Dolby Vision decoder configuration record.
struct DoviConfig {
  bool rpu_present = false;
  bool el_present = false;
  bool bl_present = false;
  uint8_t profile = 0;  // 7 bits
  uint8_t level = 0;    // 6 bits
  uint8_t bl_signal_compatibility_id = 0;  // 0 when the record has only 4 bytes
  bool operator==(const DoviConfig&) const = default;
};

// A Dolby Vision configuration box as found: its type and a copy of its payload.
struct DoviRecord {
  std::string type;  // "dvvC", "dvcC" or "dvwC"
  std::vector<uint8_t> payload;  // may be empty
};

// Payload (bytes after the 8-byte header) of the first top-level box of `type`
// (four characters). Walking stops, absent, at a size below 8 or past the end.
std::optional<Bytes> find_top_box(Bytes data, std::string_view type);

// Payload of the first box of `type` found by scanning every byte offset for
// the type with a plausible size in front of it; matches inside unrelated
// payload bytes are accepted.
std::optional<Bytes> find_descendant(Bytes data, std::string_view type);

// The readers below take an initialization segment and look inside its
// top-level 'moov'.
std::optional<AacConfig> parse_aac_config(Bytes init);
// The esds DecoderSpecificInfo (the whole AudioSpecificConfig, at least two
// bytes) as stored, for the audio decoder's extradata: explicit HE-AAC,
// program config elements and explicit frequencies survive. The ES
// descriptor's optional fields (dependency, URL, OCR) are stepped over.
std::optional<std::vector<uint8_t>> parse_aac_dsi(Bytes init);
// Every NAL unit of every 'hvcC' array in file order (with their NAL headers);
// absent on any shortfall, never a partial list.
std::optional<std::vector<std::vector<uint8_t>>> parse_hvcc_nalus(Bytes init);
// A copy of the whole 'hvcC' payload (at least 23 bytes).
std::optional<std::vector<uint8_t>> parse_hvcc_record(Bytes init);
// 8 + bitDepthLumaMinus8 of 'hvcC' (8 to 15); needs 18 payload bytes.
std::optional<uint8_t> parse_hvcc_bit_depth(Bytes init);
// From 'dvvC', else 'dvcC'.
std::optional<DoviConfig> parse_dovi_config(Bytes init);
// 'dvvC', else 'dvcC', else 'dvwC'.
std::optional<DoviRecord> parse_dovi_record(Bytes init);

}  // namespace player::parsers::codec_config

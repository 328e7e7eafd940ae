/*
 * Finds the colour description of an SPS by walking the fields in front of it. Those fields have
 * variable lengths and no index, so each must be parsed, if only to learn where the next one
 * starts. parse_sps_color_info picks the unit, strips its header and the emulation prevention, and
 * hands one BitReader to walk_sps; the skip helpers advance that same reader. One wrong bit count
 * would shift everything read after it.
 */
#include "parsers/hevc_sps.h"

#include <algorithm>

namespace player::parsers::hevc {
namespace {

// These limits are checked before the counts drive a loop or a reserve, so a corrupt count cannot
// cause a huge one.
constexpr uint32_t kMaxShortTermSets = 64;
constexpr uint32_t kMaxShortTermPictures = 32;
constexpr uint32_t kMaxLongTermPictures = 32;

// Failure propagation for the walk: every read either succeeds or ends it.
#define SPS_U(var, n)          \
  auto var##_ = r.u(n);        \
  if (!var##_) return {};      \
  [[maybe_unused]] uint32_t var = *var##_
// Expands to several statements, so it cannot be the sole body of an unbraced if or for. The
// `return {}` means false in the bool helpers and absent in the optional ones.
#define SPS_UE(var)            \
  auto var##_ = r.ue();        \
  if (!var##_) return {};      \
  [[maybe_unused]] uint32_t var = *var##_
#define SPS_SKIP(n) \
  if (!r.skip(n)) return {}
#define SPS_SKIP_UE() \
  if (!r.ue()) return {}

bool skip_profile_tier_level(BitReader& r, uint32_t max_sub_layers_minus1) {
  SPS_SKIP(88 + 8);  // general profile, general_level_idc
  if (max_sub_layers_minus1 == 0) return true;
  // The flag pairs of all sub-layers come before the data they announce, so they have to be kept.
  // The index stays below 7, as the count is a 3-bit field.
  bool profile[8] = {}, level[8] = {};
  for (uint32_t i = 0; i < max_sub_layers_minus1; ++i) {
    SPS_U(p, 1);
    SPS_U(l, 1);
    profile[i] = p, level[i] = l;
  }
  // Pads the flags to eight pairs. With two sub-layers, 4 bits were read and 2 * (8 - 2) = 12 are
  // skipped, 16 in all.
  SPS_SKIP(2 * (8 - max_sub_layers_minus1));
  for (uint32_t i = 0; i < max_sub_layers_minus1; ++i) {
    if (profile[i]) SPS_SKIP(88);
    if (level[i]) SPS_SKIP(8);
  }
  return true;
}

// Reads up to and including the colour description.
std::optional<SpsColorInfo> walk_sps(BitReader& r) {
  SpsColorInfo info;
  SPS_SKIP(4);  // sps_video_parameter_set_id
  SPS_U(m, 3);  // sps_max_sub_layers_minus1
  SPS_SKIP(1);  // sps_temporal_id_nesting_flag
  if (!skip_profile_tier_level(r, m)) return {};

  SPS_SKIP_UE();  // sps_seq_parameter_set_id
  SPS_UE(chroma_format_idc);
  if (chroma_format_idc == 3) SPS_SKIP(1);  // separate_colour_plane_flag
  SPS_SKIP_UE();                            // pic_width_in_luma_samples
  SPS_SKIP_UE();                            // pic_height_in_luma_samples
  SPS_U(conformance_window, 1);
  if (conformance_window)
    for (int i = 0; i < 4; ++i) SPS_SKIP_UE();

  SPS_UE(bit_depth_luma_minus8);
  if (bit_depth_luma_minus8 > 8) return {};
  info.bit_depth = static_cast<uint8_t>(bit_depth_luma_minus8 + 8);
  SPS_SKIP_UE();  // bit_depth_chroma_minus8
  SPS_UE(log2_max_poc_lsb_minus4);
  if (log2_max_poc_lsb_minus4 > 12) return {};

  SPS_U(ordering_info, 1);
  // Without the flag only the highest sub-layer is coded. For m = 2 that is one round of three
  // values; with the flag it is three rounds, nine values.
  for (uint32_t i = ordering_info ? 0 : m; i <= m; ++i)
    for (int k = 0; k < 3; ++k) SPS_SKIP_UE();
  for (int k = 0; k < 6; ++k) SPS_SKIP_UE();  // block and transform sizes, hierarchy depths

  SPS_U(scaling_list_enabled, 1);
  if (scaling_list_enabled) {
    SPS_U(scaling_list_data_present, 1);
    if (scaling_list_data_present && !skip_scaling_list_data(r)) return {};
  }
  SPS_SKIP(2);  // amp_enabled_flag, sample_adaptive_offset_enabled_flag

  SPS_U(pcm_enabled, 1);
  if (pcm_enabled) {
    SPS_SKIP(8);
    SPS_SKIP_UE();
    SPS_SKIP_UE();
    SPS_SKIP(1);
  }

  SPS_UE(num_short_term_sets);
  if (num_short_term_sets > kMaxShortTermSets) return {};
  // A predicted set is as long as the picture count of the set before it dictates, so the counts
  // are collected as the sets are walked.
  std::vector<uint32_t> num_delta_pocs;
  num_delta_pocs.reserve(num_short_term_sets);
  for (uint32_t i = 0; i < num_short_term_sets; ++i) {
    auto n = skip_st_ref_pic_set(r, i, num_delta_pocs);
    if (!n) return {};
    num_delta_pocs.push_back(*n);
  }
  SPS_U(long_term_present, 1);
  if (long_term_present) {
    SPS_UE(num_long_term);
    if (num_long_term > kMaxLongTermPictures) return {};
    // Each entry is a picture order count of log2_max_poc_lsb bits and a one-bit flag: for a coded
    // 4 that is 4 + 4 + 1 = 9 bits.
    for (uint32_t i = 0; i < num_long_term; ++i) SPS_SKIP(log2_max_poc_lsb_minus4 + 4 + 1);
  }
  SPS_SKIP(2);  // sps_temporal_mvp_enabled_flag, strong_intra_smoothing_enabled_flag

  SPS_U(vui_present, 1);
  // An SPS without VUI is still a success: the bit depth is known and the colour fields keep their
  // unspecified defaults.
  if (!vui_present) return info;
  SPS_U(aspect_ratio_info, 1);
  if (aspect_ratio_info) {
    SPS_U(aspect_ratio_idc, 8);
    if (aspect_ratio_idc == 255) SPS_SKIP(32);  // sar_width, sar_height
  }
  SPS_U(overscan_info, 1);
  if (overscan_info) SPS_SKIP(1);
  SPS_U(video_signal_type, 1);
  if (!video_signal_type) return info;
  SPS_SKIP(3);  // video_format
  SPS_U(full_range, 1);
  info.full_range = full_range;
  SPS_U(colour_description, 1);
  if (colour_description) {
    SPS_U(primaries, 8);
    SPS_U(transfer, 8);
    SPS_U(matrix, 8);
    info.colour_primaries = static_cast<uint8_t>(primaries);
    info.transfer_characteristics = static_cast<uint8_t>(transfer);
    info.matrix_coefficients = static_cast<uint8_t>(matrix);
  }
  return info;
}

}  // namespace

std::optional<uint32_t> skip_st_ref_pic_set(BitReader& r, uint32_t idx, std::span<const uint32_t> previous) {
  uint32_t predicted = 0;
  if (idx > 0) {
    SPS_U(flag, 1);
    predicted = flag;
  }
  if (predicted) {
    // In an SPS the reference set is always the one just before.
    if (previous.size() < idx) return {};
    uint32_t ref_pictures = previous[idx - 1];
    SPS_SKIP(1);    // delta_rps_sign
    SPS_SKIP_UE();  // abs_delta_rps_minus1
    uint32_t count = 0;
    // One round more than the reference set has pictures, because the reference picture itself is
    // a candidate too. With 3 pictures there are 4 rounds, and a candidate with both flags clear
    // is not counted.
    for (uint32_t j = 0; j <= ref_pictures; ++j) {
      SPS_U(used_by_curr_pic, 1);
      uint32_t use_delta = 0;
      if (!used_by_curr_pic) {
        SPS_U(flag, 1);
        use_delta = flag;
      }
      if (used_by_curr_pic || use_delta) ++count;
    }
    return count;
  }
  SPS_UE(num_negative);
  SPS_UE(num_positive);
  // ue() can return values close to 2^32, so a 32-bit sum could wrap and slip under the limit.
  uint64_t sum = uint64_t{num_negative} + num_positive;
  if (sum > kMaxShortTermPictures) return {};
  for (uint64_t k = 0; k < sum; ++k) {
    SPS_SKIP_UE();  // delta_poc_s{0,1}_minus1
    SPS_SKIP(1);    // used_by_curr_pic_s{0,1}_flag
  }
  return static_cast<uint32_t>(sum);
}

bool skip_scaling_list_data(BitReader& r) {
  for (uint32_t size_id = 0; size_id < 4; ++size_id) {
    uint32_t matrices = size_id == 3 ? 2 : 6;
    for (uint32_t matrix = 0; matrix < matrices; ++matrix) {
      SPS_U(pred_mode, 1);
      if (!pred_mode) {
        SPS_SKIP_UE();  // scaling_list_pred_matrix_id_delta
        continue;
      }
      if (size_id > 1) SPS_SKIP_UE();  // scaling_list_dc_coef_minus8
      // Gives 16 coefficients for size 0 and 64 for the others, where the larger matrices are
      // coded as 8x8.
      uint32_t coefs = std::min<uint32_t>(64, 1u << (4 + 2 * size_id));
      for (uint32_t k = 0; k < coefs; ++k) SPS_SKIP_UE();
    }
  }
  return true;
}

std::vector<uint8_t> unescape_rbsp(std::span<const uint8_t> bytes) {
  std::vector<uint8_t> out;
  out.reserve(bytes.size());
  int zeros = 0;
  for (uint8_t b : bytes) {
    // Resetting the count lets back-to-back escapes work: 00 00 03 00 00 03 becomes 00 00 00 00. A
    // 03 after fewer than two zeros is kept as data.
    if (zeros >= 2 && b == 0x03) {
      zeros = 0;
      continue;
    }
    zeros = b == 0 ? zeros + 1 : 0;
    out.push_back(b);
  }
  return out;
}

std::optional<SpsColorInfo> parse_sps_color_info(const std::vector<std::vector<uint8_t>>& nalus) {
  // The type is in bits 1 to 6 of the first byte, and 33 << 1 is 0x42. The mask leaves out the
  // bits around it.
  auto sps = std::find_if(nalus.begin(), nalus.end(),
                          [](const std::vector<uint8_t>& n) { return !n.empty() && (n[0] & 0x7E) == 0x42; });
  if (sps == nalus.end() || sps->size() <= 2) return std::nullopt;
  std::vector<uint8_t> rbsp = unescape_rbsp(std::span(*sps).subspan(2));
  // The fields up to general_level_idc take 8 + 96 = 104 bits, which is 13 bytes, so anything
  // shorter cannot hold them.
  if (rbsp.size() < 13) return std::nullopt;
  BitReader r(rbsp);
  return walk_sps(r);
}

}  // namespace player::parsers::hevc

#undef SPS_U
#undef SPS_UE
#undef SPS_SKIP
#undef SPS_SKIP_UE

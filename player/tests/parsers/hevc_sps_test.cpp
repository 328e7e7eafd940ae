/*
 * Tests the reading of bit depth, range and colour codes from an HEVC SPS, along with the bit
 * reader, the reference picture set skipper and the unescaping below it. An SPS has no field
 * markers, so a parser reaches the colour description near its end only by consuming each earlier
 * field at its exact width. The tests therefore describe an SPS as a spec, write it bit by bit,
 * escape it, put a NAL header in front and compare the parsed result. Variants switch on one
 * optional part at a time or go just past a limit.
 */
#include "parsers/hevc_sps.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "bit_writer.h"

namespace player::parsers::hevc {
namespace {

using testing::BitWriter;

// The defaults give a valid 8-bit SPS with limited range and colour codes 1, 1, 1. A test changes
// only the fields it is about, so a wrong result points at that part of the syntax.
struct SpsSpec {
  uint32_t max_sub_layers_minus1 = 0;
  bool sub_layer_profile = false, sub_layer_level = false;
  bool zero_profile = false;  // all-zero profile bytes, which need emulation prevention
  uint32_t chroma_format_idc = 1;
  bool conformance_window = false;
  uint32_t bit_depth_luma_minus8 = 0;
  // This also sets the width of each long-term entry, so the writer uses it in two places.
  uint32_t log2_max_poc_lsb_minus4 = 4;
  bool ordering_info = true;
  bool scaling_list = false;
  bool pcm = false;
  bool predicted_rps = false;  // set 0 of 3 pictures, set 1 predicted from it
  uint32_t short_term_sets = 1;
  uint32_t long_term = 0;
  bool vui = true;
  int aspect_ratio_idc = -1;  // -1: no aspect ratio info
  bool overscan = false;
  bool signal_type = true;
  bool full_range = false;
  bool colour_description = true;
  uint8_t primaries = 1, transfer = 1, matrix = 1;
  // Extra bits after the colour description (as in a real SPS's tail).
  bool tail = true;
};

// The order of the writes is the SPS syntax order and must not change. Values go out unchecked,
// which lets a spec hold ones past the limits.
std::vector<uint8_t> sps_rbsp(const SpsSpec& s) {
  BitWriter w;
  w.u(4, 0);
  w.u(3, s.max_sub_layers_minus1);
  w.flag(true);
  // These 11 bytes and the level byte start on a byte boundary, as the three fields before them
  // take 4 + 3 + 1 bits.
  const uint8_t profile[11] = {0x01, 0x40, 0x00, 0x00, 0x00, 0x90, 0x00, 0x00, 0x00, 0x00, 0x00};
  for (uint8_t b : profile) w.u(8, s.zero_profile ? 0 : b);
  w.u(8, s.zero_profile ? 0 : 0x5D);  // general_level_idc
  for (uint32_t i = 0; i < s.max_sub_layers_minus1; ++i) {
    w.flag(s.sub_layer_profile);
    w.flag(s.sub_layer_level);
  }
  // The flag pairs are filled up to eight entries as soon as there is any sub-layer: with
  // max_sub_layers_minus1 of 1, one real pair and seven zero pairs make 16 bits. With 0, nothing
  // is written.
  if (s.max_sub_layers_minus1 > 0)
    for (uint32_t i = s.max_sub_layers_minus1; i < 8; ++i) w.u(2, 0);
  for (uint32_t i = 0; i < s.max_sub_layers_minus1; ++i) {
    // A sub-layer carries 88 profile bits and 8 level bits, each part only if its flag was set
    // above.
    if (s.sub_layer_profile)
      for (int k = 0; k < 11; ++k) w.u(8, 0x5A);
    if (s.sub_layer_level) w.u(8, 0xFF);
  }
  w.ue(0);  // sps_seq_parameter_set_id
  w.ue(s.chroma_format_idc);
  // separate_colour_plane_flag exists only for 4:4:4.
  if (s.chroma_format_idc == 3) w.flag(false);
  w.ue(1920);
  w.ue(1080);
  w.flag(s.conformance_window);
  if (s.conformance_window) w.ue(0), w.ue(0), w.ue(0), w.ue(4);
  w.ue(s.bit_depth_luma_minus8);
  w.ue(s.bit_depth_luma_minus8);
  w.ue(s.log2_max_poc_lsb_minus4);
  w.flag(s.ordering_info);
  // Without ordering info only the highest sub-layer has its three values: for
  // max_sub_layers_minus1 of 6 that is one round instead of seven.
  for (uint32_t i = s.ordering_info ? 0 : s.max_sub_layers_minus1; i <= s.max_sub_layers_minus1; ++i)
    w.ue(4), w.ue(2), w.ue(0);
  // Four block size fields, then the two transform hierarchy depths.
  w.ue(0), w.ue(3), w.ue(0), w.ue(3), w.ue(4), w.ue(4);
  w.flag(s.scaling_list);
  if (s.scaling_list) {
    w.flag(true);  // sps_scaling_list_data_present_flag
    // The largest size has two lists, the others six. Even ones are written out and odd ones refer
    // to another list, so both forms occur at each size.
    for (int size_id = 0; size_id < 4; ++size_id)
      for (int m = 0; m < (size_id == 3 ? 2 : 6); ++m) {
        bool explicit_list = m % 2 == 0;
        w.flag(explicit_list);
        if (!explicit_list) {
          w.ue(1);
          continue;
        }
        // Code number 8 reads as -4 in se(v), but its bits are the same, so a skipper moves
        // equally far.
        if (size_id > 1) w.ue(8);  // dc coefficient, se(v) coded as ue here
        // Size 0 has 16 coefficients; size 1 has 64, and the larger sizes stay at 64.
        for (int k = 0; k < std::min(64, 1 << (4 + 2 * size_id)); ++k) w.ue(k % 3);
      }
  }
  w.flag(true), w.flag(true);  // amp, sao
  w.flag(s.pcm);
  // Two 4-bit sample depths, two block size fields and the loop filter flag.
  if (s.pcm) w.u(4, 7), w.u(4, 7), w.ue(0), w.ue(1), w.flag(true);
  // Set 1 has one entry more than the 3 pictures of set 0, hence j = 0..3. use_delta follows only
  // where the used flag is 0, so j = 0 takes two bits and the others one.
  if (s.predicted_rps) {
    w.ue(2);
    w.ue(3), w.ue(0);  // set 0: three negative pictures
    for (int k = 0; k < 3; ++k) w.ue(0), w.flag(true);
    w.flag(true);                              // inter_ref_pic_set_prediction_flag
    w.flag(false), w.ue(0);                    // delta_rps_sign, abs_delta_rps_minus1
    w.flag(false), w.flag(true);               // j = 0: used 0, use_delta 1
    w.flag(true), w.flag(true), w.flag(true);  // j = 1..3
  } else {
    w.ue(s.short_term_sets);
    for (uint32_t i = 0; i < s.short_term_sets; ++i) {
      // The first set has nothing to be predicted from, so it has no prediction flag.
      if (i > 0) w.flag(false);
      // One negative picture, no positive ones, then that picture's delta and used flag.
      w.ue(1), w.ue(0), w.ue(0), w.flag(true);
    }
  }
  w.flag(s.long_term > 0);
  if (s.long_term > 0) {
    w.ue(s.long_term);
    // An entry is as wide as the POC low bits: the default 4 gives 8 bits, the maximum 12 gives
    // 16.
    for (uint32_t i = 0; i < s.long_term; ++i) w.u(s.log2_max_poc_lsb_minus4 + 4, i), w.flag(true);
  }
  w.flag(true), w.flag(true);  // temporal mvp, strong intra smoothing
  w.flag(s.vui);
  if (s.vui) {
    w.flag(s.aspect_ratio_idc >= 0);
    if (s.aspect_ratio_idc >= 0) {
      w.u(8, static_cast<uint32_t>(s.aspect_ratio_idc));
      // Only idc 255 is followed by an explicit 16-bit width and height.
      if (s.aspect_ratio_idc == 255) w.u(16, 0xFFFF), w.u(16, 0xFFFF);
    }
    w.flag(s.overscan);
    if (s.overscan) w.flag(true);
    w.flag(s.signal_type);
    if (s.signal_type) {
      w.u(3, 5);
      w.flag(s.full_range);
      w.flag(s.colour_description);
      if (s.colour_description) w.u(8, s.primaries), w.u(8, s.transfer), w.u(8, s.matrix);
    }
    // The nine extra bits are part of the VUI, so a spec without VUI has none.
    if (s.tail) w.u(8, 0xA5), w.u(1, 1);
  }
  return w.bytes();
}

// 0x42 >> 1 is 33, the SPS type. Only the body is escaped; the two header bytes stay as they are.
std::vector<uint8_t> sps_nalu(const SpsSpec& s) {
  std::vector<uint8_t> n = {0x42, 0x01};
  auto body = testing::escape_rbsp(sps_rbsp(s));
  n.insert(n.end(), body.begin(), body.end());
  return n;
}

std::optional<SpsColorInfo> parse(const SpsSpec& s) { return parse_sps_color_info({sps_nalu(s)}); }

// The two leading values are range and depth; the codes follow as primaries, transfer, matrix.
SpsColorInfo info(bool full_range, uint8_t depth, uint8_t p, uint8_t t, uint8_t m) {
  return {full_range, depth, p, t, m};
}

TEST(SpsColorInfo, SyntaxVariants) {
  struct Case {
    const char* name;
    SpsSpec spec;
    SpsColorInfo want;
  };
  auto with = [](auto f) {
    SpsSpec s;
    f(s);
    return s;
  };
  // Colour codes that are absent come back as 2, unspecified. The range flag is separate: it keeps
  // its value when only the colour description is missing.
  const Case cases[] = {
      {"hdr10 10-bit",
       with([](SpsSpec& s) { s.bit_depth_luma_minus8 = 2, s.primaries = 9, s.transfer = 16, s.matrix = 9; }),
       info(false, 10, 9, 16, 9)},
      {"full range hlg", with([](SpsSpec& s) { s.full_range = true, s.primaries = 9, s.transfer = 18, s.matrix = 9; }),
       info(true, 8, 9, 18, 9)},
      {"no vui", with([](SpsSpec& s) { s.vui = false; }), info(false, 8, 2, 2, 2)},
      {"no signal type", with([](SpsSpec& s) { s.signal_type = false, s.overscan = true; }), info(false, 8, 2, 2, 2)},
      {"no colour description", with([](SpsSpec& s) { s.full_range = true, s.colour_description = false; }),
       info(true, 8, 2, 2, 2)},
      {"sar 255", with([](SpsSpec& s) { s.aspect_ratio_idc = 255, s.primaries = 9; }), info(false, 8, 9, 1, 1)},
      {"aspect idc 1", with([](SpsSpec& s) { s.aspect_ratio_idc = 1, s.transfer = 14; }), info(false, 8, 1, 14, 1)},
      {"zero profile bytes", with([](SpsSpec& s) { s.zero_profile = true, s.primaries = 5; }), info(false, 8, 5, 1, 1)},
      {"sub-layers", with([](SpsSpec& s) {
         // One extra sub-layer adds 16 flag bits and 96 bits of profile and level ahead of the
         // fields that matter.
         s.max_sub_layers_minus1 = 1, s.sub_layer_profile = s.sub_layer_level = true, s.matrix = 9;
       }),
       info(false, 8, 1, 1, 9)},
      {"sub-layers no ordering info", with([](SpsSpec& s) {
         s.max_sub_layers_minus1 = 6, s.sub_layer_level = true, s.ordering_info = false, s.transfer = 16;
       }),
       info(false, 8, 1, 16, 1)},
      {"chroma 444 + conformance", with([](SpsSpec& s) { s.chroma_format_idc = 3, s.conformance_window = true; }),
       info(false, 8, 1, 1, 1)},
      {"scaling lists", with([](SpsSpec& s) { s.scaling_list = true, s.transfer = 16; }), info(false, 8, 1, 16, 1)},
      {"pcm", with([](SpsSpec& s) { s.pcm = true, s.primaries = 9; }), info(false, 8, 9, 1, 1)},
      {"predicted rps", with([](SpsSpec& s) { s.predicted_rps = true, s.matrix = 9; }), info(false, 8, 1, 1, 9)},
      {"64 short-term sets", with([](SpsSpec& s) { s.short_term_sets = 64; }), info(false, 8, 1, 1, 1)},
      {"32 long-term", with([](SpsSpec& s) { s.long_term = 32, s.log2_max_poc_lsb_minus4 = 12; }),
       info(false, 8, 1, 1, 1)},
      {"16-bit", with([](SpsSpec& s) { s.bit_depth_luma_minus8 = 8; }), info(false, 16, 1, 1, 1)},
      {"ends at colour description", with([](SpsSpec& s) { s.tail = false, s.transfer = 16; }),
       info(false, 8, 1, 16, 1)},
  };
  for (const auto& c : cases) EXPECT_EQ(parse(c.spec), c.want) << c.name;
}

TEST(SpsColorInfo, LimitsGiveAbsent) {
  auto with = [](auto f) {
    SpsSpec s;
    f(s);
    return s;
  };
  // Each value is just past its limit: depth 8 + 8, POC width 12 + 4, 64 short-term sets and 32
  // long-term entries are still accepted. Cut to a byte, 256 would become 0 and 264 would become
  // 8, both valid depths.
  const std::pair<const char*, SpsSpec> cases[] = {
      {"luma depth 9", with([](SpsSpec& s) { s.bit_depth_luma_minus8 = 9; })},
      // Values whose low byte is in range must not pass for it.
      {"luma depth 256", with([](SpsSpec& s) { s.bit_depth_luma_minus8 = 256; })},
      {"luma depth 264", with([](SpsSpec& s) { s.bit_depth_luma_minus8 = 264; })},
      {"poc lsb 13", with([](SpsSpec& s) { s.log2_max_poc_lsb_minus4 = 13; })},
      {"65 short-term sets", with([](SpsSpec& s) { s.short_term_sets = 65; })},
      {"33 long-term", with([](SpsSpec& s) { s.long_term = 33; })},
  };
  for (const auto& [name, spec] : cases) EXPECT_EQ(parse(spec), std::nullopt) << name;
}

TEST(SpsColorInfo, TruncationInsideColourDescription) {
  SpsSpec s;
  s.tail = false;
  auto rbsp = sps_rbsp(s);
  // With the tail off, the colour description is written last, so losing one to three bytes leaves
  // it incomplete. The result must be absent, not partly filled.
  for (size_t cut = 1; cut <= 3; ++cut) {
    std::vector<uint8_t> n = {0x42, 0x01};
    n.insert(n.end(), rbsp.begin(), rbsp.end() - static_cast<long>(cut));
    EXPECT_EQ(parse_sps_color_info({n}), std::nullopt) << cut;
  }
}

TEST(SpsColorInfo, EmulationPreventionInsideProfile) {
  SpsSpec s;
  s.zero_profile = true;
  s.transfer = 16;
  auto n = sps_nalu(s);
  // The encoder had to insert 00 00 03 within the profile bytes.
  const uint8_t pattern[] = {0, 0, 3};
  // The first body byte is 0x01 and zeros follow it, so the inserted 03 lands at offset 5, inside
  // the searched range. Without this check the test could pass with nothing to unescape.
  ASSERT_NE(std::search(n.begin() + 2, n.begin() + 16, std::begin(pattern), std::end(pattern)), n.begin() + 16);
  EXPECT_EQ(parse_sps_color_info({n}), info(false, 8, 1, 16, 1));
}

TEST(SpsColorInfo, ChoosesFirstSps) {
  SpsSpec hdr;
  hdr.primaries = 9, hdr.transfer = 16, hdr.matrix = 9;
  std::vector<uint8_t> vps = {0x40, 0x01, 0x0C, 0x01, 0xFF, 0xFF};
  std::vector<uint8_t> pps = {0x44, 0x01, 0xC1, 0x72};
  // Units of other types and empty ones are passed over until the first SPS.
  EXPECT_EQ(parse_sps_color_info({vps, {}, sps_nalu(hdr), pps}), info(false, 8, 9, 16, 9));
  EXPECT_EQ(parse_sps_color_info({vps, pps}), std::nullopt);
  EXPECT_EQ(parse_sps_color_info({}), std::nullopt);
  // A malformed first SPS is not rescued by a later one.
  auto broken = sps_nalu(hdr);
  // Ten bytes keep the header that marks the unit as an SPS but end within the profile bytes.
  broken.resize(10);
  EXPECT_EQ(parse_sps_color_info({broken, sps_nalu(hdr)}), std::nullopt);
  // The layer-id bit of the header is masked off.
  auto layered = sps_nalu(hdr);
  // 0x43 >> 1 is still 33; the lowest bit belongs to the layer id.
  layered[0] = 0x43;
  EXPECT_EQ(parse_sps_color_info({layered}), info(false, 8, 9, 16, 9));
  EXPECT_EQ(parse_sps_color_info({{0x42}}), std::nullopt);
  EXPECT_EQ(parse_sps_color_info({{0x42, 0x01}}), std::nullopt);
  // 13 bytes after the header at least.
  std::vector<uint8_t> short_sps(14, 0xFF);
  // 14 bytes in all leave 12 after the header, one too few.
  short_sps[0] = 0x42;
  EXPECT_EQ(parse_sps_color_info({short_sps}), std::nullopt);
}

TEST(BitReader, ReadsAndExpGolomb) {
  // 1 010 011 1 00111, then 34 zero bits before the next one.
  const uint8_t bytes[] = {0b1010'0111, 0b0011'1000, 0x00, 0x00, 0x00, 0x01};
  BitReader r(bytes);
  EXPECT_EQ(r.u(1), 1u);
  EXPECT_EQ(r.u(3), 0b010u);
  // One leading zero, then a 1 and one more bit: 2^1 - 1 + 1 = 2. For 00111 below it is 2^2 - 1 +
  // 3 = 6.
  EXPECT_EQ(r.ue(), 2u);  // 011
  EXPECT_EQ(r.ue(), 0u);  // 1
  EXPECT_EQ(r.ue(), 6u);  // 00111
  // 13 of the 48 bits are read, so 35 remain: the count itself is refused, not the lack of data.
  EXPECT_EQ(r.u(33), std::nullopt);
  EXPECT_EQ(r.u(0), std::nullopt);
  // Too many leading zeros: fails without moving.
  size_t at = r.position();
  EXPECT_EQ(r.ue(), std::nullopt);
  EXPECT_EQ(r.position(), at);
  const uint8_t max31[] = {0x00, 0x00, 0x00, 0x01, 0xFF, 0xFF, 0xFF, 0xFE};
  BitReader big(max31);
  // 2^31 - 1 plus 2^31 - 1 is 2^32 - 2, the largest value with 31 leading zeros. One more zero, as
  // in the next case, is refused.
  EXPECT_EQ(big.ue(), 0xFFFFFFFEu);  // 31 zeros, one, 31 ones
  const uint8_t zeros32[] = {0x00, 0x00, 0x00, 0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
  BitReader bad(zeros32);
  EXPECT_EQ(bad.ue(), std::nullopt);
  EXPECT_EQ(BitReader(std::span<const uint8_t>()).u(1), std::nullopt);
}

// An entry counts as a picture if it is used or has use_delta set: j = 0 has neither and drops
// out, j = 1..3 remain, so the new set has 3.
TEST(StRefPicSet, PredictedFromThreePicturesReadsFourEntries) {
  BitWriter w;
  w.flag(true), w.flag(false), w.ue(0);
  w.flag(false), w.flag(false);               // j=0: neither
  w.flag(true), w.flag(false), w.flag(true);  // j=1 used; j=2 use_delta; j=3 used
  w.flag(true);
  w.u(7, 0x55);  // marker after the set
  auto bytes = w.bytes();
  BitReader r(bytes);
  const uint32_t previous[] = {3};
  EXPECT_EQ(skip_st_ref_pic_set(r, 1, previous), 3u);
  // Reading the marker intact shows that the skipper stopped exactly at the end of the set.
  EXPECT_EQ(r.u(7), 0x55u);
  // Prediction needs the previous set's count.
  BitReader r2(bytes);
  EXPECT_EQ(skip_st_ref_pic_set(r2, 1, {}), std::nullopt);
}

// Index 0 has no prediction flag, so the two counts come first. 16 + 16 = 32 pictures pass, while
// 32 + 1 fail.
TEST(StRefPicSet, ExplicitPictureLimit) {
  for (auto [neg, pos, ok] : {std::tuple{16u, 16u, true}, {32u, 1u, false}, {0u, 0u, true}}) {
    BitWriter w;
    w.ue(neg), w.ue(pos);
    for (uint32_t k = 0; k < neg + pos; ++k) w.ue(k), w.flag(true);
    auto bytes = w.bytes();
    BitReader r(bytes);
    auto got = skip_st_ref_pic_set(r, 0, {});
    if (ok)
      EXPECT_EQ(got, neg + pos);
    else
      EXPECT_EQ(got, std::nullopt);
  }
}

// A 03 is dropped only after two zeros, also when it is the last byte.
TEST(Rbsp, Unescape) {
  const std::pair<std::vector<uint8_t>, std::vector<uint8_t>> cases[] = {
      {{0x00, 0x00, 0x03, 0x01}, {0x00, 0x00, 0x01}},
      {{0x00, 0x00, 0x03, 0x00, 0x00, 0x03}, {0x00, 0x00, 0x00, 0x00}},
      {{0x00, 0x00, 0x03, 0x03}, {0x00, 0x00, 0x03}},  // zero count restarts after a drop
      {{0x00, 0x03, 0x00, 0x03}, {0x00, 0x03, 0x00, 0x03}},
      {{0x00, 0x00, 0x00, 0x03}, {0x00, 0x00, 0x00}},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(unescape_rbsp(in), want);
}

}  // namespace
}  // namespace player::parsers::hevc

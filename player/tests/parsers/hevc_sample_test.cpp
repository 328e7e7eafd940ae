/*
 * Tests splitting a length-prefixed HEVC sample into unit bodies, deciding from those units
 * whether its picture goes unreferenced, counting sub-layers from parameter sets, and adding the
 * Annex B start code. Samples are literal bytes or are built by small helpers that write the
 * length and the NAL header.
 */
#include <gtest/gtest.h>

#include "parsers/hevc_sample.h"

namespace player::parsers::mp4 {
namespace {

using B = std::vector<uint8_t>;

// Copies the returned views so they compare by value. A failed split records a test failure and
// gives an empty list.
std::vector<B> bodies(const B& sample) {
  auto r = hevc_nalu_bodies(sample);
  EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error());
  std::vector<B> out;
  if (r.ok())
    for (auto v : r.value()) out.emplace_back(v.begin(), v.end());
  return out;
}

TEST(HevcSample, SplitsLengthPrefixedUnits) {
  // A length of 0 gives an empty body and does not end the split.
  EXPECT_EQ(bodies({0, 0, 0, 2, 0xAA, 0xBB, 0, 0, 0, 0}), (std::vector<B>{{0xAA, 0xBB}, {}}));
  EXPECT_EQ(bodies({0, 0, 1}), std::vector<B>{});
  EXPECT_EQ(bodies({}), std::vector<B>{});
  EXPECT_EQ(bodies({0, 0, 0, 1, 0x26, 0, 0, 0}), (std::vector<B>{{0x26}}));  // 3 trailing bytes ignored
  // Views point into the caller's sample.
  B s = {0, 0, 0, 1, 0x40};
  auto r = hevc_nalu_bodies(s);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.value()[0].data(), s.data() + 4);
}

TEST(HevcSample, LengthPastEndFails) {
  // The second sample opens with a whole unit, so one bad length later on must fail the entire
  // call.
  for (B s : {B{0, 0, 0, 5, 0xAA}, B{0, 0, 0, 1, 0xAA, 0xFF, 0xFF, 0xFF, 0xFF, 1}}) {
    auto r = hevc_nalu_bodies(s);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "Invalid length: Not enough bytes in the vector");
  }
}

// A length-prefixed unit: NAL header of `type` and TemporalId `tid`, one
// payload byte.
B unit(unsigned type, unsigned tid) {
  // The length 3 counts two header bytes and the payload. The type starts at bit 1, so type 39
  // gives 0x4E.
  return {0, 0, 0, 3, static_cast<uint8_t>(type << 1), static_cast<uint8_t>(tid + 1), 0xAF};
}
B cat(std::initializer_list<B> parts) {
  B out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

TEST(HevcSample, UnreferencedPictures) {
  struct Case {
    const char* name;
    B sample;
    uint8_t sub_layers;
    bool unreferenced;
  };
  // With two sub-layers, a TRAIL_N of TemporalId 0 may still serve the higher one, so it is not
  // unreferenced. Input that cannot be read gives false.
  const Case cases[] = {
      {"TRAIL_N, one sub-layer", unit(0, 0), 1, true},
      {"RASL_N", unit(8, 0), 1, true},
      {"TRAIL_R", unit(1, 0), 1, false},
      {"IDR", unit(19, 0), 1, false},
      {"CRA", unit(21, 0), 1, false},
      {"reserved IRAP 22", unit(22, 0), 1, false},
      {"reserved non-IRAP 24", unit(24, 0), 1, false},
      {"TRAIL_N below a higher sub-layer", unit(0, 0), 2, false},
      {"TSA_N in the highest sub-layer", unit(2, 1), 2, true},
      {"prefix SEI before TRAIL_N", cat({unit(39, 0), unit(0, 0)}), 1, true},
      {"two slices, one referenced", cat({unit(0, 0), unit(1, 0)}), 1, false},
      {"SEI only", unit(39, 0), 1, false},
      {"TemporalId plus 1 of 0", B{0, 0, 0, 2, 0x00, 0x00}, 1, false},
      {"unit without its second header byte", B{0, 0, 0, 1, 0x00}, 1, false},
      {"length past the end", B{0, 0, 0, 9, 0x00, 0x01}, 1, false},
      {"empty", B{}, 1, false},
      {"no sub-layer count", unit(0, 0), 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(unreferenced_picture(c.sample, c.sub_layers), c.unreferenced);
  }
}

TEST(HevcSample, SubLayersOfTheFirstSps) {
  // VPS, then SPS headers 0x42 0x01 and the byte with vps id 0, max_sub_layers_minus1 2, nesting 1.
  const std::vector<B> sets = {{0x40, 0x01, 0x0C}, {0x42, 0x01, 0x05}, {0x42, 0x01, 0x01}};
  // 0x05 is 0000 010 1, so max_sub_layers_minus1 is 2 and the count 3; the second SPS would give
  // 1.
  EXPECT_EQ(sps_sub_layers(sets), std::optional<uint8_t>(3));
  EXPECT_EQ(sps_sub_layers({{0x42, 0x01, 0x01}}), std::optional<uint8_t>(1));
  EXPECT_EQ(sps_sub_layers({{0x40, 0x01, 0x0C}, {0x42, 0x01}}), std::nullopt);
  EXPECT_EQ(sps_sub_layers({}), std::nullopt);
}

TEST(HevcSample, AnnexBHeader) {
  EXPECT_EQ(append_hevc_header({0x40, 0x01}), (B{0, 0, 0, 1, 0x40, 0x01}));
  EXPECT_EQ(append_hevc_header({}), (B{0, 0, 0, 1}));
}

}  // namespace
}  // namespace player::parsers::mp4

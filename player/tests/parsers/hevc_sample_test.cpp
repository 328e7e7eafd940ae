#include <gtest/gtest.h>

#include "parsers/hevc_sample.h"

namespace player::parsers::mp4 {
namespace {

using B = std::vector<uint8_t>;

std::vector<B> bodies(const B& sample) {
  auto r = hevc_nalu_bodies(sample);
  EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error());
  std::vector<B> out;
  if (r.ok())
    for (auto v : r.value()) out.emplace_back(v.begin(), v.end());
  return out;
}

TEST(HevcSample, SplitsLengthPrefixedUnits) {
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
  for (B s : {B{0, 0, 0, 5, 0xAA}, B{0, 0, 0, 1, 0xAA, 0xFF, 0xFF, 0xFF, 0xFF, 1}}) {
    auto r = hevc_nalu_bodies(s);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "Invalid length: Not enough bytes in the vector");
  }
}

TEST(HevcSample, AnnexBHeader) {
  EXPECT_EQ(append_hevc_header({0x40, 0x01}), (B{0, 0, 0, 1, 0x40, 0x01}));
  EXPECT_EQ(append_hevc_header({}), (B{0, 0, 0, 1}));
}

}  // namespace
}  // namespace player::parsers::mp4

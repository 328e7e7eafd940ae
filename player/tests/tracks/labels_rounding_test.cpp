// Rounding of the bitrate figures in labels, including values a double cannot hold.
#include <gtest/gtest.h>

#include <cstdint>

#include "tracks/tracks.h"

namespace player::tracks {
namespace {

// The codec and height are fixed, so the bandwidth is the one thing that varies between labels.
std::string mbps(uint64_t bw) {
  VideoRepresenation r;
  r.codecs = "avc1", r.height = 720, r.bandwidth = bw;
  return r.label();
}

std::string kbps(uint64_t bw) {
  AudioRepresentation r;
  r.codecs = "ac-3", r.bandwidth = bw;
  return r.label();
}

TEST(LabelRounding, VideoTenths) {
  // Halves round up, as in 2'250'000, which becomes 2.3 where half-to-even would give 2.2. The
  // largest value also shows that adding 50'000 before dividing by 100'000 would not do, since the
  // sum would wrap around.
  const std::pair<uint64_t, const char*> cases[] = {
      {0, "720p H.264 · 0.0 Mbps"},
      {49'999, "720p H.264 · 0.0 Mbps"},
      {50'000, "720p H.264 · 0.1 Mbps"},
      {2'149'999, "720p H.264 · 2.1 Mbps"},
      {2'150'000, "720p H.264 · 2.2 Mbps"},
      {2'250'000, "720p H.264 · 2.3 Mbps"},
      {2'350'000, "720p H.264 · 2.4 Mbps"},
      {9'960'000, "720p H.264 · 10.0 Mbps"},
      {15'600'000, "720p H.264 · 15.6 Mbps"},
      {UINT64_MAX, "720p H.264 · 18446744073709.6 Mbps"},
  };
  for (const auto& [bw, want] : cases) EXPECT_EQ(mbps(bw), want) << bw;
}

TEST(LabelRounding, AudioKilobits) {
  // Near 2^55 doubles are 8 apart, so the two long values, which differ by 1, would collapse into
  // the same double. Telling ...964 from ...965 therefore takes integer arithmetic.
  const std::pair<uint64_t, const char*> cases[] = {
      {0, "DD · 0 kbps"},
      {499, "DD · 0 kbps"},
      {500, "DD · 1 kbps"},
      {127'499, "DD · 127 kbps"},
      {127'500, "DD · 128 kbps"},
      {36'028'797'018'964'499ull, "DD · 36028797018964 kbps"},
      {36'028'797'018'964'500ull, "DD · 36028797018965 kbps"},
      {UINT64_MAX, "DD · 18446744073709552 kbps"},
  };
  for (const auto& [bw, want] : cases) EXPECT_EQ(kbps(bw), want) << bw;
}

}  // namespace
}  // namespace player::tracks

/*
 * Checks how adaptive playback picks a representation: first by measured throughput, then by the
 * video profile that limits the choice, and last how those settings print and compare. The first
 * two tests run tables of cases and stream each row's name into the failure message, so one run
 * reports every broken row. Choices are indices into the candidate list as given, which makes the
 * order of the lists part of the expected result.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "abr/abr.h"

namespace player::abr {
namespace {

using tracks::video::VideoRepresenation;

// Serves both as "nothing playing yet" on the way in and as "nothing to pick" on the way out.
constexpr std::optional<size_t> kNone = std::nullopt;

TEST(PickRepresentation, Table) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // The budget is throughput divided by safety, and the largest bandwidth within it wins:
  // 10,000,000 / 1.25 = 8,000,000 picks 6,000,000 at index 2, and 7,500,000 gives exactly
  // 6,000,000, which still fits.
  const std::vector<uint64_t> ladder = {1'000'000, 3'000'000, 6'000'000, 9'000'000};
  struct Case {
    const char* name;
    std::vector<uint64_t> bandwidths;
    uint64_t throughput;
    // A current choice above the new pick is held while 95% of the throughput covers it: 1,053,000
    // gives 1,000,350 for a 1,000,000 stream and holds, 1,052,000 gives 999,400 and lets go. An
    // index outside the list counts as no current choice.
    std::optional<size_t> current;
    // Values under 0.1, and NaN, act as 0.1, so 650,000 becomes 6,500,000; taking 0.05 as it
    // stands would give 13,000,000 and index 3.
    float safety;
    std::optional<size_t> want;
  };
  const Case cases[] = {
      {"fits below budget", ladder, 10'000'000, kNone, 1.25f, 2},
      {"exactly the budget", ladder, 7'500'000, kNone, 1.25f, 2},
      {"nothing fits: smallest", ladder, 500'000, kNone, 1.25f, 0},
      {"unsorted", {3'000'000, 1'000'000, 6'000'000}, 2'000'000, kNone, 1.0f, 1},
      {"equal: earliest", {3'000'000, 3'000'000}, 5'000'000, kNone, 1.0f, 0},
      {"equal smallest: earliest", {5'000'000, 2'000'000, 2'000'000}, 1'000'000, kNone, 1.0f, 1},
      {"safety 0 acts as 0.1", ladder, 100'000, kNone, 0.0f, 0},
      {"safety 0: ten times", ladder, 650'000, kNone, 0.0f, 2},
      {"safety -1: ten times", ladder, 650'000, kNone, -1.0f, 2},
      {"safety NaN: ten times", ladder, 950'000, kNone, nan, 3},
      {"safety 0.05 still 0.1", ladder, 650'000, kNone, 0.05f, 2},
      {"hold current", ladder, 7'000'000, 2, 1.25f, 2},
      {"hold released", ladder, 6'200'000, 2, 1.25f, 1},
      {"hold: 95% just covers", {1'000'000, 500'000}, 1'053'000, 0, 2.0f, 0},
      {"hold: 95% just short", {1'000'000, 500'000}, 1'052'000, 0, 2.0f, 1},
      {"up never held", ladder, 20'000'000, 0, 1.25f, 3},
      {"current outside", ladder, 7'000'000, 9, 1.25f, 1},
      {"current equals choice", ladder, 7'000'000, 1, 1.25f, 1},
      {"zero throughput", ladder, 0, kNone, 1.25f, 0},
      {"zero throughput, zero candidate", {500, 0, 700}, 0, kNone, 1.25f, 1},
      {"huge throughput saturates", {UINT64_MAX, 1}, UINT64_MAX, kNone, 0.1f, 0},
      {"no candidates", {}, 10'000'000, kNone, 1.25f, kNone},
      {"no candidates with current", {}, 10'000'000, 0, 1.25f, kNone},
  };
  for (const auto& c : cases)
    EXPECT_EQ(pick_representation(c.bandwidths, c.throughput, c.current, c.safety), c.want) << c.name;
}

VideoRepresenation rep(std::string codecs, bool hdr = false, bool dv = false) {
  VideoRepresenation r;
  r.codecs = std::move(codecs), r.hdr = hdr, r.dolby_vision = dv;
  return r;
}

TEST(FilterIndices, Profiles) {
  const std::vector<VideoRepresenation> mixed = {rep("avc1.640028"), rep("hvc1.2.4.L150", true),
                                                  rep("dvh1.08.06", true, true)};
  const std::vector<VideoRepresenation> sdr = {rep("avc1.64001f"), rep("avc1.640028")};
  const std::vector<VideoRepresenation> depths = {rep("hvc1.2.4.L150", true), rep("hvc1.1.6.L120"),
                                                   rep("dvh1.08.06", true, true)};
  // Index 0, the dvh1.05 entry, is expected under none of the profiles, while a bare dvh1 is kept
  // and passes as 10-bit. The bare one is missing from the SDR-only result although its hdr flag
  // is false.
  const std::vector<VideoRepresenation> dv = {rep("dvh1.05.06", true, true), rep("dvhe.08.09", true, true),
                                               rep("dvh1", false, true), rep("dvhe.07.06", true, true),
                                               rep("hev1.2.4.L150", true)};
  // No entry sets hdr, so the depth has to come from the codec string; the upper-case HVC1.2.4 is
  // not recognised as 10-bit and lands with the 8-bit one.
  const std::vector<VideoRepresenation> hev10 = {rep("hev1.2.4.L150"), rep("hev1.1.6.L120"), rep("HVC1.2.4")};
  struct Case {
    const char* name;
    AbrVideoProfile profile;
    const std::vector<VideoRepresenation>* reps;
    std::vector<size_t> want;
  };
  // Preferring HDR falls back to the whole list when there is none, but sdr_only and
  // locked_depth(8) return an empty list when nothing matches. A depth of 12 restricts nothing.
  const Case cases[] = {
      {"sdr only", AbrVideoProfile::sdr_only(), &mixed, {0}},
      {"hdr preferred", AbrVideoProfile::hdr_preferred(), &mixed, {1, 2}},
      {"hdr preferred without hdr", AbrVideoProfile::hdr_preferred(), &sdr, {0, 1}},
      {"adaptive", AbrVideoProfile::adaptive(), &mixed, {0, 1, 2}},
      {"locked 10", AbrVideoProfile::locked_depth(10), &depths, {0, 2}},
      {"locked 8", AbrVideoProfile::locked_depth(8), &depths, {1}},
      {"locked 12", AbrVideoProfile::locked_depth(12), &depths, {0, 1, 2}},
      {"locked 10 hev1", AbrVideoProfile::locked_depth(10), &hev10, {0}},
      {"locked 8 hev1", AbrVideoProfile::locked_depth(8), &hev10, {1, 2}},
      {"dv adaptive", AbrVideoProfile::adaptive(), &dv, {1, 2, 3, 4}},
      {"dv hdr preferred", AbrVideoProfile::hdr_preferred(), &dv, {1, 2, 3, 4}},
      {"dv sdr only", AbrVideoProfile::sdr_only(), &dv, {}},
      {"dv locked 8", AbrVideoProfile::locked_depth(8), &dv, {}},
      {"dv locked 10", AbrVideoProfile::locked_depth(10), &dv, {1, 2, 3, 4}},
  };
  for (const auto& c : cases) EXPECT_EQ(c.profile.filter_indices(*c.reps), c.want) << c.name;
  EXPECT_TRUE(AbrVideoProfile::adaptive().filter_indices({}).empty());
}

TEST(AbrSettings, TextForms) {
  EXPECT_EQ(AbrStrategy::manual().to_string(), "Manual");
  EXPECT_EQ(AbrStrategy::bandwidth_ewma(1.25f).to_string(), "BandwidthEwma { safety_factor: 1.25 }");
  EXPECT_EQ(AbrStrategy::bandwidth_ewma(2.0f).to_string(), "BandwidthEwma { safety_factor: 2 }");
  EXPECT_EQ(AbrVideoProfile::sdr_only().to_string(), "SdrOnly");
  EXPECT_EQ(AbrVideoProfile::hdr_preferred().to_string(), "HdrPreferred");
  EXPECT_EQ(AbrVideoProfile::locked_depth(10).to_string(), "LockedDepth(10)");
  EXPECT_EQ(AbrVideoProfile::adaptive().to_string(), "Adaptive");
  EXPECT_EQ(AbrStrategy::bandwidth_ewma(1.25f), AbrStrategy::bandwidth_ewma(1.25f));
  EXPECT_NE(AbrStrategy::manual(), AbrStrategy::bandwidth_ewma(1.25f));
  EXPECT_NE(AbrVideoProfile::locked_depth(8), AbrVideoProfile::locked_depth(10));
  EXPECT_EQ(AbrStrategy(), AbrStrategy::manual());
  EXPECT_EQ(AbrVideoProfile(), AbrVideoProfile::adaptive());
}

}  // namespace
}  // namespace player::abr

// Codecs texts to decoding requirements, frame rates, and the pruning
// decision over scripted answers; the real probe runs headless (no device).
#include "decoders/support.h"

#include <gtest/gtest.h>

#include "support/log_capture.h"

namespace player::support {
namespace {

using decoders::Fps;
using native::prune_video_with;
using tracks::video::VideoAdaptation;
using tracks::video::VideoRepresenation;

// Decimals become digits over a power of ten and are not reduced, so 29.97 is 2997/100. Nine
// fraction digits still fit, since 10^9 is below 2^32, while ten do not. A whole number of 2^32, a
// zero denominator, a minus sign or trailing text gives no value; a plus sign and blanks around
// the parts are accepted.
TEST(FpsParse, Table) {
  struct Case {
    const char* text;
    std::optional<Fps> want;
  } cases[] = {
      {"24000/1001", Fps{24000, 1001}}, {"25", Fps{25, 1}},         {"29.97", Fps{2997, 100}},
      {"23.976", Fps{23976, 1000}},     {"30/0", std::nullopt},     {"-25", std::nullopt},
      {"+25", Fps{25, 1}},              {" 30 / 1 ", Fps{30, 1}},   {"", std::nullopt},
      {"25fps", std::nullopt},          {"4294967296", std::nullopt}, {"1.0000000001", std::nullopt},
      {"1.000000001", Fps{1000000001, 1000000000}}, {"/25", std::nullopt}, {"2.5.1", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(Fps::parse(c.text), c.want) << c.text;
}

// An empty result means the need cannot be stated: another codec, a zero dimension or an
// incomplete name such as "hvc". An unreadable or absent profile still gives a need, with profile
// 0 and 8-bit.
TEST(VideoNeedFromCodecs, Table) {
  struct Case {
    const char* codecs;
    uint32_t w, h;
    std::optional<float> fps;
    // Values are width, height, frame rate in thousandths, HEVC, H.264 profile and 10-bit. A
    // missing or negative rate becomes 0, and 24000/1001 becomes 23976. The H.264 profile is the
    // first hex pair after the dot, so 6e gives 110, which also sets 10-bit. For hvc1 and hev1 the
    // second part decides: 2 is 10-bit, also behind a letter as in A2.
    std::optional<VideoNeed> want;
  } cases[] = {
      {"hvc1.2.4.L153.B0", 3840, 2160, std::nullopt, VideoNeed{3840, 2160, 0, true, 0, true}},
      {"hev1.1.6.L93.B0", 1280, 720, 25.0f, VideoNeed{1280, 720, 25000, true, 0, false}},
      {"hvc1.A2.4.L120", 1920, 1080, std::nullopt, VideoNeed{1920, 1080, 0, true, 0, true}},
      {"HVC1", 640, 360, std::nullopt, VideoNeed{640, 360, 0, true, 0, false}},
      {"dvh1.08.06", 3840, 2160, std::nullopt, VideoNeed{3840, 2160, 0, true, 0, true}},
      {"avc1.6e0028", 1920, 1080, std::nullopt, VideoNeed{1920, 1080, 0, false, 110, true}},
      {"avc1.64001f", 1280, 720, 24000.0f / 1001.0f, VideoNeed{1280, 720, 23976, false, 100, false}},
      {"avc1", 640, 360, std::nullopt, VideoNeed{640, 360, 0, false, 0, false}},
      {"avc3.4d401e", 640, 360, std::nullopt, VideoNeed{640, 360, 0, false, 77, false}},
      {"avc1.zz0028", 640, 360, std::nullopt, VideoNeed{640, 360, 0, false, 0, false}},
      {"av01.0.08M.10", 1920, 1080, std::nullopt, std::nullopt},
      {"hvc1.2.4", 0, 1080, std::nullopt, std::nullopt},
      {"hvc", 640, 360, std::nullopt, std::nullopt},
      {"hvc1.2", 640, 360, -1.0f, VideoNeed{640, 360, 0, true, 0, true}},
  };
  for (const auto& c : cases) EXPECT_EQ(VideoNeed::from_codecs(c.codecs, c.w, c.h, c.fps), c.want) << c.codecs;
}

// The rate appears only when it is not 0, with three decimals, and the profile number only for
// H.264. The log assertions below depend on these exact forms.
TEST(VideoNeedDisplay, Forms) {
  EXPECT_EQ((VideoNeed{3840, 2160, 0, true, 0, true}).display(), "HEVC 10-bit 3840x2160");
  EXPECT_EQ((VideoNeed{1920, 1080, 0, false, 100, false}).display(), "H.264 profile 100 1920x1080");
  EXPECT_EQ((VideoNeed{1280, 720, 23976, true, 0, false}).display(), "HEVC 1280x720@23.976");
}

// Bandwidth is in bits per second; the removal log prints it divided by 1000.
VideoRepresenation rep(const char* codecs, uint32_t w, uint32_t h, uint64_t bw) {
  VideoRepresenation r;
  r.codecs = codecs;
  r.width = w;
  r.height = h;
  r.bandwidth = bw;
  return r;
}

TEST(PruneVideo, RemovesRejectedKeepsOrderAndDropsEmptySets) {
  testing::LogCapture logs;
  std::vector<VideoAdaptation> sets(2);
  sets[0].frame_rate = "25";
  sets[0].representations = {rep("hvc1.1.6.L93", 640, 360, 500000), rep("hvc1.1.6.L120", 1280, 720, 1500000),
                             rep("hvc1.1.6.L150", 3840, 2160, 15000000)};
  // The av01 entry yields no need, so the callback is not asked about it and it stays, which also
  // keeps its set alive.
  sets[1].representations = {rep("avc1.6e0028", 1920, 1080, 8000000), rep("av01.0.08M.10", 1920, 1080, 5000000)};
  // The 4K one and the High 10 one are refused.
  prune_video_with(sets, [](const VideoNeed& n) {
    if (!n.hevc && n.ten_bit) return ProbeAnswer::No;
    return n.width > 1920 ? ProbeAnswer::No : ProbeAnswer::Yes;
  });
  ASSERT_EQ(sets.size(), 2u);
  ASSERT_EQ(sets[0].representations.size(), 2u);
  EXPECT_EQ(sets[0].representations[0].width, 640u);
  EXPECT_EQ(sets[0].representations[1].width, 1280u);
  ASSERT_EQ(sets[1].representations.size(), 1u);
  EXPECT_EQ(sets[1].representations[0].codecs, "av01.0.08M.10");
  auto info = logs.messages(log::Level::Info);
  ASSERT_FALSE(info.empty());
  // The elapsed milliseconds vary from run to run, so the message is matched in two pieces around
  // them.
  EXPECT_NE(info.back().find("[support] removed 2 video representation(s) this device's decoder cannot play (VAAPI "
                             "probe, "),
            std::string::npos)
      << info.back();
  EXPECT_NE(info.back().find("ms): 3840x2160 hvc1.1.6.L150 (15000 kbps); 1920x1080 avc1.6e0028 (8000 kbps)"),
            std::string::npos)
      << info.back();

  // A set whose every representation is refused disappears.
  std::vector<VideoAdaptation> two(2);
  two[0].representations = {rep("hvc1.1.6.L93", 640, 360, 1)};
  // Both entries of this set are refused while the other set keeps one, so the rule that keeps
  // everything after a total rejection does not apply.
  two[1].representations = {rep("hvc1.1.6.L150", 3840, 2160, 2), rep("hvc1.1.6.L150", 4096, 2160, 3)};
  prune_video_with(two, [](const VideoNeed& n) { return n.width > 1920 ? ProbeAnswer::No : ProbeAnswer::Yes; });
  ASSERT_EQ(two.size(), 1u);
  EXPECT_EQ(two[0].representations[0].width, 640u);
}

TEST(PruneVideo, UncertainOrUnanimousRejectionKeepsEverything) {
  testing::LogCapture logs;
  std::vector<VideoAdaptation> sets(1);
  // A width and height of 0 give no need, so this entry counts as unknown whatever the callback
  // answers.
  sets[0].representations = {rep("hvc1.1.6.L93", 640, 360, 1), rep("hvc1.1.6.L93", 0, 0, 2)};
  prune_video_with(sets, [](const VideoNeed&) { return ProbeAnswer::No; });
  // The unsized one is unknown; the other refused: removed.
  ASSERT_EQ(sets[0].representations.size(), 1u);

  // Now both entries have a need and both are refused. Removing them would leave nothing to play,
  // so the pass keeps them and warns instead.
  sets[0].representations = {rep("hvc1.1.6.L93", 640, 360, 1), rep("hvc1.1.6.L120", 1280, 720, 2)};
  prune_video_with(sets, [](const VideoNeed&) { return ProbeAnswer::No; });
  EXPECT_EQ(sets[0].representations.size(), 2u);
  EXPECT_TRUE(logs.has(log::Level::Warn, "player::decoders::support::native",
                       "[support] the VAAPI probe rejects every video representation; keeping them all for the "
                       "decoder to decide"));

  // The previous pass removed nothing, so the same two entries are asked again: 640 is accepted
  // and 1280 is unknown, hence "1 of 2".
  prune_video_with(sets, [](const VideoNeed& n) { return n.width > 1000 ? ProbeAnswer::Unknown : ProbeAnswer::Yes; });
  EXPECT_EQ(sets[0].representations.size(), 2u);
  EXPECT_TRUE(logs.has(log::Level::Info, "player::decoders::support::native",
                       "[support] 1 of 2 video representation(s) could not be checked (VAAPI probe), all kept"));

  // With no representations there is no refusal either, so the empty input takes the ordinary "all
  // decodable" message and not the warning.
  std::vector<VideoAdaptation> none;
  prune_video_with(none, [](const VideoNeed&) { return ProbeAnswer::No; });
  auto info = logs.messages(log::Level::Info);
  EXPECT_EQ(info.back().rfind("[support] all 0 video representation(s) decodable here (VAAPI probe, ", 0), 0u)
      << info.back();
}

// No VA-API device on this machine: every HEVC answer unknown and kept,
// nothing cached. H.264 goes without asking the driver (the pipeline only
// plays HEVC), unless it is all there is.
TEST(PruneVideo, HeadlessProbeKeepsHevcAndCachesNothing) {
  testing::LogCapture logs;
  // The cache outlives a single pass, so answers left by an earlier test would spoil the size
  // check below.
  native::clear_cache_for_tests();
  std::vector<VideoAdaptation> sets(2);
  sets[0].frame_rate = "24000/1001";
  sets[0].representations = {rep("hvc1.1.6.L93", 640, 360, 1), rep("hvc1.2.4.L120", 1280, 720, 2),
                             rep("avc1.64001f", 1920, 1080, 3)};
  // This set holds H.264 alone, but HEVC exists in the other set, so its entry is removed and the
  // set goes with it. Together with the avc1 entry above, that makes the two removals in the log.
  sets[1].representations = {rep("avc1.64000c", 320, 180, 4)};
  native::prune_video(sets);
  ASSERT_EQ(sets.size(), 1u);
  ASSERT_EQ(sets[0].representations.size(), 2u);
  EXPECT_EQ(sets[0].representations[1].codecs, "hvc1.2.4.L120");
  // A failed probe says nothing about the decoder. Storing it would turn a passing failure into a
  // lasting answer.
  EXPECT_EQ(native::cache_size_for_tests(), 0u);
  bool removed = false;
  for (const auto& m : logs.messages(log::Level::Info))
    removed |= m.starts_with("[support] removed 2 video representation(s) this device's decoder cannot play");
  EXPECT_TRUE(removed);

  // With no HEVC in any set, the H.264 entry is kept.
  std::vector<VideoAdaptation> only_h264(1);
  only_h264[0].representations = {rep("avc1.64001f", 1920, 1080, 3)};
  native::prune_video(only_h264);
  EXPECT_EQ(only_h264[0].representations.size(), 1u);
  // The capture spans both passes; this line comes from the first one, where the 10-bit entry took
  // its rate from the frame rate of its set.
  EXPECT_TRUE(logs.has(log::Level::Info, "player::decoders::support::native",
                       "[support] HEVC 10-bit 1280x720@23.976: probe failed, kept"));
  bool warned = false;
  // Only the start of the warning is compared, because the error text after it depends on the
  // machine.
  for (const auto& w : logs.messages(log::Level::Warn))
    warned |= w.rfind("[support] no hw device to probe with: av_hwdevice_ctx_create failed: ", 0) == 0;
  EXPECT_TRUE(warned);
}

// A pass asks once per distinct need, whatever the answer, and every
// representation of that need gets it: 16 sets of 4,000 representations
// that share three needs (the third only by size and rate, across sets).
TEST(PruneVideo, AsksOncePerDistinctNeed) {
  std::vector<VideoAdaptation> sets(16);
  for (size_t s = 0; s < sets.size(); ++s) {
    sets[s].frame_rate = "25";
    for (size_t r = 0; r < 4000; ++r)
      sets[s].representations.push_back(r % 2 ? rep("hvc1.1.6.L93", 320, 180, r) : rep("hev1.1.6.L63", 320, 180, r));
    sets[s].representations.push_back(rep("hvc1.2.4.L150", 3840, 2160, 1));
  }
  sets[3].representations.push_back(rep("hvc1.1.6.L93", 320, 180, 9));  // same need, another set
  // Records the questions in the order they are put, which shows both their number and that the
  // first appearance of a need triggers it.
  std::vector<VideoNeed> asked;
  prune_video_with(sets, [&](const VideoNeed& n) {
    asked.push_back(n);
    if (n.width > 1920) return ProbeAnswer::No;
    // Unknown keeps a representation just as Yes does, so only the 4K entries go.
    return ProbeAnswer::Unknown;
  });
  ASSERT_EQ(asked.size(), 2u);  // hvc1 and hev1 with equal fields are one need
  EXPECT_EQ(asked[0].display(), "HEVC 320x180@25.000");
  EXPECT_EQ(asked[1].display(), "HEVC 10-bit 3840x2160@25.000");
  size_t left = 0;
  for (const auto& set : sets) {
    for (const auto& r : set.representations) EXPECT_EQ(r.width, 320u);
    left += set.representations.size();
  }
  // One 4K entry per set is gone; the extra 1 is the entry added to the fourth set.
  EXPECT_EQ(left, 16u * 4000 + 1);
}

// The real probe without a device, on a ladder of 4,096 identical
// representations: one "probe failed" line, not one per representation.
TEST(PruneVideo, IdenticalRepresentationsLogOneProbeLine) {
  testing::LogCapture logs;
  native::clear_cache_for_tests();
  std::vector<VideoAdaptation> sets(2);
  for (auto& set : sets) {
    set.frame_rate = "25";
    // Only the bandwidth varies, so all 4,096 entries in both sets share one need and one probe.
    for (uint64_t r = 0; r < 2048; ++r) set.representations.push_back(rep("hvc1.1.6.L93.90", 320, 180, r));
  }
  native::prune_video(sets);
  size_t probe_lines = 0;
  // The comparison adds 1 for each matching line and 0 for the others.
  for (const auto& m : logs.messages(log::Level::Info)) probe_lines += m.find(": probe failed, kept") != std::string::npos;
  EXPECT_EQ(probe_lines, 1u);
  EXPECT_TRUE(logs.has(log::Level::Info, "player::decoders::support::native",
                       "[support] HEVC 320x180@25.000: probe failed, kept"));
  // The summary counts representations, not questions: one failed probe accounts for all 4096.
  EXPECT_TRUE(logs.has(log::Level::Info, "player::decoders::support::native",
                       "[support] 4096 of 4096 video representation(s) could not be checked (VAAPI probe), all kept"));
  EXPECT_EQ(sets[0].representations.size() + sets[1].representations.size(), 4096u);
}

}  // namespace
}  // namespace player::support

/*
 * Pins the text shown for video and audio representations. The video() and audio() helpers fill in
 * just the fields that the label code is tested on, and the tables compare label(), codec_short()
 * and dv_profile() with literal results. Nothing is parsed from a manifest, so odd inputs such as
 * a zero height or a malformed codec string can be tried directly.
 */
#include <gtest/gtest.h>

#include "tracks/tracks.h"

namespace player::tracks {
namespace {

// A width or height of 0 stands for a missing dimension in the cases below.
VideoRepresenation video(uint32_t w, uint32_t h, std::string codecs, uint64_t bw, bool hdr = false, bool dv = false) {
  VideoRepresenation r;
  r.width = w, r.height = h, r.codecs = std::move(codecs), r.bandwidth = bw, r.hdr = hdr, r.dolby_vision = dv;
  return r;
}

AudioRepresentation audio(std::string codecs, std::optional<uint32_t> ch, uint64_t bw, bool atmos = false) {
  AudioRepresentation r;
  r.codecs = std::move(codecs), r.channels = ch, r.bandwidth = bw, r.atmos = atmos;
  return r;
}

TEST(VideoLabels, Table) {
  EXPECT_EQ(video(3840, 2160, "hvc1.2.4.L153.90", 15'600'000, true).label(), "4K HEVC 10-bit · 15.6 Mbps · HDR10");
  // With both flags set the suffix is DV alone; HDR10 appears when hdr is set without
  // dolby_vision.
  EXPECT_EQ(video(1920, 1080, "dvh1.08.06", 8'000'000, true, true).label(), "1080p Dolby Vision · 8.0 Mbps · DV");
  EXPECT_EQ(video(1280, 720, "avc1.64001f", 2'500'000).label(), "720p H.264 · 2.5 Mbps");
  // A height between two tiers takes the lower one: 576 is labelled 480p, and 1600 further down is
  // labelled 1440p.
  EXPECT_EQ(video(0, 576, "avc1", 0).label(), "480p H.264 · 0.0 Mbps");
  EXPECT_EQ(video(0, 360, "avc1", 0).label(), "360p H.264 · 0.0 Mbps");
  // With no height there is no tier to choose, so the raw width and height are printed.
  EXPECT_EQ(video(1920, 0, "avc1", 0).label(), "1920x0 H.264 · 0.0 Mbps");
  EXPECT_EQ(video(0, 1600, "avc1", 0).label(), "1440p H.264 · 0.0 Mbps");
  EXPECT_EQ(video(0, 1080, "hev1.1.6.L120", 0).codec_short(), "HEVC");
  EXPECT_EQ(video(0, 1080, "hev1.1.6.L120", 0).label(), "1080p HEVC · 0.0 Mbps");
  // Codec prefixes are matched case-sensitively, and an unrecognised string comes back whole. The
  // same holds for "vp9" below, which lacks the zero of "vp09".
  EXPECT_EQ(video(0, 0, "HEV1.2", 0).codec_short(), "HEV1.2");
  EXPECT_EQ(video(0, 0, "av01.0", 0).codec_short(), "AV1");
  EXPECT_EQ(video(0, 0, "vp09.00", 0).codec_short(), "VP9");
  EXPECT_EQ(video(0, 0, "vp9", 0).codec_short(), "vp9");
}

TEST(VideoLabels, DolbyVisionProfile) {
  // The profile is the second dot-separated field and has to be a whole number that fits in
  // uint8_t. So 255 passes, while 300, an empty field and "0x" give nullopt. A leading plus is
  // accepted, and a codec without a Dolby Vision prefix has no profile.
  const std::pair<const char*, std::optional<uint8_t>> cases[] = {
      {"dvh1.08.06", 8}, {"dvhe.05.09", 5}, {"dvav.+9", 9}, {"dvh1", std::nullopt}, {"dvh1..06", std::nullopt},
      {"dvav.300.01", std::nullopt}, {"hvc1.2.4", std::nullopt}, {"dvhe.0x", std::nullopt}, {"dvhe.255", 255}};
  for (const auto& [codecs, want] : cases) EXPECT_EQ(video(0, 0, codecs, 0).dv_profile(), want) << codecs;
}

TEST(AudioLabels, Table) {
  EXPECT_EQ(audio("ec-3", 6, 768'000, true).label(), "5.1 · DDP Atmos · 768 kbps");
  EXPECT_EQ(audio("mp4a.40.2", 2, 127'500).label(), "2.0 · AAC · 128 kbps");
  // An absent channel count drops the first part of the label, whereas a count of 0 is a value and
  // prints as "0ch".
  EXPECT_EQ(audio("mp4a.40.2", std::nullopt, 127'500).label(), "AAC · 128 kbps");
  // Counts without a customary layout name fall back to the number followed by "ch".
  EXPECT_EQ(audio("ac-3", 3, 1000).label(), "3ch · DD · 1 kbps");
  EXPECT_EQ(audio("ac-3", 0, 1000).label(), "0ch · DD · 1 kbps");
  EXPECT_EQ(audio("ac-3", 1, 1000).label(), "Mono · DD · 1 kbps");
  EXPECT_EQ(audio("ac-3", 8, 1000).label(), "7.1 · DD · 1 kbps");
  // Matching differs by codec: "opus.x" is accepted on its prefix, but "ec-3.1" is not taken for
  // "ec-3" and is returned unchanged.
  const std::pair<const char*, const char*> names[] = {{"mp4a.40.29", "AAC"}, {"mp4a.40.5", "AAC-HE"},
                                                        {"ec-3.1", "ec-3.1"}, {"flac", "flac"},
                                                        {"opus.x", "Opus"},   {"ec3", "ec3"}};
  for (const auto& [codecs, want] : names) EXPECT_EQ(audio(codecs, 2, 0).codec_short(), want) << codecs;
}

}  // namespace
}  // namespace player::tracks

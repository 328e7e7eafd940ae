// The pure pieces of the video pipeline: colour from the SPS, decoder
// parameters, the combined run result, and the TrackSwitched descriptions.
#include "player/pipeline/video_pipeline.h"

#include <gtest/gtest.h>

#include "player/pipeline/track_info.h"

namespace player::pipeline {
namespace {

using decoders::ColourDesc;
using decoders::TransferFunction;
using parsers::hevc::SpsColorInfo;

// The bool and the three code points after the depth come from the SPS. The transfer code alone
// picks the curve: 16 gives Pq, 18 gives Hlg, and 1 or 2 give Sdr. The leading bool of the SPS
// record comes out as the last field of the wanted colour, as the Hlg row shows.
TEST(VideoPipeline, ColourFromSpsOrHvcc) {
  struct Case {
    std::optional<SpsColorInfo> sps;
    // Consulted only when there is no SPS, and then it supplies just the bit depth. With neither
    // source the result is 8-bit Sdr.
    std::optional<uint8_t> hvcc_depth;
    ColourDesc want;
  } cases[] = {
      {SpsColorInfo{false, 10, 9, 16, 9}, std::nullopt, {10, TransferFunction::Pq, true, false}},
      {SpsColorInfo{true, 10, 9, 18, 9}, std::nullopt, {10, TransferFunction::Hlg, true, true}},
      {SpsColorInfo{false, 8, 1, 1, 1}, std::nullopt, {8, TransferFunction::Sdr, false, false}},
      // Primaries alone mark BT.2020, and so do the matrix coefficients alone.
      {SpsColorInfo{false, 8, 9, 1, 1}, std::nullopt, {8, TransferFunction::Sdr, true, false}},
      {SpsColorInfo{false, 8, 1, 1, 9}, std::nullopt, {8, TransferFunction::Sdr, true, false}},
      // The SPS wins over the hvcC depth.
      {SpsColorInfo{false, 8, 2, 2, 2}, 10, {8, TransferFunction::Sdr, false, false}},
      {std::nullopt, 10, {10, TransferFunction::Sdr, false, false}},
      {std::nullopt, std::nullopt, {8, TransferFunction::Sdr, false, false}},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    // Rows have no name, so a failure is traced by its index in the table.
    SCOPED_TRACE(i);
    EXPECT_EQ(video_colour(cases[i].sps, cases[i].hvcc_depth), cases[i].want);
  }
}

// Width and height are compared with the limits separately, so the maximum may match neither
// input: a 3840x800 stream under 1920x1080 gives 3840x1080. The stream's own size still passes
// through unchanged.
TEST(VideoPipeline, DecoderParamsTakeTheLargerSizePerDimension) {
  struct Case {
    uint32_t w, h, want_w, want_h;
  } cases[] = {{1280, 720, 1920, 1080}, {3840, 1600, 3840, 1600}, {3840, 800, 3840, 1080}};
  for (const auto& c : cases) {
    VideoPrefetch p;
    p.width = c.w;
    p.height = c.h;
    // Placeholder bytes are enough here, since they are only compared for equality after the copy.
    p.parameter_sets = {{0x40, 0x01}, {0x42, 0x01}, {0x44, 0x01}};
    p.hvcc_record = {1, 2, 3};
    p.colour = {10, TransferFunction::Pq, true, false};
    // The true comes out as force_8bit, yet the 10-bit colour description must still be handed
    // over unaltered.
    auto v = video_decoder_params(p, nullptr, true, 1920, 1080);
    EXPECT_EQ(v.max_width, c.want_w);
    EXPECT_EQ(v.max_height, c.want_h);
    EXPECT_EQ(v.width, c.w);
    EXPECT_EQ(v.height, c.h);
    EXPECT_EQ(v.parameter_sets, p.parameter_sets);
    EXPECT_EQ(v.hvcc_record, p.hvcc_record);
    EXPECT_EQ(v.colour, p.colour);
    EXPECT_TRUE(v.force_8bit);
    EXPECT_FALSE(v.h264);
    EXPECT_FALSE(v.dovi_record);  // read only when the prefetch marks Dolby Vision
  }
}

// When both halves fail, the download error leads and the decoder's is appended in brackets. A
// single failure keeps its own text without any addition, and only two successes give an ok
// status.
TEST(VideoPipeline, RunResultNamesBothFailuresDownloadFirst) {
  auto err = [](const char* t) { return Status(Err(Error(t))); };
  EXPECT_EQ(combine_run_results(err("segment download gave up after 30s: x"), err("decode: y")).error().full(),
            "segment download gave up after 30s: x (decoder also failed: decode: y)");
  EXPECT_EQ(combine_run_results(err("dl"), ok_status()).error().full(), "dl");
  EXPECT_EQ(combine_run_results(ok_status(), err("dec")).error().full(), "dec");
  EXPECT_TRUE(combine_run_results(ok_status(), ok_status()).ok());
}

// Each builder fills only what its kind of track has and leaves the other optionals empty, so a
// reader can tell an absent value from a zero.
TEST(TrackInfo, BuildersCopyTheirFields) {
  tracks::video::VideoRepresenation v;
  v.id = 4;
  v.width = 1920;
  v.height = 1080;
  v.bandwidth = 6'200'000;
  v.codecs = "hvc1.2.4.L120.90";
  v.hdr = true;
  auto vi = net_io::video_track_info(v);
  EXPECT_EQ(vi.codec, "HEVC");
  EXPECT_EQ(vi.label, v.label());
  EXPECT_EQ(vi.width, 1920u);
  EXPECT_EQ(vi.height, 1080u);
  EXPECT_EQ(vi.bandwidth, 6'200'000u);
  EXPECT_EQ(vi.id, 4u);
  EXPECT_TRUE(vi.hdr10);
  EXPECT_FALSE(vi.dolby_vision);
  // The optionals are joined with ||, so one check fails if any of them holds a value.
  EXPECT_FALSE(vi.language || vi.channels || vi.sample_rate);

  // Starts without language or channels to show both stay empty, then sets them and builds again.
  tracks::audio::AudioAdaptation set;
  tracks::audio::AudioRepresentation a;
  a.id = 7;
  a.codecs = "ec-3";
  a.bandwidth = 768'000;
  a.audio_sampling_rate = 48000;
  auto ai = net_io::audio_track_info(set, a);
  EXPECT_EQ(ai.codec, a.codec_short());
  EXPECT_EQ(ai.label, a.label());
  EXPECT_FALSE(ai.language);  // an empty language is none
  EXPECT_FALSE(ai.channels);
  EXPECT_EQ(ai.sample_rate, 48000u);
  EXPECT_FALSE(ai.width || ai.height || ai.hdr10 || ai.dolby_vision);
  // The language belongs to the adaptation set while the channel count belongs to the
  // representation, so the builder needs both arguments.
  set.lang = "de";
  a.channels = 6;
  ai = net_io::audio_track_info(set, a);
  EXPECT_EQ(ai.language, "de");
  EXPECT_EQ(ai.channels, 6u);
  EXPECT_EQ(ai.id, 7u);

  tracks::text::TextRepresenation t;
  t.id = 9;
  t.codecs = "wvtt";
  t.bandwidth = 1200;
  auto ti = net_io::text_track_info(t);
  EXPECT_EQ(ti.codec, "WebVTT");
  EXPECT_EQ(ti.label, t.label());
  EXPECT_EQ(ti.bandwidth, 1200u);
  EXPECT_EQ(ti.id, 9u);
  EXPECT_FALSE(ti.language || ti.width || ti.channels || ti.sample_rate || ti.hdr10);
}

}  // namespace
}  // namespace player::pipeline

// The FFmpeg decoders on generated media (scripts/gen-media): the shared
// video core through the software HEVC decoder, and the audio decoder with
// its converter to 48 kHz stereo.
#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/pixfmt.h>
}

#include <gtest/gtest.h>

#include "decoders/ffmpeg_audio.h"
#include "support/log_capture.h"
#include "parsers/codec_config.h"
#include "player/stats.h"
#include "support/demux.h"
#include "support/software_hevc_decoder.h"

namespace player::decoders {
namespace {

namespace fs = std::filesystem;

// Tests share one media directory, prepared once before the first of them, so a test must leave
// the generated files as they are.
class MediaDecode : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    const char* env = std::getenv("QM_MEDIA_DIR");
    media_ = env ? fs::path(env) : fs::path(QM_TEST_MEDIA_DIR);
    // Single quotes keep a directory with spaces as one argument. Only standard output is dropped,
    // so the script's errors still reach the test log.
    std::string cmd = std::string(QM_SOURCE_DIR) + "/scripts/gen-media '" + media_.string() + "' >/dev/null";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
  }
  // A file that cannot be opened gives an empty vector, not an error; callers notice it only
  // through what they parse from it.
  static std::vector<uint8_t> read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
  }
  static fs::path media_;
};
fs::path MediaDecode::media_;

// Takes the parameter sets from the whole file and leaves the list empty when parsing fails. The
// colour is fixed to 10-bit PQ, not read from the stream, so callers with other material must
// overwrite it.
VideoDecoderParams hevc_params(const std::vector<uint8_t>& file) {
  VideoDecoderParams p;
  p.parameter_sets = parsers::codec_config::parse_hvcc_nalus(file).value_or(std::vector<std::vector<uint8_t>>{});
  p.colour = ColourDesc{10, TransferFunction::Pq, true, false};
  return p;
}

// Every sample submitted before anything is taken out: the EAGAIN hand-off
// must park pictures, and end of stream must release the held-back ones.
TEST_F(MediaDecode, SoftwareHevcKeepsEveryFrame) {
  const auto path = media_ / "title" / "vhevc_360.mp4";
  auto file = read(path);
  auto demuxed = testing::demux_file(path.string());
  ASSERT_TRUE(demuxed.ok()) << demuxed.error().full();
  // The cut to 75 below must shorten the list; resize on a shorter one would add empty packets.
  ASSERT_GT(demuxed->packets.size(), 100u);
  testing::SoftwareHevcDecoder dec;
  auto params = hevc_params(file);
  ASSERT_GE(params.parameter_sets.size(), 3u);  // VPS, SPS, PPS (x265 adds SEI)
  ASSERT_TRUE(dec.configure(params).ok());
  // Cut mid-GOP, in decode order: every picture is still decodable.
  demuxed->packets.resize(75);
  std::set<int64_t> want;
  for (const auto& p : demuxed->packets) {
    ASSERT_TRUE(dec.submit(p.data, p.pts_us).ok());
    // Pictures come back with times in whole milliseconds, so the expected ones are cut the same
    // way: 41,666 becomes 41,000.
    want.insert(p.pts_us / 1000 * 1000);
  }
  // Proves that pictures really were parked during submit, otherwise the rest would not test the
  // hand-off.
  EXPECT_GT(dec.pending(), 0u);
  dec.signal_end_of_stream();
  // A multiset keeps a picture delivered twice visible; a set would hide it.
  std::multiset<int64_t> got;
  for (;;) {
    auto f = dec.try_recv();
    ASSERT_TRUE(f.ok()) << f.error().full();
    // After the end of the stream an empty result means drained, not try again later.
    if (!*f) break;
    EXPECT_EQ((*f)->kind, kFrameKindCpu);
    EXPECT_EQ((*f)->width, 640u);
    EXPECT_EQ((*f)->colour.bit_depth, 10);
    EXPECT_EQ((*f)->frame->format, AV_PIX_FMT_YUV420P10LE);
    got.insert((*f)->pts_us);
  }
  EXPECT_EQ(got.size(), demuxed->packets.size());
  for (auto t : want) EXPECT_EQ(got.count(t), 1u) << t;
  EXPECT_EQ(std::set<int64_t>(got.begin(), got.end()), want);
  // Drained: nothing more, no error.
  auto again = dec.try_recv();
  ASSERT_TRUE(again.ok());
  EXPECT_FALSE(*again);
}

// Configured again for the stream it plays (a seek), the codec stays open
// and gives exactly what a new one gives for the new position: nothing of
// what it held from before. Configured for another stream, it opens anew.
TEST_F(MediaDecode, SoftwareHevcConfiguredAgainServesOnlyTheNewInput) {
  const auto hdr_path = media_ / "title" / "vhevc_360.mp4";
  const auto sdr_path = media_ / "sdr10" / "vhevc10_sdr_360.mp4";
  auto hdr = testing::demux_file(hdr_path.string());
  auto sdr = testing::demux_file(sdr_path.string());
  ASSERT_TRUE(hdr.ok() && sdr.ok());
  ASSERT_GT(hdr->packets.size(), 100u);
  const auto hdr_params = hevc_params(read(hdr_path));
  auto sdr_params = hevc_params(read(sdr_path));
  sdr_params.colour = ColourDesc{10, TransferFunction::Sdr, false, false};
  // Different sets make the second stream a different one to the decoder, which the open counts
  // below depend on.
  ASSERT_NE(hdr_params.parameter_sets, sdr_params.parameter_sets);
  struct Got {
    std::vector<int64_t> pts;
    std::set<TransferFunction> transfers;
  };
  // Submits packets [from, to) and takes out everything they give.
  auto decode = [](decoders::HwVideoDecoder& dec, const std::vector<testing::DemuxedPacket>& packets, size_t from,
                   size_t to) {
    Got got;
    // Stops silently on an error as well as on empty; a failure then shows as times missing from
    // the comparison.
    auto take = [&] {
      for (;;) {
        auto f = dec.try_recv();
        if (!f.ok() || !*f) return;
        got.pts.push_back((*f)->pts_us);
        got.transfers.insert((*f)->colour.transfer);
      }
    };
    for (size_t i = from; i < to && i < packets.size(); ++i) {
      if (!dec.submit(packets[i].data, packets[i].pts_us).ok()) return got;
      take();
    }
    dec.signal_end_of_stream();
    take();
    // Sorted so that two runs compare by content, whatever order the decoder hands pictures out
    // in.
    std::sort(got.pts.begin(), got.pts.end());
    return got;
  };
  // The reference: what a decoder without any past gives from that packet on. Starting at packet
  // 50 relies on a GOP beginning there.
  auto fresh = [&](const decoders::VideoDecoderParams& params, const testing::Demuxed& d, size_t from) {
    testing::SoftwareHevcDecoder dec;
    EXPECT_TRUE(dec.configure(params).ok());
    return decode(dec, d.packets, from, d.packets.size()).pts;
  };
  const std::vector<int64_t> hdr_second_gop = fresh(hdr_params, *hdr, 50);
  const std::vector<int64_t> sdr_all = fresh(sdr_params, *sdr, 0);
  // Two empty lists would compare equal and prove nothing.
  ASSERT_FALSE(hdr_second_gop.empty());
  ASSERT_FALSE(sdr_all.empty());

  // Counts codec openings and is shared with the decoder, so it can tell a codec that was kept
  // from one opened again.
  auto opens = std::make_shared<std::atomic<int>>(0);
  testing::SoftwareHevcDecoder dec(1, opens);
  ASSERT_TRUE(dec.configure(hdr_params).ok());
  // Pictures of the first GOP left inside, in the middle of it.
  for (size_t i = 0; i < 20; ++i) ASSERT_TRUE(dec.submit(hdr->packets[i].data, hdr->packets[i].pts_us).ok());
  // Same parameters while pictures are still inside: the codec must stay open (count 1) but drop
  // what it held, so none of the first 20 packets' times may turn up in the next run.
  ASSERT_TRUE(dec.configure(hdr_params).ok());
  EXPECT_EQ(opens->load(), 1);
  EXPECT_EQ(dec.pending(), 0u);
  const Got again = decode(dec, hdr->packets, 50, hdr->packets.size());
  EXPECT_EQ(again.pts, hdr_second_gop);
  EXPECT_EQ(again.transfers, std::set<TransferFunction>{TransferFunction::Pq});

  // After the end of the stream, as a run that decoded all it had leaves it.
  ASSERT_TRUE(dec.configure(sdr_params).ok());
  EXPECT_EQ(opens->load(), 2);
  const Got other = decode(dec, sdr->packets, 0, sdr->packets.size());
  EXPECT_EQ(other.pts, sdr_all);
  EXPECT_EQ(other.transfers, std::set<TransferFunction>{TransferFunction::Sdr});
  // The codec has just been drained to its end; configuring it for the same stream must make it
  // take input again without a third opening.
  ASSERT_TRUE(dec.configure(sdr_params).ok());
  EXPECT_EQ(opens->load(), 2);
  EXPECT_EQ(decode(dec, sdr->packets, 0, sdr->packets.size()).pts, sdr_all);
}

TEST_F(MediaDecode, SoftwareHevcInterleaved) {
  const auto path = media_ / "title" / "vhevc_360.mp4";
  auto file = read(path);
  auto demuxed = testing::demux_file(path.string());
  testing::SoftwareHevcDecoder dec;
  ASSERT_TRUE(dec.configure(hevc_params(file)).ok());
  size_t n = 0;
  auto drain = [&] {
    for (;;) {
      auto f = dec.try_recv();
      ASSERT_TRUE(f.ok());
      if (!*f) return;
      ++n;
    }
  };
  for (const auto& p : demuxed->packets) {
    ASSERT_TRUE(dec.submit(p.data, p.pts_us).ok());
    drain();
  }
  dec.signal_end_of_stream();
  drain();
  EXPECT_EQ(n, demuxed->packets.size());
}

TEST_F(MediaDecode, SoftwareHevcRejectsBrokenSample) {
  auto file = read(media_ / "title" / "vhevc_360.mp4");
  testing::SoftwareHevcDecoder dec;
  ASSERT_TRUE(dec.configure(hevc_params(file)).ok());
  // The length prefix announces nine bytes and two follow, so splitting the sample into NAL units
  // fails.
  const uint8_t bad[] = {0, 0, 0, 9, 1, 2};
  EXPECT_EQ(dec.submit(bad, 0).error().full(), "sample NALU parse: Invalid length: Not enough bytes in the vector");
}

struct AudioRun {
  size_t frames = 0;
  size_t floats = 0;
  bool whole_frames = true;
  int64_t first_pts_ms = -1;
};

// Feeds one packet at a time and empties the decoder after each, then once more after the end of
// the stream for what was held back. Uses EXPECT because ASSERT needs a function returning void.
AudioRun decode_all(FfmpegAudioDecoder& dec, const std::vector<testing::DemuxedPacket>& packets, uint16_t out_ch) {
  AudioRun run;
  auto drain = [&] {
    for (;;) {
      auto f = dec.try_recv();
      EXPECT_TRUE(f.ok()) << f.error().full();
      if (!f.ok() || !*f) return;
      EXPECT_FALSE((*f)->samples.empty());
      // Samples are interleaved, so a count that does not divide by the channels would shift left
      // and right for everything after it.
      run.whole_frames &= (*f)->samples.size() % out_ch == 0;
      if (run.first_pts_ms < 0) run.first_pts_ms = (*f)->pts_ms;
      ++run.frames;
      run.floats += (*f)->samples.size();
    }
  };
  for (const auto& p : packets) {
    EXPECT_TRUE(dec.submit(p.data, p.pts_us).ok());
    drain();
  }
  dec.signal_end_of_stream();
  drain();
  return run;
}

TEST_F(MediaDecode, AudioToStereo48k) {
  struct Case {
    const char* file;
    AudioCodec codec;
    uint32_t channels;
  } cases[] = {{"a_en_aac.mp4", AudioCodec::Aac, 2}, {"a_en_eac3.mp4", AudioCodec::Eac3, 6}};
  for (const auto& c : cases) {
    // A new capture for each codec, since the number of log lines is checked per stream.
    testing::LogCapture logs;
    auto d = testing::demux_file((media_ / "title" / c.file).string());
    ASSERT_TRUE(d.ok());
    FfmpegAudioDecoder dec;
    AudioDecoderParams p;
    p.extradata = d->extradata;
    p.source_rate = 48000;
    p.output_rate = 48000;
    p.source_channels = static_cast<uint16_t>(c.channels);
    p.output_channels = 2;
    p.codec = c.codec;
    ASSERT_TRUE(dec.configure(p).ok()) << c.file;
    auto run = decode_all(dec, d->packets, 2);
    EXPECT_TRUE(run.whole_frames) << c.file;
    // Holds the decoder's own channel count, 6 for E-AC-3, not the 2 the converter puts out.
    EXPECT_EQ(DECODER_OUT_CHANNELS.load(), c.channels) << c.file;
    const double samples = static_cast<double>(run.floats) / 2;
    // Within one codec frame (AAC 1024, E-AC-3 1536) of the stream's length.
    EXPECT_NEAR(samples, d->duration_s * 48000, 1536 + 1024) << c.file;
    EXPECT_EQ(logs.messages(log::Level::Info).size(), 2u) << c.file;  // opened + one resampler line
  }
}

TEST_F(MediaDecode, AudioRateChangeRebuildsConverterOnce) {
  // E-AC-3 frames describe themselves, so a 44.1 kHz stream can follow a
  // 48 kHz one into the same decoder.
  const auto dir = media_ / "decoders";
  fs::create_directories(dir);
  const auto low = dir / "eac3_44k.mp4";
  // Generated on the first run and reused afterwards.
  if (!fs::exists(low)) {
    std::string cmd = "ffmpeg -hide_banner -loglevel error -nostdin -y -f lavfi -i "
                      "sine=frequency=440:sample_rate=44100:duration=1 -ac 6 -c:a eac3 -b:a 384k '" +
                      low.string() + "'";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
  }
  auto first = testing::demux_file((media_ / "title" / "a_en_eac3.mp4").string());
  auto second = testing::demux_file(low.string());
  ASSERT_TRUE(first.ok() && second.ok());
  testing::LogCapture logs;
  FfmpegAudioDecoder dec;
  AudioDecoderParams p;
  p.source_rate = 48000;
  p.output_rate = 48000;
  p.source_channels = 6;
  p.output_channels = 0;  // taken as 1
  p.codec = AudioCodec::Eac3;
  ASSERT_TRUE(dec.configure(p).ok());
  auto packets = first->packets;
  packets.insert(packets.end(), second->packets.begin(), second->packets.end());
  auto run = decode_all(dec, packets, 1);
  EXPECT_GT(run.frames, 0u);
  std::vector<std::string> resampler;
  for (const auto& m : logs.messages(log::Level::Info))
    if (m.rfind("FfmpegAudioDecoder: resampler ", 0) == 0) resampler.push_back(m);
  // One line per input format: had the converter been rebuilt for every frame there would be many
  // more.
  ASSERT_EQ(resampler.size(), 2u);
  EXPECT_EQ(resampler[0], "FfmpegAudioDecoder: resampler 48000Hz 6ch -> 48000Hz 1ch");
  EXPECT_EQ(resampler[1], "FfmpegAudioDecoder: resampler 44100Hz 6ch -> 48000Hz 1ch");
  // Both parts count at the output rate, so one second of 44,100 input samples has to become
  // 48,000. Output is mono, which makes floats and samples the same number.
  const double want = (first->duration_s + second->duration_s) * 48000;
  EXPECT_NEAR(static_cast<double>(run.floats), want, 3 * 1536);
}

TEST_F(MediaDecode, AudioRefusedPacketWarnsAndGoesOn) {
  auto d = testing::demux_file((media_ / "title" / "a_en_aac.mp4").string());
  ASSERT_TRUE(d.ok());
  testing::LogCapture logs;
  FfmpegAudioDecoder dec;
  EXPECT_EQ(dec.submit(d->packets[0].data, 0).error().full(), "submit before configure");
  EXPECT_EQ(dec.try_recv().error().full(), "try_recv before configure");
  AudioDecoderParams p;
  p.extradata = d->extradata;
  p.source_rate = 48000;
  p.output_rate = 48000;
  p.source_channels = 2;
  p.output_channels = 2;
  ASSERT_TRUE(dec.configure(p).ok());
  std::vector<testing::DemuxedPacket> packets(d->packets.begin(), d->packets.begin() + 20);
  // Seven 0xFF bytes are no AAC frame. The packet goes in sixth, so the decoder is already running
  // and has to carry on with the 15 good ones after it.
  packets.insert(packets.begin() + 5, testing::DemuxedPacket{std::vector<uint8_t>(7, 0xFF), 0, -1});
  auto run = decode_all(dec, packets, 2);
  // Twenty good packets went in; the margin of five allows for codec delay and frames lost around
  // the bad one.
  EXPECT_GE(run.frames, 15u);
  bool warned = false;
  for (const auto& w : logs.messages(log::Level::Warn)) warned |= w.rfind("audio send_packet failed (pts=", 0) == 0;
  EXPECT_TRUE(warned);
}

}  // namespace
}  // namespace player::decoders

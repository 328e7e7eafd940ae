// The audio pipeline over the local service with the generated ladder: the
// codec table, and whole runs through download and decoder tasks.
#include "net/net_context.h"
#include "player/pipeline/audio_pipeline.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

#include <gtest/gtest.h>

#include "decoders/ffmpeg_audio.h"
#include "parsers/mp4_fragments.h"
#include "local_service.h"
#include "rt/notify.h"

namespace player::pipeline {
namespace {

namespace fs = std::filesystem;
using tracks::audio::AudioRepresentation;

// A file that can't be opened gives an empty vector rather than an error, so a missing ladder file
// shows up later, for example as a segment count other than 20.
std::vector<uint8_t> read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Generated (or checked) once per process: each check starts a Python.
fs::path media() {
  // The static is set on the first call, so a failed generation is reported only in the test that
  // made that call; later callers still get the path.
  static const fs::path m = [] {
    fs::path dir = QM_TEST_MEDIA_DIR;
    std::string cmd = std::string(QM_SOURCE_DIR) + "/scripts/gen-media '" + dir.string() + "' --ladder >/dev/null";
    EXPECT_EQ(std::system(cmd.c_str()), 0);
    return dir;
  }();
  return m;
}

// The representation as the track model would build it: init up to the end
// of moov, one media segment per moof, 2 s each.
AudioRepresentation rep_of(const std::string& base, const std::string& name, const std::vector<uint8_t>& file,
                           std::string codecs, std::optional<uint32_t> channels) {
  // Reads a big-endian box size; the casts keep a high byte from shifting into the sign bit of an
  // int. The loop below guarantees the eight header bytes it needs.
  AudioRepresentation r;
  r.codecs = std::move(codecs);
  r.audio_sampling_rate = 48000;
  r.channels = channels;
  auto be32 = [&](size_t at) {
    return (uint32_t{file[at]} << 24) | (uint32_t{file[at + 1]} << 16) | (uint32_t{file[at + 2]} << 8) | file[at + 3];
  };
  std::vector<size_t> moofs;
  size_t pos = 0, init_end = 0;
  while (pos + 8 <= file.size()) {
    const uint32_t size = be32(pos);
    // A size under 8 can't cover its own header and would stall or misalign the walk. Stopping
    // here leaves pos at the end of the last whole box, which is where the last segment ends.
    if (size < 8 || size > file.size() - pos) break;
    const std::string type(file.begin() + static_cast<long>(pos) + 4, file.begin() + static_cast<long>(pos) + 8);
    if (type == "moov") init_end = pos + size;
    if (type == "moof") moofs.push_back(pos);
    pos += size;
  }
  // Byte ranges are inclusive, hence the minus one: a moov ending at offset 1200 gives 0-1199. The
  // file must hold a moov, or init_end stays 0 and the subtraction wraps.
  r.initialization = tracks::Segment::make(base, name, 0, init_end - 1);
  std::vector<tracks::Segment> segs;
  for (size_t i = 0; i < moofs.size(); ++i) {
    // A segment runs up to the byte before the next moof, so it takes its mdat along. With moofs
    // at 1000 and 5000 and pos at 9000, the ranges are 1000-4999 and 5000-8999.
    auto s = tracks::Segment::make(base, name, moofs[i], (i + 1 < moofs.size() ? moofs[i + 1] : pos) - 1);
    // Nominal times, not read from the file: segment 19 ends at 40 s, the value the buffer gauge
    // is checked against.
    s.start = std::chrono::seconds(2 * i);
    s.end = std::chrono::seconds(2 * i + 2);
    segs.push_back(s);
  }
  r.segments = tracks::SegmentList(std::move(segs));
  return r;
}

TEST(AudioPipeline, CodecTable) {
  const auto dir = media() / "ladder";
  auto aac_file = read(dir / "a_aac.mp4");
  AudioRepresentation rep;
  rep.audio_sampling_rate = 48000;
  for (const char* codecs : {"mp4a.40.2", "mp4a"}) {
    rep.codecs = codecs;
    auto p = audio_decoder_params(rep, aac_file, 48000, 2);
    ASSERT_TRUE(p.ok()) << codecs;
    EXPECT_EQ(p->codec, decoders::AudioCodec::Aac);
    EXPECT_EQ(p->source_rate, 48000u);
    EXPECT_EQ(p->source_channels, 2);
    // The encoder's whole DSI, its sync extension included, not a rebuild.
    EXPECT_EQ(p->extradata, (std::vector<uint8_t>{0x11, 0x90, 0x56, 0xE5, 0x00}));
  }
  rep.codecs = "mp4a.40.2";
  // AAC can't do without its config from the init segment, while the Dolby codecs below are
  // accepted with an empty one.
  EXPECT_EQ(audio_decoder_params(rep, std::vector<uint8_t>(16, 0), 48000, 2).error().full(),
            "Audio codec not supported (no AAC config in init segment)");
  rep.codecs = "ec-3";
  auto e = audio_decoder_params(rep, {}, 48000, 2);
  EXPECT_EQ(e->codec, decoders::AudioCodec::Eac3);
  EXPECT_EQ(e->source_channels, 2);  // no channel count in the manifest
  rep.codecs = "ac-3";
  rep.channels = 6;
  EXPECT_EQ(audio_decoder_params(rep, {}, 48000, 2)->codec, decoders::AudioCodec::Ac3);
  // The match is on the whole string: "ac-3.1" is refused although it begins with a supported
  // name.
  for (const char* bad : {"ac-3.1", "opus"}) {
    rep.codecs = bad;
    EXPECT_EQ(audio_decoder_params(rep, {}, 48000, 2).error().full(), std::string("Unsupported audio codec: ") + bad);
  }
  EXPECT_EQ(aac_sampling_rate(4), 44100u);
  EXPECT_EQ(aac_sampling_rate(12), 7350u);
  // Index 15 is the escape for an explicitly written rate, not a table entry, and falls back to
  // 44100.
  EXPECT_EQ(aac_sampling_rate(15), 44100u);
}

TEST(AudioPipeline, RunsLadderAudioOverLocalService) {
  const auto m = media();
  auto svc = localsvc::LocalService::start({.media_dir = m.string()});
  ASSERT_TRUE(svc.ok()) << svc.error().full();
  rt::Runtime runtime(2, 2);
  // Declared after the runtime whose executor it uses, so it is also destroyed before it.
  net::NetScope net(runtime.executor());
  auto client = net::HttpClient::create(net.context(), {.ca_file = localsvc::LocalService::ca_file()});
  const std::string base = svc->url("127.0.0.1", "/media/ladder/");
  struct Case {
    const char* name;
    const char* codecs;
    std::optional<uint32_t> channels;
    size_t start;
  } cases[] = {{"a_aac.mp4", "mp4a.40.2", 2, 0}, {"a_eac3.mp4", "ec-3", 6, 10}, {"a_aac.mp4", "mp4a.40.2", 2, 20}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto rep = rep_of(base, c.name, read(m / "ladder" / c.name), c.codecs, c.channels);
    ASSERT_EQ(rep.segments.size(), 20u);
    auto [tx, rx] = rt::channel<decoders::DecodedAudioFrame>(256);
    auto stats = std::make_shared<player::StatsState>();
    AudioPlayInputs in;
    in.runtime = &runtime;
    // Copied, not moved: the expected length is worked out from rep after the run.
    in.representation = rep;
    in.start_index = c.start;
    in.capacity = 3;
    in.stop = std::make_shared<player::StopSignal>();
    in.audio_ready = std::make_shared<rt::Notify>();
    // The sender goes into the task's inputs, so the test keeps no live one; the receive loop
    // below ends only once the sending side is gone.
    in.frames.emplace(std::move(tx));
    in.decoder = std::make_unique<decoders::FfmpegAudioDecoder>();
    in.client = client;
    in.stats = stats;
    auto task = runtime.spawn(audio_play(std::move(in)));
    size_t floats = 0;
    Status status = ok_status();
    // The lambda captures nothing because a coroutine's captures live in the closure, not in its
    // frame. Handles are passed by value, and the pointers refer to locals that outlive block_on.
    auto body = [](rt::JoinHandle<Status> task, rt::Receiver<decoders::DecodedAudioFrame> rx, size_t* floats,
                   Status* status) -> rt::Task<void> {
      while (auto f = co_await rx.recv()) *floats += f->samples.size();
      // Joined only after draining, since a task blocked on a full channel would never finish. The
      // result has two layers, a failed join and the task's own Status, folded into one here.
      auto joined = co_await task.join();
      *status = joined.ok() ? std::move(joined).value() : Status(Err(Error(joined.error().message)));
    };
    runtime.block_on(body(std::move(task), std::move(rx), &floats, &status));
    ASSERT_TRUE(status.ok()) << status.error().full();
    // Media length of the segments fetched, from their own sample durations.
    const auto file = read(m / "ladder" / c.name);
    double seconds = 0;
    for (size_t i = c.start; i < rep.segments.size(); ++i) {
      const auto& seg = rep.segments[i];
      // The timescale is in the moov, so each segment is parsed with the init bytes in front. The
      // +1 turns inclusive range ends into iterator ends.
      std::vector<uint8_t> init(file.begin(), file.begin() + static_cast<long>(rep.initialization.range_end + 1));
      init.insert(init.end(), file.begin() + static_cast<long>(seg.range_start),
                  file.begin() + static_cast<long>(seg.range_end + 1));
      auto tracks = parsers::mp4::read_fragments(init);
      ASSERT_TRUE(tracks.ok());
      for (const auto& smp : tracks->front().samples) seconds += smp.duration / double(tracks->front().timescale);
    }
    // Samples are interleaved stereo, even for the six-channel source, so half the floats are
    // sample frames. The tolerance is 4608 of them, 96 ms at 48 kHz; from index 20 the expected
    // length is zero.
    EXPECT_NEAR(static_cast<double>(floats) / 2, seconds * 48000, 3 * 1536);
    if (c.start < 20) {
      EXPECT_EQ(stats->debug.audio.segments_downloaded.load(), 20 - c.start);
      EXPECT_EQ(stats->audio_buffered_to_ms.load(), 40'000);  // the gauge's last segment end
    }
  }
}

TEST(AudioPipeline, InitFailureNamesTheStep) {
  const auto m = media();
  auto svc = localsvc::LocalService::start({.media_dir = m.string()});
  ASSERT_TRUE(svc.ok());
  // Set before the run starts. It hits only the pipeline's request, as rep_of works on the copy
  // read from disk.
  ASSERT_TRUE(svc->set_fault("/media/ladder/a_aac.mp4", {.status = 404}).ok());
  rt::Runtime runtime(2, 2);
  net::NetScope net(runtime.executor());
  auto client = net::HttpClient::create(net.context(), {.ca_file = localsvc::LocalService::ca_file()});
  auto rep = rep_of(svc->url("127.0.0.1", "/media/ladder/"), "a_aac.mp4", read(m / "ladder" / "a_aac.mp4"),
                    "mp4a.40.2", 2);
  auto [tx, rx] = rt::channel<decoders::DecodedAudioFrame>(4);
  AudioPlayInputs in;
  in.runtime = &runtime;
  in.representation = rep;
  in.stop = std::make_shared<player::StopSignal>();
  in.frames.emplace(std::move(tx));
  in.decoder = std::make_unique<decoders::FfmpegAudioDecoder>();
  in.client = client;
  auto st = runtime.block_on(audio_play(std::move(in)));
  ASSERT_FALSE(st.ok());
  // Searching backwards from position 0 can match only there, so this is a prefix test. The error
  // classifier in net_io_test.cpp has a row with the same prefix.
  EXPECT_EQ(st.error().full().rfind("audio init download: ", 0), 0u) << st.error().full();
  EXPECT_NE(st.error().full().find("http 404"), std::string::npos);
}

}  // namespace
}  // namespace player::pipeline

// The video pipeline over the local service with the generated ladder and
// the software HEVC decoder: a whole run, a primed prefetch prepared ahead
// and taken over, and the headless VA-API failure.
#include "net/net_context.h"
#include "player/pipeline/video_pipeline.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

#include <gtest/gtest.h>

#include "decoders/ffmpeg_hw.h"
#include "local_service.h"
#include "rt/sleep.h"
#include "rt/timeout.h"
#include "support/demux.h"
#include "support/software_hevc_decoder.h"

namespace player::pipeline {
namespace {

namespace fs = std::filesystem;
using decoders::DecodedVideoFrame;
using tracks::video::VideoRepresenation;

// Generated (or checked) once per process: each check starts a Python.
fs::path media() {
  static const fs::path m = [] {
    fs::path dir = QM_TEST_MEDIA_DIR;
    std::string cmd = std::string(QM_SOURCE_DIR) + "/scripts/gen-media '" + dir.string() + "' --ladder >/dev/null";
    EXPECT_EQ(std::system(cmd.c_str()), 0);
    return dir;
  }();
  return m;
}

struct Fixture : ::testing::Test {
  fs::path m = media();
  Result<localsvc::LocalService> svc = localsvc::LocalService::start({.media_dir = m.string()});
  rt::Runtime runtime{2, 2};
  net::NetScope net{runtime.executor()};
  std::shared_ptr<net::HttpClient> client =
      net::HttpClient::create(net.context(), {.ca_file = localsvc::LocalService::ca_file()});
  std::shared_ptr<player::StatsState> stats = std::make_shared<player::StatsState>();
  std::shared_ptr<player::StopSignal> stop = std::make_shared<player::StopSignal>();

  // As the track model builds it: init up to moov, one segment per moof, 2 s each.
  VideoRepresenation rep_of(const std::string& name, testing::SegmentedFile* file_out = nullptr) {
    auto file = testing::segment_file((m / "ladder" / name).string());
    EXPECT_TRUE(file.ok());
    VideoRepresenation r;
    r.codecs = "hvc1.1.6.L60.90";
    r.width = 320;
    r.height = 180;
    const std::string base = svc->url("127.0.0.1", "/media/ladder/");
    // Media segments start at each moof (a sidx may sit between moov and the first).
    std::ifstream f(m / "ladder" / name, std::ios::binary);
    const std::vector<uint8_t> bytes{std::istreambuf_iterator<char>(f), {}};
    auto be32 = [&](size_t at) {
      return (uint32_t{bytes[at]} << 24) | (uint32_t{bytes[at + 1]} << 16) | (uint32_t{bytes[at + 2]} << 8) |
             bytes[at + 3];
    };
    std::vector<size_t> moofs;
    size_t pos = 0;
    while (pos + 8 <= bytes.size()) {
      const uint32_t size = be32(pos);
      if (size < 8 || size > bytes.size() - pos) break;
      if (std::equal(bytes.begin() + static_cast<long>(pos) + 4, bytes.begin() + static_cast<long>(pos) + 8, "moof"))
        moofs.push_back(pos);
      pos += size;
    }
    r.initialization = tracks::Segment::make(base, name, 0, file->init.size() - 1);
    std::vector<tracks::Segment> segs;
    for (size_t i = 0; i < moofs.size(); ++i) {
      auto s = tracks::Segment::make(base, name, moofs[i], (i + 1 < moofs.size() ? moofs[i + 1] : pos) - 1);
      s.start = std::chrono::seconds(2 * i);
      s.end = std::chrono::seconds(2 * i + 2);
      segs.push_back(s);
    }
    r.segments = tracks::SegmentList(std::move(segs));
    if (file_out) *file_out = std::move(*file);
    return r;
  }

  VideoPrefetchInputs inputs(const VideoRepresenation& rep, size_t start, size_t capacity, size_t prime) {
    VideoPrefetchInputs in;
    in.runtime = &runtime;
    in.representation = &rep;
    in.start_index = start;
    in.capacity = capacity;
    in.prime_target = prime;
    in.stop = stop;
    in.client = client;
    in.stats = stats;
    return in;
  }

  struct Out {
    Status status = ok_status();
    std::vector<int64_t> pts;
    bool ready = false;
  };

  // Reads every frame, then joins the run.
  Out drain(rt::JoinHandle<Status> task, rt::Receiver<DecodedVideoFrame> rx, std::shared_ptr<rt::Notify> ready) {
    Out out;
    auto body = [](rt::JoinHandle<Status> task, rt::Receiver<DecodedVideoFrame> rx, std::shared_ptr<rt::Notify> ready,
                   Out* out) -> rt::Task<void> {
      while (auto f = co_await rx.recv()) out->pts.push_back(f->pts_us);
      auto joined = co_await task.join();
      out->status = joined.ok() ? std::move(joined).value() : Status(Err(Error(joined.error().message)));
      auto w = ready->notified();
      out->ready = co_await rt::timeout(std::chrono::milliseconds(10), std::move(w));
    };
    runtime.block_on(body(std::move(task), std::move(rx), std::move(ready), &out));
    return out;
  }

  // Every packet of segments [from, end) once, in presentation order: the
  // media times sit a constant composition shift from the demuxer's.
  static void expect_same_frames(const std::vector<int64_t>& got, const std::vector<int64_t>& want) {
    ASSERT_EQ(got.size(), want.size());
    ASSERT_FALSE(got.empty());
    const int64_t shift = got[0] - want[0];
    EXPECT_GE(shift, 0);
    EXPECT_LT(shift, 100'000);
    for (size_t i = 0; i < got.size(); ++i) ASSERT_EQ(got[i] - want[i], shift) << i;
  }

  // Presentation times of the packets in segments [from, end), sorted.
  static std::vector<int64_t> expected_pts(const testing::SegmentedFile& file, const VideoRepresenation& rep,
                                            size_t from) {
    const uint64_t start = rep.segments[from].range_start;
    std::vector<int64_t> pts;
    for (const auto& p : file.demuxed.packets)
      if (p.pos >= static_cast<int64_t>(start)) pts.push_back(p.pts_us);
    std::sort(pts.begin(), pts.end());
    return pts;
  }
};

TEST_F(Fixture, PlaysLadderVideoInPresentationOrder) {
  ASSERT_TRUE(svc.ok());
  for (size_t start : {size_t{0}, size_t{15}}) {
    SCOPED_TRACE(start);
    testing::SegmentedFile file;
    auto rep = rep_of("v8_180.mp4", &file);
    ASSERT_EQ(rep.segments.size(), 20u);
    stats = std::make_shared<player::StatsState>();
    auto [tx, rx] = rt::channel<DecodedVideoFrame>(8);
    VideoPlayInputs in;
    in.prefetch = inputs(rep, start, 3, 1);  // video_play feeds playback whatever the target
    in.frames.emplace(std::move(tx));
    in.video_ready = std::make_shared<rt::Notify>();
    in.decoder = std::make_unique<testing::SoftwareHevcDecoder>();
    in.max_width = 1920;
    in.max_height = 1080;
    auto ready = in.video_ready;
    auto out = drain(runtime.spawn(video_play(std::move(in))), std::move(rx), ready);
    ASSERT_TRUE(out.status.ok()) << out.status.error().full();
    EXPECT_EQ(stats->video_segments_consumed.load(), 20 - start) << stats->debug.video.segments_downloaded.load();
    expect_same_frames(out.pts, expected_pts(file, rep, start));
    EXPECT_TRUE(out.ready);
    EXPECT_EQ(stats->debug.video.segments_downloaded.load(), 20 - start);
    EXPECT_GE(stats->video_buffered_to_ms.load(), 40'000);  // gauge active from the start
  }
}

TEST_F(Fixture, PrimedPrefetchPreparesAheadAndTakesTheGaugeOver) {
  ASSERT_TRUE(svc.ok());
  testing::SegmentedFile file;
  auto rep = rep_of("v8_180.mp4", &file);
  auto pre = runtime.block_on(video_prefetch(inputs(rep, 0, 4, 3)));
  ASSERT_TRUE(pre.ok()) << pre.error().full();
  EXPECT_EQ(pre->width, 320u);
  EXPECT_EQ(pre->colour, (decoders::ColourDesc{}));
  EXPECT_FALSE(pre->hvcc_record.empty());
  // Nobody reads: the download stops with the channel full at 4 segments.
  auto wait_full = [](player::StatsState* s) -> rt::Task<void> {
    while (s->debug.video.segments_downloaded.load() < 4) co_await rt::sleep(std::chrono::milliseconds(10));
  };
  runtime.block_on(wait_full(stats.get()));
  // Primed at the third segment; this later waiter still gets it.
  auto primed = [](std::shared_ptr<rt::Notify> n) -> rt::Task<bool> {
    auto w = n->notified();
    co_return co_await rt::timeout(std::chrono::seconds(5), std::move(w));
  };
  EXPECT_TRUE(runtime.block_on(primed(pre->primed)));
  EXPECT_EQ(pre->high_water->load(), 8'000);
  EXPECT_EQ(stats->video_buffered_to_ms.load(), 0);  // not taken over yet

  pre->start_first_prepare();
  ASSERT_TRUE(pre->first_prepared);
  pre->start_first_prepare();  // once only: no second segment taken
  // One slot freed, so exactly one more segment comes in.
  auto settle = []() -> rt::Task<void> { co_await rt::sleep(std::chrono::milliseconds(400)); };
  runtime.block_on(settle());
  EXPECT_EQ(stats->debug.video.segments_downloaded.load(), 5u);
  stats->video_buffered_to_ms = 30'000;  // the old representation's, lowered by the store
  pre->take_over_buffer_gauge(*stats);
  EXPECT_EQ(stats->video_buffered_to_ms.load(), 10'000);  // the fifth segment's end

  auto [tx, rx] = rt::channel<DecodedVideoFrame>(8);
  RunDecodeInputs run;
  run.source = FreshDecoder{std::make_unique<testing::SoftwareHevcDecoder>()};
  run.prefetch = std::move(*pre);
  run.frames.emplace(std::move(tx));
  run.video_ready = std::make_shared<rt::Notify>();
  run.stats = stats;
  run.stop = stop;
  auto ready = run.video_ready;
  auto out = drain(runtime.spawn(run_decode(std::move(run))), std::move(rx), ready);
  ASSERT_TRUE(out.status.ok()) << out.status.error().full();
  // The prepared first segment is decoded first, nothing lost or repeated.
  expect_same_frames(out.pts, expected_pts(file, rep, 0));
  EXPECT_GE(stats->video_buffered_to_ms.load(), 40'000);
}

TEST_F(Fixture, FailuresNameTheirStep) {
  ASSERT_TRUE(svc.ok());
  // An init segment without hvcC: nothing downloaded.
  auto audio = rep_of("a_aac.mp4");
  auto no_hvcc = runtime.block_on(video_prefetch(inputs(audio, 0, 2, SIZE_MAX)));
  ASSERT_FALSE(no_hvcc.ok());
  EXPECT_EQ(no_hvcc.error().full(), "no hvcC in init segment");
  EXPECT_EQ(stats->debug.video.segments_downloaded.load(), 0u);

  // No VA-API device here: the production decoder is refused at configure
  // and the download stops once the prefetch is dropped.
  auto rep = rep_of("v8_180.mp4");
  auto [tx, rx] = rt::channel<DecodedVideoFrame>(8);
  VideoPlayInputs in;
  in.prefetch = inputs(rep, 0, 2, SIZE_MAX);
  in.frames.emplace(std::move(tx));
  in.video_ready = std::make_shared<rt::Notify>();
  in.decoder = std::make_unique<decoders::FfmpegHwDecoder>();
  auto st = runtime.block_on(video_play(std::move(in)));
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().full().rfind("decoder configure (VAAPI (FFmpeg)): av_hwdevice_ctx_create failed: ", 0), 0u)
      << st.error().full();
  auto settle = []() -> rt::Task<void> { co_await rt::sleep(std::chrono::milliseconds(500)); };
  runtime.block_on(settle());
  EXPECT_LE(stats->debug.video.segments_downloaded.load(), 3u);

  ASSERT_TRUE(svc->set_fault("/media/ladder/v8_180.mp4", {.status = 404}).ok());
  auto init_fail = runtime.block_on(video_prefetch(inputs(rep, 0, 2, SIZE_MAX)));
  ASSERT_FALSE(init_fail.ok());
  EXPECT_EQ(init_fail.error().full().rfind("init download: ", 0), 0u) << init_fail.error().full();
}

}  // namespace
}  // namespace player::pipeline

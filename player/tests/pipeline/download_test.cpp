// The segment download task against the local service over TLS: retry
// delays read from the service's request log, refusals, stops while a
// request hangs, a receiver that goes away, and the soft end.
#include "net/net_context.h"
#include "player/pipeline/download.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

#include <thread>

#include <gtest/gtest.h>

#include "support/log_capture.h"
#include "rt/runtime.h"
#include "rt/sleep.h"
#include "local_service.h"

namespace player::net_io {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class Download : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    media_ = fs::path(QM_TEST_MEDIA_DIR);
    std::string cmd = std::string(QM_SOURCE_DIR) + "/scripts/gen-media '" + media_.string() + "' >/dev/null";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
  }
  void SetUp() override {
    auto svc = localsvc::LocalService::start({.media_dir = media_.string()});
    ASSERT_TRUE(svc.ok()) << svc.error().full();
    svc_.emplace(std::move(*svc));
    client_ = net::HttpClient::create(net_.context(), {.ca_file = localsvc::LocalService::ca_file()});
    net::RetryPolicy once;
    once.max_retries = 1;  // the task's own retries are under test
    client_->set_retry_policy(once);
  }

  tracks::SegmentList segments(size_t n) {
    std::vector<tracks::Segment> v;
    for (size_t i = 0; i < n; ++i) {
      auto s = tracks::Segment::make(svc_->url("127.0.0.1", "/media/title/"), "a_en_aac.mp4", i * 1000,
                                     i * 1000 + 999);
      s.start = std::chrono::seconds(2 * i);
      s.end = std::chrono::seconds(2 * i + 2);
      v.push_back(s);
    }
    return tracks::SegmentList(std::move(v));
  }

  struct Outcome {
    Status status = ok_status();
    std::vector<size_t> indices;
    std::vector<net::Bytes> bodies;
    std::chrono::steady_clock::duration took{};
  };

  // Runs the task; the receiver reads everything unless `keep_receiver` is
  // false (then it is dropped at once).
  Outcome run(DownloadInputs in, size_t capacity, bool keep_receiver = true,
              std::optional<std::chrono::milliseconds> stop_after = std::nullopt) {
    auto [tx, rx] = rt::channel<DataSegment>(capacity);
    in.sender.emplace(std::move(tx));
    in.client = client_;
    if (!in.stop) in.stop = std::make_shared<player::StopSignal>();
    auto stop = in.stop;
    Outcome out;
    std::optional<rt::Receiver<DataSegment>> receiver;
    if (keep_receiver) receiver.emplace(std::move(rx));
    else { auto drop = std::move(rx); }
    const auto start = std::chrono::steady_clock::now();
    auto task = rt_.spawn(download_task(std::move(in)));
    if (stop_after) {
      auto stopper = [](std::shared_ptr<player::StopSignal> s, std::chrono::milliseconds d) -> rt::Task<void> {
        co_await rt::sleep(d);
        s->signal();
      };
      rt_.spawn(stopper(stop, *stop_after));
    }
    auto body = [](rt::JoinHandle<Status> task, std::optional<rt::Receiver<DataSegment>>* rx,
                   Outcome* out) -> rt::Task<void> {
      if (*rx)
        while (auto seg = co_await (*rx)->recv()) {
          out->indices.push_back(seg->index);
          out->bodies.push_back(seg->data);
        }
      auto joined = co_await task.join();
      out->status = joined.ok() ? std::move(joined).value() : Status(Err(Error(joined.error().message)));
    };
    rt_.block_on(body(std::move(task), &receiver, &out));
    out.took = std::chrono::steady_clock::now() - start;
    return out;
  }

  std::vector<int64_t> gaps_ms() {
    auto log = svc_->requests();
    EXPECT_TRUE(log.ok());
    std::vector<int64_t> out;
    for (size_t i = 1; log.ok() && i < log->size(); ++i) out.push_back((*log)[i].time_ms - (*log)[i - 1].time_ms);
    return out;
  }

  static fs::path media_;
  rt::Runtime rt_{2, 2};
  net::NetScope net_{rt_.executor()};
  std::optional<localsvc::LocalService> svc_;
  std::shared_ptr<net::HttpClient> client_;
};
fs::path Download::media_;

TEST_F(Download, TransientFailuresRetryWithGrowingDelays) {
  ASSERT_TRUE(svc_->set_fault("/media/title/a_en_aac.mp4", {.status = 503, .times = 2}).ok());
  auto stats = std::make_shared<player::StatsState>();
  DownloadInputs in;
  in.segments = segments(2);
  in.stats = stats;
  std::vector<int64_t> gauge;
  in.buffer_gauge = [&gauge](int64_t ms) { gauge.push_back(ms); };
  auto out = run(std::move(in), 4);
  ASSERT_TRUE(out.status.ok()) << out.status.error().full();
  EXPECT_EQ(out.indices, (std::vector<size_t>{0, 1}));
  auto gaps = gaps_ms();
  ASSERT_GE(gaps.size(), 2u);
  // A loaded machine only lengthens the gaps: the lower bounds hold the rule.
  EXPECT_GE(gaps[0], 450);
  EXPECT_LE(gaps[0], 2500);
  EXPECT_GE(gaps[1], 950);
  EXPECT_LE(gaps[1], 3000);
  EXPECT_GT(gaps[1], gaps[0] + 300);
  EXPECT_EQ(gauge, (std::vector<int64_t>{2000, 4000}));
  EXPECT_EQ(stats->debug.video.retries.load(), 2u);
  EXPECT_EQ(stats->debug.video.segments_downloaded.load(), 2u);
  EXPECT_EQ(stats->bytes_total.load(), 2000u);
  EXPECT_EQ(stats->bandwidth_bps.load(), 0u) << "1000-byte ranges are too small to time";
  auto ring = stats->debug.recent(10);
  ASSERT_EQ(ring.size(), 2u);
  EXPECT_EQ(ring[0].text.rfind("Video segment 0 failed, retry in 500ms: segment download: ", 0), 0u) << ring[0].text;
}

TEST_F(Download, ThirdRefusalGivesUp) {
  ASSERT_TRUE(svc_->set_fault("/media/title/a_en_aac.mp4", {.status = 404}).ok());
  DownloadInputs in;
  in.segments = segments(2);
  auto out = run(std::move(in), 4);
  ASSERT_FALSE(out.status.ok());
  EXPECT_EQ(out.status.error().full().rfind("segment download gave up after 30s: segment download: ", 0), 0u)
      << out.status.error().full();
  auto gaps = gaps_ms();
  ASSERT_EQ(gaps.size(), 2u);
  EXPECT_GE(gaps[0], 1950);
  EXPECT_LE(gaps[0], 4000);
  EXPECT_GE(gaps[1], 3950);
  EXPECT_LE(gaps[1], 6500);
}

TEST_F(Download, StopDuringHangEndsAtOnce) {
  ASSERT_TRUE(svc_->set_fault("/media/title/a_en_aac.mp4", {.hang = true}).ok());
  DownloadInputs in;
  in.segments = segments(2);
  auto out = run(std::move(in), 4, true, 300ms);
  EXPECT_TRUE(out.status.ok());
  EXPECT_TRUE(out.indices.empty());
  // A hang would last the 30 s budget; a slow machine adds seconds at most.
  EXPECT_LT(out.took, 300ms + 5s);
}

// With a cache, bodies already fetched are handed over again without a
// request; another range of the same file is fetched and is that range.
TEST_F(Download, HeldBodiesAreNotFetchedAgainAndOtherRangesAre) {
  auto cache = std::make_shared<SegmentCache>(1 << 20);
  auto stats = std::make_shared<player::StatsState>();
  DownloadInputs first;
  first.segments = segments(3);
  first.cache = cache;
  auto fetched = run(std::move(first), 4);
  ASSERT_TRUE(fetched.status.ok()) << fetched.status.error().full();
  EXPECT_EQ(cache->entries(), 3u);

  ASSERT_TRUE(svc_->clear_requests().ok());
  DownloadInputs again;
  again.segments = segments(3);
  again.start_index = 1;
  again.cache = cache;
  again.stats = stats;
  auto held = run(std::move(again), 4);
  ASSERT_TRUE(held.status.ok());
  EXPECT_EQ(held.indices, (std::vector<size_t>{1, 2}));
  EXPECT_TRUE(svc_->requests()->empty());
  EXPECT_EQ(held.bodies[0], fetched.bodies[1]);  // the same buffer, not a copy
  EXPECT_EQ(stats->bytes_total.load(), 0u);
  EXPECT_EQ(stats->bandwidth_bps.load(), 0u);
  EXPECT_EQ(stats->debug.audio.segments_downloaded.load() + stats->debug.video.segments_downloaded.load(), 2u);

  std::vector<tracks::Segment> shifted;
  for (size_t i = 0; i < 2; ++i)
    shifted.push_back(tracks::Segment::make(svc_->url("127.0.0.1", "/media/title/"), "a_en_aac.mp4", i * 1000 + 500,
                                            i * 1000 + 1499));
  DownloadInputs other;
  other.segments = tracks::SegmentList(std::move(shifted));
  other.cache = cache;
  auto moved = run(std::move(other), 4);
  ASSERT_TRUE(moved.status.ok());
  EXPECT_EQ(svc_->requests()->size(), 2u);
  std::ifstream file(media_ / "title" / "a_en_aac.mp4", std::ios::binary);
  std::vector<uint8_t> whole((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  ASSERT_GE(whole.size(), 2500u);
  ASSERT_EQ(moved.bodies.size(), 2u);
  for (size_t i = 0; i < 2; ++i)
    EXPECT_EQ(*moved.bodies[i], std::vector<uint8_t>(whole.begin() + static_cast<long>(i * 1000 + 500),
                                                     whole.begin() + static_cast<long>(i * 1000 + 1500)));
}

TEST_F(Download, ReceiverGoneAndSoftEnd) {
  {
    DownloadInputs in;
    in.segments = segments(3);
    auto out = run(std::move(in), 1, false);
    EXPECT_TRUE(out.status.ok());
  }
  testing::LogCapture logs;
  DownloadInputs in;
  in.segments = segments(3);
  in.start_index = 1;
  in.download_stop_index = std::make_shared<std::atomic<size_t>>(2);
  auto out = run(std::move(in), 4);
  ASSERT_TRUE(out.status.ok());
  EXPECT_EQ(out.indices, (std::vector<size_t>{1}));
  EXPECT_TRUE(logs.has(log::Level::Debug, "player::player::net_io",
                       "[dl] soft end at segment 2 reached (limit=2); pipeline draining for swap"));
  // An inverted or oversized range fails at once, without a request.
  ASSERT_TRUE(svc_->clear_requests().ok());
  std::vector<tracks::Segment> bad = {
      tracks::Segment::make(svc_->url("127.0.0.1", "/media/title/"), "a_en_aac.mp4", 500, 100),
      tracks::Segment::make(svc_->url("127.0.0.1", "/media/title/"), "a_en_aac.mp4", 0, kMaxSegmentBytes)};
  for (const auto& seg : bad) {
    DownloadInputs one;
    one.segments = tracks::SegmentList(std::vector<tracks::Segment>{seg});
    auto failed = run(std::move(one), 1);
    ASSERT_FALSE(failed.status.ok());
    EXPECT_NE(failed.status.error().full().find("unusable"), std::string::npos);
  }
  EXPECT_TRUE(svc_->requests()->empty());
  DownloadInputs at_end;
  at_end.segments = segments(3);
  at_end.start_index = 3;
  EXPECT_TRUE(run(std::move(at_end), 1).indices.empty());
}

// Over a link with a second's delay each way, a video body is timed from its
// first byte: the estimate is the link's rate, not the round trip's. Audio,
// on the same link, is not counted.
TEST_F(Download, BandwidthIsTimedFromTheFirstByteOfVideoOnly) {
  ASSERT_TRUE(svc_->set_link({.address = "127.0.0.1", .down_bps = 500'000, .delay_ms = 1000}).ok());
  std::vector<tracks::Segment> v;
  for (uint64_t i = 0; i < 2; ++i) {
    auto s = tracks::Segment::make(svc_->url("127.0.0.1", "/media/title/"), "v264_360.mp4", i * 200'000,
                                   i * 200'000 + 199'999);
    s.end = std::chrono::seconds(2 * i + 2);
    v.push_back(s);
  }
  for (auto track : {player::debug::Track::Audio, player::debug::Track::Video}) {
    SCOPED_TRACE(player::debug::to_string(track));
    auto stats = std::make_shared<player::StatsState>();
    DownloadInputs in;
    in.segments = tracks::SegmentList(v);
    in.stats = stats;
    in.track = track;
    auto out = run(std::move(in), 4);
    ASSERT_TRUE(out.status.ok()) << out.status.error().full();
    if (track == player::debug::Track::Audio) {
      EXPECT_EQ(stats->bandwidth_bps.load(), 0u);
      continue;
    }
    // 200 kB at 500 kB/s after 2 s of round trip: 0.7 Mbit/s from the
    // request's start, 4 Mbit/s from the first byte.
    EXPECT_GT(stats->bandwidth_bps.load(), 2'000'000u);
    EXPECT_LE(stats->bandwidth_bps.load(), 4'400'000u);
  }
}

// The link stopping for a while in the middle of a video body is no slow
// link: the pause is left out of the body's time.
TEST_F(Download, APauseOfTheLinkMidBodyIsNotTakenForASlowLink) {
  ASSERT_TRUE(svc_->set_link({.address = "127.0.0.1", .down_bps = 500'000}).ok());
  auto s = tracks::Segment::make(svc_->url("127.0.0.1", "/media/title/"), "v264_360.mp4", 0, 399'999);
  s.end = std::chrono::seconds(2);
  auto stats = std::make_shared<player::StatsState>();
  DownloadInputs in;
  in.segments = tracks::SegmentList(std::vector<tracks::Segment>{s});
  in.stats = stats;
  in.track = player::debug::Track::Video;
  // 0.8 s of body at 500 kB/s, with 2 s of nothing after its first 0.3 s.
  std::thread outage([&] {
    std::this_thread::sleep_for(300ms);
    EXPECT_TRUE(svc_->set_link({.address = "127.0.0.1", .down_bps = 0}).ok());
    std::this_thread::sleep_for(2000ms);
    EXPECT_TRUE(svc_->set_link({.address = "127.0.0.1", .down_bps = 500'000}).ok());
  });
  auto out = run(std::move(in), 4);
  outage.join();
  ASSERT_TRUE(out.status.ok()) << out.status.error().full();
  // 4 Mbit/s while the link moves; 1.1 Mbit/s with the pause counted.
  EXPECT_GT(stats->bandwidth_bps.load(), 2'500'000u);
  EXPECT_LE(stats->bandwidth_bps.load(), 4'400'000u);
}

// A segment whose answer broke off is completed by the task's next attempt
// with a request for the rest alone; the body handed over is the file's
// range, and the rate measured is the rest's, not the whole body over the
// rest's time.
TEST_F(Download, AnAttemptThatBrokeOffIsCompletedWithTheRestAndMeasuredByIt) {
  ASSERT_TRUE(svc_->set_link({.address = "127.0.0.1", .down_bps = 500'000}).ok());
  ASSERT_TRUE(svc_->set_fault("/media/title/v264_360.mp4", {.close_after_bytes = 300'000, .times = 1}).ok());
  auto s = tracks::Segment::make(svc_->url("127.0.0.1", "/media/title/"), "v264_360.mp4", 1000, 400'999);
  s.end = std::chrono::seconds(2);
  auto stats = std::make_shared<player::StatsState>();
  DownloadInputs in;
  in.segments = tracks::SegmentList(std::vector<tracks::Segment>{s});
  in.stats = stats;
  in.track = player::debug::Track::Video;
  auto out = run(std::move(in), 4);
  ASSERT_TRUE(out.status.ok()) << out.status.error().full();
  ASSERT_EQ(out.bodies.size(), 1u);
  std::ifstream f(media_ / "title" / "v264_360.mp4", std::ios::binary);
  const std::string file((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  ASSERT_GT(file.size(), 401'000u);
  EXPECT_TRUE(std::string(out.bodies[0]->begin(), out.bodies[0]->end()) == file.substr(1000, 400'000))
      << "other bytes";
  auto log = svc_->requests();
  ASSERT_TRUE(log.ok());
  std::vector<std::string> ranges;
  for (const auto& r : *log) ranges.push_back(r.header("Range").value_or(""));
  EXPECT_EQ(ranges, (std::vector<std::string>{"bytes=1000-400999", "bytes=301000-400999"}));
  EXPECT_EQ(stats->debug.video.retries.load(), 1u);
  // 100 kB at 500 kB/s: 4 Mbit/s; the whole body over that time would be 16.
  EXPECT_GT(stats->bandwidth_bps.load(), 2'500'000u);
  EXPECT_LE(stats->bandwidth_bps.load(), 4'400'000u);
  ASSERT_TRUE(svc_->clear_faults().ok());
  ASSERT_TRUE(svc_->clear_links().ok());
}

// A stop index lowered onto the request in flight ends that request, and the
// task, at once; a segment behind the position is not fetched at all.
TEST_F(Download, ACutEndsTheRequestInFlightAndLateSegmentsAreSkipped) {
  // Segment 1 comes from a file whose answers never come.
  ASSERT_TRUE(svc_->set_fault("/media/title/a_cs_aac.mp4", {.hang = true}).ok());
  auto list = segments(3);
  std::vector<tracks::Segment> v(list.begin(), list.end());
  v[1] = tracks::Segment::make(svc_->url("127.0.0.1", "/media/title/"), "a_cs_aac.mp4", 1000, 1999);
  auto stats = std::make_shared<player::StatsState>();
  DownloadInputs in;
  in.segments = tracks::SegmentList(v);
  in.stats = stats;
  in.progress = std::make_shared<DownloadProgress>();
  in.download_stop_index = std::make_shared<std::atomic<size_t>>(SIZE_MAX);
  auto progress = in.progress;
  auto limit = in.download_stop_index;
  auto cutter = [](std::shared_ptr<DownloadProgress> p, std::shared_ptr<std::atomic<size_t>> limit) -> rt::Task<void> {
    while (p->in_flight.load() != 1) co_await rt::sleep(5ms);
    limit->store(1);
    p->cut.signal();
  };
  rt_.spawn(cutter(progress, limit));
  // Only against a hang: the cut, not this stop, must end the task.
  auto out = run(std::move(in), 4, true, 120s);
  ASSERT_TRUE(out.status.ok()) << out.status.error().full();
  EXPECT_EQ(out.indices, (std::vector<size_t>{0}));
  EXPECT_EQ(progress->fetched.load(), 1u);
  // Ended, not left to time out and fail.
  EXPECT_EQ(stats->debug.video.retries.load(), 0u) << "the request in flight was not ended";

  ASSERT_TRUE(svc_->clear_faults().ok());
  ASSERT_TRUE(svc_->clear_requests().ok());
  DownloadInputs skipping;
  skipping.segments = segments(3);
  skipping.behind = [](const tracks::Segment& s, uint64_t) { return s.start == std::chrono::seconds(2); };
  auto skipped = run(std::move(skipping), 4);
  ASSERT_TRUE(skipped.status.ok());
  EXPECT_EQ(skipped.indices, (std::vector<size_t>{0, 2}));
  auto log = svc_->requests();
  ASSERT_TRUE(log.ok());
  for (const auto& r : *log) EXPECT_NE(r.header("Range"), std::optional<std::string>("bytes=1000-1999"));
  EXPECT_EQ(log->size(), 2u);
}

}  // namespace
}  // namespace player::net_io

// Tables for the download task's helpers and the run's error class.
#include "player/pipeline/net_io.h"

#include <gtest/gtest.h>

#include "support/log_capture.h"

namespace player::net_io {
namespace {

using namespace std::chrono_literals;
using K = player::PlayerErrorKind::Kind;

// Builds back-to-back segments from their end times, which must ascend: each starts where the
// previous one ended, the first at 0. URL and byte range are fillers, as nothing is fetched.
tracks::SegmentList segments(std::initializer_list<int64_t> ends_ms) {
  std::vector<tracks::Segment> v;
  int64_t start = 0;
  for (auto e : ends_ms) {
    auto s = tracks::Segment::make("https://h/", "v.mp4", 0, 1);
    s.start = std::chrono::milliseconds(start);
    s.end = std::chrono::milliseconds(e);
    start = e;
    v.push_back(s);
  }
  return tracks::SegmentList(std::move(v));
}

// Segments are half-open: 2000 ms already belongs to index 1. Positions at or past the end clamp
// to the last segment, and an empty list gives 0, so a result of 0 doesn't prove a segment exists.
TEST(NetIo, FindSegmentIndex) {
  auto list = segments({2000, 4000, 6000});
  struct Case {
    std::chrono::nanoseconds pos;
    size_t want;
  } cases[] = {{0ns, 0}, {1999ms, 0}, {2000ms, 1}, {2000ms + 1ns, 1}, {5999ms, 2}, {6000ms, 2}, {60s, 2}};
  for (const auto& c : cases) EXPECT_EQ(find_segment_index(list, c.pos), c.want) << c.pos.count();
  EXPECT_EQ(find_segment_index(tracks::SegmentList{}, 5s), 0u);
}

TEST(NetIo, BandwidthEwma) {
  uint64_t avg = 0;
  // The first sample is taken whole: 1,000,000 bytes in 1 s is 8 Mbit/s. The next, 4 Mbit/s,
  // weighs one eighth: (7 * 8 + 4) / 8 = 7.5.
  update_bandwidth_ewma(avg, 1'000'000, 1s);
  EXPECT_EQ(avg, 8'000'000u);
  update_bandwidth_ewma(avg, 500'000, 1s);
  EXPECT_EQ(avg, 7'500'000u);
  // Zero bytes or zero time is no measurement and leaves the average alone.
  update_bandwidth_ewma(avg, 0, 1s);
  update_bandwidth_ewma(avg, 100, 0ns);
  EXPECT_EQ(avg, 7'500'000u);
  // Near the top of the range the mix must not wrap.
  uint64_t big = UINT64_MAX - 7;
  update_bandwidth_ewma(big, UINT64_MAX / 8, 1ns);  // sample saturates
  EXPECT_EQ(big, UINT64_MAX - 7);
}

// Only 4xx codes that a retry won't cure are returned; 408, 425 and 429 count as transient, like
// 5xx. The scan goes on past an "http " without a full number, so "http 3xx then http 410" yields
// 410.
TEST(NetIo, ClientErrorStatus) {
  struct Case {
    const char* text;
    std::optional<uint16_t> want;
  } cases[] = {
      {"segment download: http 404 Not Found", 404}, {"http 403", 403},
      {"http 408 timeout", std::nullopt},           {"http 425", std::nullopt},
      {"http 429 slow down", std::nullopt},         {"http 503", std::nullopt},
      {"http 3xx then http 410", 410},              {"connection reset", std::nullopt},
      {"http 40", std::nullopt},                    {"http 399", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(client_error_status(c.text), c.want) << c.text;
}

// The leading step decides before any status is looked for: a decoder error that merely mentions
// http 404 stays Decoder. Unlike client_error_status, a download's 503 is kept here.
TEST(NetIo, PipelineErrorKind) {
  struct Case {
    const char* text;
    player::PlayerErrorKind want;
  } cases[] = {
      {"segment download gave up after 30s: segment download: http 503", player::PlayerErrorKind::http(503)},
      {"segment download gave up after 30s: segment download: timed out", K::Network},
      {"init download: interceptor refused", K::Interceptor},
      {"audio init download: http 404", player::PlayerErrorKind::http(404)},
      {"decoder submit (VAAPI (FFmpeg)): send_packet: http 404 lookalike", K::Decoder},
      {"no hvcC in init segment", K::Decoder},
      {"prepare task: cancelled", K::Decoder},
  };
  for (const auto& c : cases) EXPECT_EQ(pipeline_error_kind(c.text), c.want) << c.text;
}

// A task's own error passes through unchanged, with the label only in the log; a panic gets the
// label in its text. The capture is created first so that it sees every line logged.
TEST(NetIo, TaskResults) {
  testing::LogCapture logs;
  EXPECT_TRUE(pipeline::flatten_task_result("video decode", Status(ok_status())).ok());
  auto failed = pipeline::flatten_task_result("video decode", Status(Err(Error("boom"))));
  EXPECT_EQ(failed.error().full(), "boom");
  rt::JoinError join;
  join.kind = rt::JoinError::Kind::Panicked;
  join.message = "bad_alloc";
  auto panicked = pipeline::flatten_task_result("audio download", Err(join));
  EXPECT_EQ(panicked.error().full(), "audio download panicked: bad_alloc");
  log_task_result("bitrate tick", Err(join));
  EXPECT_TRUE(logs.has(log::Level::Error, "player::player::pipeline", "video decode: boom"));
  EXPECT_TRUE(logs.has(log::Level::Error, "player::player::net_io", "bitrate tick: join error: bad_alloc"));
}

}  // namespace
}  // namespace player::net_io

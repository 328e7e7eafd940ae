// The bitrate switch's decisions as tables: where NEW starts, what OLD stops
// at the decision, which of NEW's segments come too late, and the bandwidth
// estimate's rule.
#include "player/switch_plan.h"

#include <gtest/gtest.h>

#include "player/bandwidth_estimate.h"
#include "player/start_rule.h"
#include "decoders/video_task.h"

namespace player::switch_plan {
namespace {

using namespace std::chrono_literals;

// n segments of 2 s each.
tracks::SegmentList two_second_segments(size_t n) {
  std::vector<tracks::Segment> out;
  for (size_t i = 0; i < n; ++i) {
    tracks::Segment s;
    s.start = std::chrono::seconds(2 * i);
    s.end = std::chrono::seconds(2 * (i + 1));
    out.push_back(s);
  }
  return tracks::SegmentList(std::move(out));
}

TEST(FirstNewSegment, StartsAfterWhatOldHasFetched) {
  const auto segs = two_second_segments(90);
  constexpr size_t kNone = SIZE_MAX;
  struct Case {
    const char* what;
    std::chrono::milliseconds pos;
    size_t fetched, in_flight;
    bool up;
    double measured;  // bytes/s
    size_t first;
    bool moved;
  };
  const Case cases[] = {
      // 720p -> 540p at 41.2 s with 26 s held (segments to 33 in): NEW
      // starts after them, not after the one playing.
      {"down, a full buffer", 41240ms, 34, kNone, false, 187'500, 34, false},
      // ... and OLD's request in flight for 34 is ended: NEW fetches it.
      {"down, OLD fetching", 41240ms, 34, 34, false, 187'500, 34, false},
      {"down, nothing held ahead", 41240ms, 20, kNone, false, 187'500, 21, false},
      {"down, late in the list", 170'500ms, 90, kNone, false, 187'500, 90, false},
      // Up at 20 Mbit/s: OLD finishes its request, NEW takes the next one,
      // which 5 Mbit/s segments reach in time.
      {"up, a full buffer", 61'000ms, 45, 45, true, 2'500'000, 46, false},
      // Up with the boundary 500 ms away and 1.25 MB to fetch at 1 MB/s:
      // one segment later, OLD fetches that one.
      {"up, boundary too close", 61'500ms, 31, kNone, true, 1'000'000, 32, true},
      {"up, boundary far enough", 60'100ms, 31, kNone, true, 1'000'000, 31, false},
      // A down-switch in the same place never moves.
      {"down, boundary close", 61'500ms, 31, kNone, false, 1'000'000, 31, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FirstSegmentInputs in;
    in.segments = &segs;
    in.position = c.pos;
    in.old_fetched = c.fetched;
    in.old_in_flight = c.in_flight;
    in.up = c.up;
    in.new_bandwidth = c.up ? 5'000'000 : 2'500'000;
    in.measured_bytes_per_s = c.measured;
    const FirstSegment got = first_new_segment(in);
    EXPECT_EQ(got.index, c.first);
    EXPECT_EQ(got.moved_later, c.moved);
  }
}

TEST(FirstNewSegment, TheUpSwitchCheckInFigures) {
  // 4 s segments at 8 Mbit/s (4 MB) over 4 MB/s, 1 s before a boundary:
  // 1.3 × (1 s + 0.238 s) ≈ 1610 ms needed, more than the 1000 ms there.
  std::vector<tracks::Segment> list;
  for (int i = 0; i < 5; ++i) {
    tracks::Segment s;
    s.start = std::chrono::seconds(4 * i);
    s.end = std::chrono::seconds(4 * (i + 1));
    list.push_back(s);
  }
  const tracks::SegmentList segs(std::move(list));
  FirstSegmentInputs in{&segs, 7s, 0, SIZE_MAX, true, 8'000'000, 4'000'000};
  const FirstSegment got = first_new_segment(in);
  EXPECT_EQ(got.to_boundary_ms, 1000);
  EXPECT_NEAR(got.need_ms, 1610, 2);
  EXPECT_EQ(got.index, 3u);
  EXPECT_TRUE(got.moved_later);
  // The last segment playing: NEW's first is that one, already begun.
  in.position = 18s;
  EXPECT_EQ(first_new_segment(in).index, 4u);
}

TEST(FirstNewSegment, NothingShownYetNewFetchesFromOldsFirst) {
  // A start (at 0 and at a seek to 61 s) whose first request the link
  // could not carry: OLD has nothing, no segment plays, NEW takes the one
  // at the position and OLD's request for it is ended.
  const auto segs = two_second_segments(90);
  struct Case {
    std::chrono::milliseconds pos;
    size_t fetched, in_flight, first;
  };
  const Case cases[] = {{0ms, 0, 0, 0}, {0ms, 0, SIZE_MAX, 0}, {61'000ms, 30, 30, 30}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pos.count());
    FirstSegmentInputs in;
    in.segments = &segs;
    in.position = c.pos;
    in.old_fetched = c.fetched;
    in.old_in_flight = c.in_flight;
    in.nothing_shown = true;
    in.new_bandwidth = 300'000;
    in.measured_bytes_per_s = 60'000;
    EXPECT_EQ(first_new_segment(in).index, c.first);
    EXPECT_EQ(stop_old(c.first, c.in_flight).end_request_in_flight, c.in_flight != SIZE_MAX);
    // Once a frame is shown, the segment playing stays OLD's.
    in.nothing_shown = false;
    EXPECT_EQ(first_new_segment(in).index, c.first + 1);
  }
}

TEST(StopOld, AtTheDecisionAndTheRequestInFlightOnlyWhenNewPlaysIt) {
  struct Case {
    size_t first, in_flight;
    bool end_request;
  };
  const Case cases[] = {{34, 34, true}, {34, 35, true}, {34, 33, false}, {34, SIZE_MAX, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in_flight);
    const OldStop s = stop_old(c.first, c.in_flight);
    EXPECT_EQ(s.download_stop_index, c.first);
    EXPECT_EQ(s.feed_end_index, c.first);
    EXPECT_EQ(s.end_request_in_flight, c.end_request);
  }
}

TEST(BehindPosition, WhatComesInAfterItsEndIsNotTaken) {
  tracks::Segment seg;
  seg.start = 40s;
  seg.end = 42s;
  struct Case {
    std::chrono::milliseconds pos;
    uint64_t bytes_left;
    double rate;
    bool behind;
  };
  const Case cases[] = {
      {39'000ms, 0, 0, false},             // in, ahead of the position
      {41'000ms, 0, 0, false},             // in, half of it still to play
      {42'000ms, 0, 0, true},              // in, and all of it past
      {38'000ms, 625'000, 62'500, true},   // 10 s at 0.5 Mbit/s: past its end on arrival
      {38'000ms, 625'000, 625'000, false}, // 1 s: in before it plays
      {38'000ms, 625'000, 0, false},       // nothing measured: nothing known to be late
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pos.count());
    EXPECT_EQ(behind_position(seg, c.pos, c.bytes_left, c.rate), c.behind);
  }
}

TEST(OldDrain, OnceTheLastSegmentBeforeTheSwitchIsFed) {
  using decode::kNoFeedEnd;
  using decode::last_before_feed_end;
  EXPECT_TRUE(last_before_feed_end(33, 34));
  EXPECT_TRUE(last_before_feed_end(34, 34));  // the limit came down past what was fed
  EXPECT_FALSE(last_before_feed_end(32, 34));
  EXPECT_FALSE(last_before_feed_end(33, kNoFeedEnd));
}

TEST(BandwidthEstimate, VideoTransfersFromTheirFirstByteOnly) {
  BandwidthEstimate e;
  // 1 000 000 bytes in 1 s: taken whole.
  EXPECT_TRUE(e.add(true, 1'000'000, 1s));
  EXPECT_EQ(e.bps(), 8'000'000u);
  // Audio, and ranges too small to time, leave it alone.
  EXPECT_FALSE(e.add(false, 1'000'000, 10s));
  EXPECT_FALSE(e.add(true, 32 * 1024, 10s));
  EXPECT_FALSE(e.add(true, 1'000'000, 0s));
  EXPECT_EQ(e.bps(), 8'000'000u);
  // A falling link: the fast average (2 Mbit/s, a quarter, weighs a half) is believed.
  EXPECT_TRUE(e.add(true, 250'000, 1s));
  EXPECT_EQ(e.bps(), 5'000'000u);
  EXPECT_TRUE(e.add(true, 250'000, 1s));
  EXPECT_EQ(e.bps(), 3'500'000u);
  // A rising one: the slow average (an eighth) holds it back.
  BandwidthEstimate up;
  EXPECT_TRUE(up.add(true, 250'000, 1s));
  EXPECT_TRUE(up.add(true, 2'500'000, 1s));
  EXPECT_EQ(up.bps(), 4'250'000u);  // (7 × 2 M + 20 M) / 8; the fast one has 11 M
  // A link that fell to less than a quarter is believed at once: 20 M to
  // 1.5 M, where averaging would take four segments of 7 s each.
  BandwidthEstimate fell;
  EXPECT_TRUE(fell.add(true, 2'500'000, 1s));
  EXPECT_TRUE(fell.add(true, 187'500, 1s));
  EXPECT_EQ(fell.bps(), 1'500'000u);
}

TEST(BandwidthEstimate, ARunningTransferOnlyEverLowersIt) {
  BandwidthEstimate e;
  // Nothing measured: the running transfer is the first measure.
  EXPECT_EQ(e.lower_to(62'500, 1s), 500'000u);
  // A faster one says nothing yet: it has not held.
  EXPECT_EQ(e.lower_to(625'000, 1s), 500'000u);
  // A slower one is believed by both averages at once.
  EXPECT_EQ(e.lower_to(25'000, 1s), 200'000u);
  EXPECT_TRUE(e.add(true, 250'000, 1s));
  EXPECT_EQ(e.bps(), 425'000u);  // both went on from 0.2 M: the slow one (7 × 0.2 M + 2 M) / 8
  // No bytes in a while is a measure, never "nothing measured".
  BandwidthEstimate none;
  EXPECT_EQ(none.lower_to(0, 2s), 1u);
  EXPECT_EQ(none.lower_to(1'000, 0s), 1u);
}

}  // namespace
}  // namespace player::switch_plan

namespace player::start_rule {
namespace {

using namespace std::chrono_literals;

TEST(StartRule, AFirstDownloadTheLinkCannotCarryInItsMediaTime) {
  // 720p's first 2 s segment (1.25 MB) and 240p's (75 KB).
  constexpr uint64_t k720 = 1'250'000, k240 = 75'000;
  struct Case {
    const char* what;
    std::chrono::milliseconds since_request, since_head;
    uint64_t received, total;
    bool too_slow;
  };
  const Case cases[] = {
      // 1 Mbit/s, half of it audio's: 62 KB/s, 20 s for the whole.
      {"720p at 1 Mbit/s", 700ms, 600ms, 37'500, k720, true},
      // 20 Mbit/s: 2.5 MB/s, in after 0.6 s.
      {"720p at 20 Mbit/s", 700ms, 600ms, 1'000'000, k720, false},
      // 20 Mbit/s with 150 ms each way: the wait for the head is no rate.
      {"720p at 20 Mbit/s, 300 ms to the head", 900ms, 600ms, 1'000'000, k720, false},
      // The same request on a slow link, not watched long enough yet.
      {"720p, 400 ms since the head", 500ms, 400ms, 10'000, k720, false},
      {"720p, no head yet", 3'000ms, -1ms, 0, k720, false},
      // Nothing since the head: nothing will come in time.
      {"720p, head and nothing since", 1'500ms, 1'000ms, 0, k720, true},
      // 240p at 400 kbit/s, half audio's: 25 KB/s, in after 3 s.
      {"240p at 400 kbit/s", 700ms, 600ms, 15'000, k240, true},
      // 240p at 1 Mbit/s shared: 62 KB/s, in after 1.3 s.
      {"240p at 1 Mbit/s", 700ms, 600ms, 37'500, k240, false},
      // Most of the time gone on the head: the age counts, not only the rate.
      {"240p, 1.6 s to the head", 2'200ms, 600ms, 45'000, k240, true},
      {"all in", 3'000ms, 2'900ms, k240, k240, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    StartDownload d;
    d.since_request = c.since_request;
    d.since_head = c.since_head;
    d.received = c.received;
    d.total = c.total;
    d.media = 2s;
    EXPECT_EQ(judge_start_download(d).too_slow, c.too_slow);
  }
}

TEST(StartRule, TheRateIsTakenFromTheHeadOn) {
  StartDownload d{900ms, 600ms, 37'500, 1'250'000, 2s};
  const StartVerdict v = judge_start_download(d);
  EXPECT_NEAR(v.bytes_per_s, 62'500, 1);
  EXPECT_NEAR(v.projected_s, 0.9 + 1'212'500 / 62'500.0, 1e-6);
}

}  // namespace
}  // namespace player::start_rule

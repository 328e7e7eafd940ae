// The video decoder task with a scripted decoder: order, early frames,
// feed end, hand-over at the cutoff, stops and a stalled reader.
#include "decoders/video_task.h"

#include <gtest/gtest.h>

#include "support/log_capture.h"
#include "rt/sleep.h"
#include "rt/timeout.h"
#include "support/scripted_decoder.h"
#include "support/task_fixture.h"

namespace player::decode {
namespace {

using decoders::DecodedVideoFrame;
using testing::ScriptedDecoder;

struct Run {
  Status status = ok_status();
  std::vector<int64_t> pts;
  std::vector<int64_t> tags;
  bool ready_raised = false;
};

struct Harness {
  rt::Runtime rt{2, 2};
  std::shared_ptr<player::StatsState> stats = std::make_shared<player::StatsState>();
  std::shared_ptr<DecoderHandoff> handoff;
  std::shared_ptr<std::atomic<size_t>> feed_end = std::make_shared<std::atomic<size_t>>(kNoFeedEnd);
  std::shared_ptr<player::StopSignal> stop = std::make_shared<player::StopSignal>();
  std::optional<SwitchGate> gate;
  size_t frame_capacity = 64;
  bool read_frames = true;
  // The input stays open after the queued segments, as a download that is
  // still fetching leaves it; `finished` says whether the run ended anyway.
  bool keep_input = false;
  bool finished = false;

  Run run(std::unique_ptr<decoders::HwVideoDecoder> decoder, std::map<size_t, std::vector<int64_t>> segments,
          std::function<void(Harness&)> after_first_frame = nullptr) {
    auto [seg_tx, seg_rx] = rt::channel<DataSegment>(segments.size() + 1);
    for (const auto& [index, times] : segments) EXPECT_TRUE(seg_tx.try_send(testing::segment_of(index, times.size())));
    auto [frame_tx, frame_rx] = rt::channel<DecodedVideoFrame>(frame_capacity);
    auto ready = std::make_shared<rt::Notify>();
    VideoTaskInputs in;
    in.runtime = &rt;
    in.decoder = std::move(decoder);
    in.handoff = handoff;
    in.segments.emplace(std::move(seg_rx));
    in.frames.emplace(std::move(frame_tx));
    in.video_ready = ready;
    in.stats = stats;
    in.stop = stop;
    in.gate = gate;
    in.feed_end_index = feed_end;
    in.prepare = testing::scripted_prepare(segments);
    auto seg_keep = std::make_shared<rt::Sender<DataSegment>>(std::move(seg_tx));
    Run out;
    auto task = rt.spawn(video_decoder_task(std::move(in)));
    auto rx = std::make_shared<rt::Receiver<DecodedVideoFrame>>(std::move(frame_rx));
    if (!keep_input) seg_keep.reset();  // input ends after the queued segments
    auto body = [](Harness* h, rt::JoinHandle<Status> task, std::shared_ptr<rt::Receiver<DecodedVideoFrame>> rx,
                   std::shared_ptr<rt::Notify> ready, Run* out,
                   std::function<void(Harness&)> after) -> rt::Task<void> {
      if (h->read_frames) {
        while (auto f = co_await rx->recv()) {
          out->pts.push_back(f->pts_us);
          out->tags.push_back(f->second_time);
          if (after && out->pts.size() == 1) after(*h);
        }
      }
      auto joined = co_await task.join();
      out->status = joined.ok() ? std::move(joined).value() : Status(Err(Error(joined.error().message)));
      auto w = ready->notified();
      out->ready_raised = co_await rt::timeout(std::chrono::milliseconds(10), std::move(w));
    };
    // The bound only guards against a run that never ends.
    finished = rt.block_on(
        rt::timeout(std::chrono::seconds(60), body(this, std::move(task), rx, ready, &out, std::move(after_first_frame))));
    if (!finished) stop->signal();
    return out;
  }
};

TEST(VideoTask, EveryFrameOnceInOrder) {
  Harness h;
  // Decode order of an IBBP-like pattern across two segments.
  std::map<size_t, std::vector<int64_t>> segs = {{0, {0, 120, 40, 80, 240, 160, 200}}, {1, {280, 400, 320, 360}}};
  auto r = h.run(std::make_unique<ScriptedDecoder>(), segs);
  ASSERT_TRUE(r.status.ok()) << r.status.error().full();
  EXPECT_EQ(r.pts, (std::vector<int64_t>{0, 40, 80, 120, 160, 200, 240, 280, 320, 360, 400}));
  EXPECT_TRUE(r.ready_raised);
  EXPECT_EQ(h.stats->video_segments_consumed.load(), 2u);
  EXPECT_EQ(h.stats->video_last_segment.load(), 1u);
  EXPECT_EQ(h.stats->video_buffered_to_ms.load(), 0);  // 400 µs is 0 ms
}

TEST(VideoTask, EqualTimesKeepArrivalOrder) {
  Harness h;
  // Each submit yields two frames of the same time.
  auto dec = std::make_unique<ScriptedDecoder>(std::vector<std::vector<int64_t>>{{40, 40}, {0, 0}, {80, 80}, {40}});
  auto r = h.run(std::move(dec), {{0, {0, 1, 2, 3}}});
  ASSERT_TRUE(r.status.ok());
  EXPECT_EQ(r.pts, (std::vector<int64_t>{40, 0, 0, 40, 40, 80, 80}));
  // The first frame leaves at once (40, tag 0); then (pts, arrival).
  EXPECT_EQ(r.tags, (std::vector<int64_t>{0, 2, 3, 1, 6, 4, 5}));
}

TEST(VideoTask, InOrderDecoderHasNoDepth) {
  Harness h;
  h.frame_capacity = 1;
  auto r = h.run(std::make_unique<ScriptedDecoder>(std::vector<std::vector<int64_t>>{}, true), {{0, {0, 40, 80}}});
  ASSERT_TRUE(r.status.ok());
  EXPECT_EQ(r.pts, (std::vector<int64_t>{0, 40, 80}));
}

TEST(VideoTask, DiscardBelowUntilFirstShown) {
  Harness h;
  h.stats->discard_below_us.store(200);
  auto r = h.run(std::make_unique<ScriptedDecoder>(), {{0, {0, 120, 40, 80, 240, 160, 200, 280, 320}}});
  ASSERT_TRUE(r.status.ok());
  EXPECT_EQ(r.pts, (std::vector<int64_t>{200, 240, 280, 320}));
}

TEST(VideoTask, SwitchGateTrimsAndLogsFirstFrame) {
  testing::LogCapture logs;
  Harness h;
  h.gate = SwitchGate{120, std::chrono::steady_clock::now()};
  auto r = h.run(std::make_unique<ScriptedDecoder>(), {{0, {0, 40, 80, 120, 160, 200, 240}}});
  ASSERT_TRUE(r.status.ok());
  EXPECT_EQ(r.pts, (std::vector<int64_t>{160, 200, 240}));
  size_t lines = 0;
  for (const auto& m : logs.messages(log::Level::Info)) lines += m.rfind("[abr] NEW first frame ", 0) == 0;
  EXPECT_EQ(lines, 1u);
  auto ring = h.stats->debug.recent(10);
  ASSERT_EQ(ring.size(), 1u);
  EXPECT_EQ(std::string_view(ring[0].kind), "abr");
}

TEST(VideoTask, FeedEndDrainsPreviousSegments) {
  Harness h;
  h.feed_end->store(1);
  auto dec = std::make_unique<ScriptedDecoder>();
  auto* raw = dec.get();
  auto r = h.run(std::move(dec), {{0, {0, 80, 40}}, {1, {120, 160}}});
  ASSERT_TRUE(r.status.ok());
  EXPECT_EQ(r.pts, (std::vector<int64_t>{0, 40, 80}));
  EXPECT_EQ(h.stats->video_segments_consumed.load(), 1u);
  (void)raw;
}

// The segment before the feed end is the run's last: it drains once that one
// is fed, though the input stays open (OLD's request for the next segment
// may still be on its way, or never come).
TEST(VideoTask, DrainsAfterTheLastSegmentBeforeTheFeedEnd) {
  Harness h;
  h.keep_input = true;
  h.feed_end->store(2);
  auto r = h.run(std::make_unique<ScriptedDecoder>(), {{0, {0, 80, 40}}, {1, {120, 200, 160}}});
  ASSERT_TRUE(h.finished) << "the run waited for a segment past its feed end";
  ASSERT_TRUE(r.status.ok());
  EXPECT_EQ(r.pts, (std::vector<int64_t>{0, 40, 80, 120, 160, 200}));
  EXPECT_EQ(h.stats->video_segments_consumed.load(), 2u);
}

TEST(VideoTask, HandsDecoderOverAtCutoff) {
  testing::LogCapture logs;
  Harness h;
  h.handoff = std::make_shared<DecoderHandoff>();
  auto destroyed = std::make_shared<std::atomic<int>>(0);
  // A decoder already waiting in the slot is displaced and destroyed.
  h.handoff->request();
  h.handoff->store(std::make_unique<ScriptedDecoder>(std::vector<std::vector<int64_t>>{}, false, destroyed));
  h.handoff->set_cutoff(2'000'000);
  auto r = h.run(std::make_unique<ScriptedDecoder>(std::vector<std::vector<int64_t>>{}, false, destroyed),
                 {{0, {1'960'000, 1'920'000}}, {1, {2'000'000, 2'040'000}}});
  ASSERT_TRUE(r.status.ok());
  EXPECT_EQ(*destroyed, 1);
  auto kept = h.handoff->take();
  ASSERT_NE(kept, nullptr);
  auto* scripted = static_cast<ScriptedDecoder*>(kept.get());
  EXPECT_EQ(scripted->submits, 2u);  // segment 1 never submitted
  EXPECT_EQ(scripted->end_of_stream_calls, 0);
  EXPECT_EQ(r.pts, (std::vector<int64_t>{1'960'000}));  // first frame out at once, the other dropped with the task
}

TEST(VideoTask, StopMidSegmentEndsWithoutFlush) {
  Harness h;
  h.frame_capacity = 1;
  std::vector<int64_t> times;
  for (int64_t t = 0; t < 40; ++t) times.push_back(t * 40'000);
  auto r = h.run(std::make_unique<ScriptedDecoder>(), {{0, times}}, [](Harness& hh) { hh.stop->signal(); });
  ASSERT_TRUE(r.status.ok());
  EXPECT_LT(r.pts.size(), 6u);
}

TEST(VideoTask, StalledReaderDoesNotHoldStoppedRun) {
  Harness h;
  h.frame_capacity = 1;
  h.read_frames = false;  // nobody reads: the second frame waits for room
  std::vector<int64_t> times;
  for (int64_t t = 0; t < 20; ++t) times.push_back(t * 40'000);
  auto stopper = [](std::shared_ptr<player::StopSignal> stop) -> rt::Task<void> {
    co_await rt::sleep(std::chrono::milliseconds(100));
    stop->signal();
  };
  auto stop_handle = h.rt.spawn(stopper(h.stop));
  const auto start = std::chrono::steady_clock::now();
  auto r = h.run(std::make_unique<ScriptedDecoder>(), {{0, times}});
  EXPECT_TRUE(r.status.ok());
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
}

TEST(VideoTask, EmptyInputStillRaisesReady) {
  Harness h;
  auto r = h.run(std::make_unique<ScriptedDecoder>(), {});
  ASSERT_TRUE(r.status.ok());
  EXPECT_TRUE(r.pts.empty());
  EXPECT_TRUE(r.ready_raised);
}

// Segments that give the decoder nothing (no samples, or samples it never
// answers) fail the run without raising ready; a few such segments end it
// at the end of input, many end it before the rest is fetched. Pictures
// that are decoded and then discarded below the target are no failure.
TEST(VideoTask, SegmentsWithoutAPictureFailTheRun) {
  struct Case {
    const char* name;
    std::map<size_t, std::vector<int64_t>> segments;
    std::vector<std::vector<int64_t>> script;
    int64_t discard_below_us;
    std::string error;  // empty: the run succeeds
    uint64_t consumed;
  };
  std::map<size_t, std::vector<int64_t>> empty3, silent20, all_below;
  for (size_t i = 0; i < 3; ++i) empty3[i] = {};
  for (size_t i = 0; i < 20; ++i) silent20[i] = {static_cast<int64_t>(i) * 40'000};
  all_below[0] = {0, 40'000, 80'000};
  const Case cases[] = {
      {"empty samples", empty3, {}, 0, "no video frames were decoded from 3 segment(s)", 3},
      {"decoder never answers", silent20, std::vector<std::vector<int64_t>>(20), 0,
       "no video frames were decoded from 8 segment(s)", 8},
      {"all below the target", all_below, {}, 1'000'000, "", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    h.stats->discard_below_us.store(c.discard_below_us);
    auto r = h.run(std::make_unique<ScriptedDecoder>(c.script), c.segments);
    EXPECT_EQ(h.stats->video_segments_consumed.load(), c.consumed);
    EXPECT_TRUE(r.pts.empty());
    if (c.error.empty()) {
      EXPECT_TRUE(r.status.ok()) << r.status.error().full();
      EXPECT_TRUE(r.ready_raised);
    } else {
      ASSERT_FALSE(r.status.ok());
      EXPECT_EQ(r.status.error().full(), c.error);
      EXPECT_FALSE(r.ready_raised);
    }
  }
}

TEST(VideoTask, ErrorsCarryDecoderContext) {
  Harness h;
  auto dec = std::make_unique<ScriptedDecoder>();
  dec->fail_submit = true;
  auto r = h.run(std::move(dec), {{0, {0}}});
  ASSERT_FALSE(r.status.ok());
  EXPECT_EQ(r.status.error().full(), "decoder submit (Scripted): scripted failure");
}

}  // namespace
}  // namespace player::decode

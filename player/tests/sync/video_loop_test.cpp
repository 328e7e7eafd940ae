// The video sync loop on the wall clock (an output with no played value).
#include <chrono>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "../player/fake_sinks.h"
#include "player/sync/video_sync_loop.h"
#include "rt/runtime.h"

namespace player::sync {
namespace {

using namespace std::chrono_literals;
using decoders::DecodedVideoFrame;

class WallOutput : public player::test::FixedAudioSink {
 public:
  WallOutput() {
    output.clear();
    paused.store(true);
  }
  uint32_t sample_rate() override { return 0; }
};

// An output whose played clock runs at `speed` times real time; 0 is an
// output that never plays (its position stays at 0).
class PacedOutput : public WallOutput {
 public:
  explicit PacedOutput(double speed) : speed_(speed) {}
  std::optional<uint64_t> played_since_flush_ms() override { return played(); }
  std::optional<uint64_t> played_ms() override { return played(); }

 private:
  uint64_t played() const {
    const auto ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0_).count();
    return static_cast<uint64_t>(ms * speed_);
  }
  double speed_;
  std::chrono::steady_clock::time_point t0_ = std::chrono::steady_clock::now();
};

// An output that closes its stream while paused: once un-paused it plays
// again only `reopen` later, then at real time.
class ReopeningOutput : public WallOutput {
 public:
  explicit ReopeningOutput(std::chrono::milliseconds reopen) : reopen_(reopen) { paused.store(false); }
  void set_paused(bool p) override {
    std::lock_guard lock(m_);
    const auto now = std::chrono::steady_clock::now();
    base_ms_ = played_at(now);
    paused_ = p;
    since_ = p ? now : now + reopen_;
    paused.store(p);
  }
  std::optional<uint64_t> played_since_flush_ms() override { return played(); }
  std::optional<uint64_t> played_ms() override { return played(); }
  uint64_t played() {
    std::lock_guard lock(m_);
    return played_at(std::chrono::steady_clock::now());
  }

 private:
  uint64_t played_at(std::chrono::steady_clock::time_point now) const {
    if (paused_ || now < since_) return base_ms_;
    return base_ms_ + static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(now - since_).count());
  }
  const std::chrono::milliseconds reopen_;
  std::mutex m_;
  uint64_t base_ms_ = 0;
  bool paused_ = false;
  std::chrono::steady_clock::time_point since_ = std::chrono::steady_clock::now();
};

struct VideoLoop : ::testing::Test {
  rt::Runtime rt{2};
  std::shared_ptr<player::StatsState> stats = std::make_shared<player::StatsState>();
  std::shared_ptr<player::EventBus> bus = std::make_shared<player::EventBus>(player::EventBus::kCapacity, stats);
  rt::BroadcastReceiver<player::PlayerEvent> events = bus->subscribe();
  std::shared_ptr<WallOutput> audio = std::make_shared<WallOutput>();
  std::shared_ptr<player::StopSignal> stop = std::make_shared<player::StopSignal>();
  std::shared_ptr<player::HoldCell> hold = std::make_shared<player::HoldCell>();
  std::shared_ptr<std::atomic<uint64_t>> position = std::make_shared<std::atomic<uint64_t>>(0);
  std::shared_ptr<VideoAtTarget> at_target = std::make_shared<VideoAtTarget>();
  std::optional<rt::Sender<DecodedVideoFrame>> tx;
  std::atomic<int> drawn{0};
  std::vector<int64_t> drawn_pts;  // loop task only while running
  int playing = 0, buffering = 0, stats_events = 0;

  rt::JoinHandle<void> start(int64_t discard_below_us = 0) {
    auto [s, r] = rt::channel<DecodedVideoFrame>(8);
    tx.emplace(std::move(s));
    VideoSyncInputs in{
        .generation = 1,
        .clock_origin = std::chrono::steady_clock::now(),
        .discard_below_us = discard_below_us,
        .frames = std::move(r),
        .draw =
            [this](DecodedVideoFrame&& f) {
              drawn_pts.push_back(f.pts_us);
              ++drawn;
              return DrawResult::Drawn;
            },
        .audio = audio,
        .position_ms = position,
        .stop = stop,
        .stop_flag = std::make_shared<std::atomic<bool>>(false),
        .events = bus,
        .hold = hold,
        .stats = stats,
        .video_at_target = at_target,
        .rate_map = std::make_shared<RateMap>(48000),
    };
    return rt.spawn(video_sync_loop(std::move(in)));
  }
  void send(int64_t pts_ms) {
    auto op = tx->send(DecodedVideoFrame{pts_ms * 1000, 0, nullptr, 1280, 720, {}, 0});
    ASSERT_TRUE(rt.block_on(std::move(op)));
  }
  void count() {
    while (auto e = events.try_recv()) {
      if (e->index() != 0) break;
      const auto& ev = std::get<0>(*e);
      if (std::holds_alternative<player::events::Playing>(ev)) ++playing;
      if (std::holds_alternative<player::events::Stats>(ev)) ++stats_events;
      if (auto* b = std::get_if<player::events::Buffering>(&ev); b && b->reason == player::BufferingReason::Stall)
        ++buffering;
    }
  }
};

TEST_F(VideoLoop, PacesToTheClockDropsRepeatsAndReportsOneStall) {
  auto h = start(200'000);
  const auto t0 = std::chrono::steady_clock::now();
  for (int64_t ms = 0; ms < 800; ms += 40) send(ms);
  send(760);  // already shown
  send(760);
  // Withhold frames for a second: one Buffering, then one Playing.
  std::this_thread::sleep_for(1000ms);
  count();
  EXPECT_EQ(buffering, 1);
  EXPECT_TRUE(stats->video_starving.load());
  EXPECT_TRUE(audio->paused.load());
  // The wall clock ran on for the 300 ms before the stall was declared; the
  // stall itself is held time. Frames from 1.2 s are on time again.
  for (int64_t ms = 1200; ms < 1400; ms += 40) send(ms);
  tx.reset();
  (void)rt.block_on(h.join());
  count();
  EXPECT_EQ(playing, 2);  // first frame, then recovery
  EXPECT_EQ(buffering, 1);
  EXPECT_GE(stats_events, 1);
  EXPECT_EQ(stats->stall_events.load(), 1u);
  EXPECT_FALSE(stats->video_starving.load());
  // 200…760 and 1200…1360 shown, 0…160 behind the target gate, the two repeats dropped.
  EXPECT_EQ(drawn.load(), 20);
  EXPECT_EQ(drawn_pts.front(), 200'000);
  EXPECT_EQ(stats->frames_dropped.load(), 2u);
  EXPECT_EQ(position->load(), 1360u);
  // Frames were held until due.
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 1500ms);
}

TEST_F(VideoLoop, StopDuringThePauseWaitEndsIt) {
  auto h = start();
  send(0);
  while (drawn.load() == 0) std::this_thread::sleep_for(5ms);
  hold->set();
  send(40);
  std::this_thread::sleep_for(200ms);
  EXPECT_FALSE(h.is_finished());
  const auto t0 = std::chrono::steady_clock::now();
  stop->signal();
  (void)rt.block_on(h.join());
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 300ms);
}

// A resume after a pause that closed the output's stream: no picture until
// the output plays again, then pictures on its clock, neither late nor
// behind real time, and no stall.
TEST_F(VideoLoop, AResumeWaitsForTheOutputToPlayAgain) {
  auto out = std::make_shared<ReopeningOutput>(1200ms);
  audio = out;
  at_target->emit_ready(*bus, 0ns);
  auto h = start();
  std::thread feeder([&] {
    for (int64_t ms = 0; ms < 5000; ms += 40) send(ms);
  });
  while (position->load() < 1000) std::this_thread::sleep_for(2ms);
  hold->set();
  out->set_paused(true);
  std::this_thread::sleep_for(500ms);
  count();
  const int drawn_at_pause = drawn.load();
  const uint64_t heard_at_pause = out->played();
  const uint64_t late = stats->frames_late.load();
  hold->clear();
  out->set_paused(false);
  bool ran_ahead = false;
  for (;;) {
    // The picture first, then the output.
    const int shown = drawn.load();
    if (out->played() != heard_at_pause) break;
    if (shown != drawn_at_pause) ran_ahead = true;
    std::this_thread::sleep_for(1ms);
  }
  const uint64_t resumed_at = position->load();
  while (position->load() < resumed_at + 1500) std::this_thread::sleep_for(2ms);
  feeder.join();
  tx.reset();
  (void)rt.block_on(h.join());
  count();
  EXPECT_FALSE(ran_ahead) << "a picture shown while the output was still silent";
  EXPECT_EQ(buffering, 0);
  EXPECT_EQ(stats->stall_events.load(), 0u);
  EXPECT_EQ(stats->frames_late.load(), late);
  EXPECT_EQ(stats->runs_behind_real_time.load(), 0u);
  EXPECT_TRUE(std::is_sorted(drawn_pts.begin(), drawn_pts.end()));
}

// A run whose picture falls behind real time shows in the statistics, once
// per run; one that keeps up leaves them at 0. The dead output is the replay
// fault: its position stood at 0 while the wall clock ran on.
struct PaceCase {
  const char* name;
  double speed;  // < 0: no played clock (the wall is the clock)
  bool ready;    // the output started (as the audio loop does at Ready)
  int64_t media_ms;  // played on after the run was counted, or in all
  bool behind;
  friend void PrintTo(const PaceCase& c, std::ostream* os) { *os << c.name; }
};

class VideoLoopPace : public VideoLoop, public ::testing::WithParamInterface<PaceCase> {};

TEST_P(VideoLoopPace, ARunBehindRealTimeIsCountedOnce) {
  const PaceCase c = GetParam();
  if (c.speed >= 0) audio = std::make_shared<PacedOutput>(c.speed);
  if (c.ready) at_target->emit_ready(*bus, 0ns);
  auto h = start();
  // A run that falls behind plays until it is counted (a second behind),
  // and a little on; one that keeps up plays its media_ms.
  const int64_t end_ms = c.behind ? 20'000 : c.media_ms;
  int64_t ms = 0, counted_at = -1;
  for (; ms < end_ms && (counted_at < 0 || ms < counted_at + c.media_ms); ms += 40) {
    send(ms);
    if (counted_at < 0 && stats->runs_behind_real_time.load() != 0) counted_at = ms;
  }
  tx.reset();
  (void)rt.block_on(h.join());
  EXPECT_EQ(stats->runs_behind_real_time.load(), c.behind ? 1u : 0u);
  if (c.behind) {
    EXPECT_GE(stats->behind_real_time_max_ms.load(), 1000u);
  } else {
    EXPECT_LT(stats->behind_real_time_max_ms.load(), 1000u);
    EXPECT_GE(drawn.load(), 2);
  }
}

INSTANTIATE_TEST_SUITE_P(Outputs, VideoLoopPace,
                         ::testing::Values(PaceCase{"wall", -1, true, 2'400, false},
                                           PaceCase{"real_time", 1.0, true, 2'400, false},
                                           PaceCase{"half_speed", 0.5, true, 400, true},
                                           PaceCase{"dead", 0.0, true, 400, true},
                                           // Waiting for the output to start is not playing.
                                           PaceCase{"dead_before_ready", 0.0, false, 400, false}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace player::sync

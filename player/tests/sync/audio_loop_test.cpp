// The audio sync loop against the real output (silent real-time sink).
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "player/sync/audio_sync_loop.h"
#include "player/sync/video_sync_loop.h"
#include "renderers/audio/chunk_cursor.h"
#include "rt/runtime.h"
#include "rt/sleep.h"

namespace player::sync {
namespace {

using namespace std::chrono_literals;
using decoders::DecodedAudioFrame;

struct LoopFixture : ::testing::Test {
  rt::Runtime rt{2};
  std::shared_ptr<player::StatsState> stats = std::make_shared<player::StatsState>();
  std::shared_ptr<player::EventBus> bus = std::make_shared<player::EventBus>(player::EventBus::kCapacity, stats);
  rt::BroadcastReceiver<player::PlayerEvent> events = bus->subscribe();
  std::shared_ptr<renderers::audio::AudioRenderer> audio = renderers::audio::AudioRenderer::create_silent();
  std::shared_ptr<player::StopSignal> stop = std::make_shared<player::StopSignal>();
  std::shared_ptr<VideoAtTarget> vat = std::make_shared<VideoAtTarget>();
  std::optional<rt::Sender<DecodedAudioFrame>> tx;
  std::shared_ptr<player::HoldCell> hold = std::make_shared<player::HoldCell>();

  rt::JoinHandle<AudioSyncEnd> start(int64_t target_ms) {
    auto [s, r] = rt::channel<DecodedAudioFrame>(256);
    tx.emplace(std::move(s));
    AudioSyncInputs in{std::move(r), audio, target_ms, 0, stop, std::make_shared<std::atomic<bool>>(false),
                       stats, bus, hold, vat,
                       std::make_shared<RateMap>(48000)};
    return rt.spawn(audio_sync_loop(std::move(in)));
  }
  void send(int64_t pts_ms, size_t frames) {
    ASSERT_TRUE(tx->try_send(DecodedAudioFrame{std::vector<float>(frames * 2, 0.25f), pts_ms}));
  }
  // Counts of Ready, Buffering(Stall) and Playing seen so far.
  std::tuple<int, int, int> counts() {
    while (auto e = events.try_recv()) {
      if (e->index() != 0) break;
      const auto& ev = std::get<0>(*e);
      if (std::holds_alternative<player::events::Ready>(ev)) ++ready;
      if (auto* b = std::get_if<player::events::Buffering>(&ev); b && b->reason == player::BufferingReason::Stall)
        ++buffering;
      if (std::holds_alternative<player::events::Playing>(ev)) ++playing;
    }
    return {ready, buffering, playing};
  }
  int ready = 0, buffering = 0, playing = 0;
};

TEST_F(LoopFixture, PrerollWaitsForVideoThenStartsAndReportsOneStall) {
  auto h = start(1000);
  send(960, 4800);  // trimmed by 40 ms: 60 ms queued
  send(1060, 4800);  // 160 ms: pre-roll reached, waiting for video
  std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(audio->paused());
  EXPECT_EQ(std::get<0>(counts()), 0);
  vat->signal();
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(audio->paused());
  EXPECT_EQ(counts(), std::make_tuple(1, 0, 0));
  EXPECT_EQ(stats->audio_chunks_sent.load(), 2u);
  // A second without frames: one Buffering, output paused.
  std::this_thread::sleep_for(1000ms);
  EXPECT_EQ(counts(), std::make_tuple(1, 1, 0));
  EXPECT_TRUE(stats->audio_starving.load());
  EXPECT_TRUE(audio->paused());
  send(1160, 4800);
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(counts(), std::make_tuple(1, 1, 1));
  EXPECT_FALSE(audio->paused());
  EXPECT_EQ(stats->stall_events.load(), 1u);
  tx.reset();
  EXPECT_EQ(rt.block_on(h.join()).value(), AudioSyncEnd::FramesEnded);
}

TEST_F(LoopFixture, ClosedChannelWhileStarvingReleasesTheVideo) {
  auto h = start(0);
  std::this_thread::sleep_for(400ms);
  EXPECT_TRUE(stats->audio_starving.load());
  tx.reset();
  EXPECT_EQ(rt.block_on(h.join()).value(), AudioSyncEnd::FramesEnded);
  EXPECT_FALSE(stats->audio_starving.load());
  EXPECT_EQ(std::get<2>(counts()), 1);
}

// Both loops on one output: video waits while audio starves, and goes on
// once the audio channel closes (an audio stream that ended or gave up).
TEST_F(LoopFixture, VideoHeldByStarvingAudioResumesWhenTheAudioChannelCloses) {
  auto audio_loop = start(0);
  auto [vtx, vrx] = rt::channel<decoders::DecodedVideoFrame>(64);
  std::atomic<int> drawn{0};
  auto position = std::make_shared<std::atomic<uint64_t>>(0);
  VideoSyncInputs in{
      .generation = 1,
      .clock_origin = std::chrono::steady_clock::now(),
      .frames = std::move(vrx),
      .draw =
          [&](decoders::DecodedVideoFrame&&) {
            ++drawn;
            return DrawResult::Drawn;
          },
      .audio = audio,
      .position_ms = position,
      .stop = stop,
      .stop_flag = std::make_shared<std::atomic<bool>>(false),
      .events = bus,
      .hold = std::make_shared<player::HoldCell>(),
      .stats = stats,
      .video_at_target = vat,
      .rate_map = std::make_shared<RateMap>(48000),
  };
  auto video_loop = rt.spawn(video_sync_loop(std::move(in)));
  std::this_thread::sleep_for(400ms);
  ASSERT_TRUE(stats->audio_starving.load());
  for (int64_t ms = 0; ms < 1000; ms += 40)
    ASSERT_TRUE(vtx.try_send(decoders::DecodedVideoFrame{ms * 1000, 0, nullptr, 1280, 720, {}, 0}));
  // At most the frame already in hand when the hold began is shown.
  std::this_thread::sleep_for(500ms);
  const int held = drawn.load();
  EXPECT_LE(held, 1);
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(drawn.load(), held);
  tx.reset();
  EXPECT_EQ(rt.block_on(audio_loop.join()).value(), AudioSyncEnd::FramesEnded);
  // The output no longer plays, so the clock soon stands still again until
  // it gives up on the audio; the first frames are enough here.
  const auto end = std::chrono::steady_clock::now() + 2s;
  while (drawn.load() < held + 3 && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(10ms);
  EXPECT_GE(drawn.load(), held + 3);
  EXPECT_GE(position->load(), 80u);
  stop->signal();
  (void)rt.block_on(video_loop.join());
}

TEST_F(LoopFixture, StopEndsALoopBlockedOnAFullOutput) {
  auto h = start(0);
  vat->signal();
  audio->set_paused(true);
  // More than the chunk channel holds while the output stays paused.
  for (int i = 0; i < 120; ++i) send(i * 20, 960);
  std::this_thread::sleep_for(200ms);
  audio->set_paused(true);
  EXPECT_FALSE(h.is_finished());
  stop->signal();
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(rt.block_on(h.join()).value(), AudioSyncEnd::Stopped);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 500ms);
}

// After a flush the output's queue is empty: the chunks that fit go in
// without waiting; only the first one past its capacity waits for room.
TEST_F(LoopFixture, ChunksThatFitTheOutputQueueNeverWait) {
  hold->set();  // the output stays paused once the pre-roll is queued
  vat->signal();
  auto h = start(0);
  for (int i = 0; i < 120; ++i) send(i * 20, 960);
  const size_t fit = renderers::audio::kChunkCapacity;
  const auto end = std::chrono::steady_clock::now() + 30s;
  while (stats->audio_chunks_waited.load() == 0 && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(5ms);
  EXPECT_TRUE(audio->paused());
  EXPECT_EQ(stats->audio_chunks_sent.load(), fit);
  EXPECT_EQ(stats->audio_chunks_waited.load(), 1u);
  stop->signal();
  EXPECT_EQ(rt.block_on(h.join()).value(), AudioSyncEnd::Stopped);
  EXPECT_EQ(stats->audio_chunks_sent.load(), fit);
}

}  // namespace
}  // namespace player::sync

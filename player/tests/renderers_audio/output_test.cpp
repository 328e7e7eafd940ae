// The renderer's sink side on the silent real-time sink.
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "renderers/audio/audio_renderer.h"
#include "rt/runtime.h"

namespace player::renderers::audio {
namespace {

using namespace std::chrono_literals;

// Samples are interleaved stereo with the sign flipped on each frame, so both channels peak at
// amp. 960 frames give 1920 floats, or 20 ms at 48 kHz.
std::vector<float> tone(size_t frames, float amp) {
  std::vector<float> v(frames * 2);
  for (size_t i = 0; i < frames; ++i) v[2 * i] = v[2 * i + 1] = (i % 2 ? amp : -amp);
  return v;
}

TEST(SilentSink, VolumePeaksAndPassthrough) {
  auto r = AudioRenderer::create_silent();
  // Volume is clamped to 0..1: 1.5 is stored as 1 and -1 as 0.
  r->set_volume(1.5f);
  EXPECT_EQ(r->volume(), 1.0f);
  r->set_volume(-1);
  EXPECT_EQ(r->volume(), 0.0f);
  EXPECT_EQ(r->last_peak_db(), std::nullopt);
  // Left is {0.5, -1.0}, so its peak is 1.0 or 0 dB; right is {-0.1, 0.0}, so its peak is 0.1 or
  // 20*log10(0.1) = -20 dB.
  std::vector<float> s = {0.5f, -0.1f, -1.0f, 0.0f};
  r->update_peaks(s);
  ASSERT_TRUE(r->last_peak_db());
  EXPECT_NEAR(r->last_peak_db()->first, 0.0f, 1e-4);
  EXPECT_NEAR(r->last_peak_db()->second, -20.0f, 1e-4);
  // One sample is only half a stereo frame, so it counts for neither channel and both read the
  // -120 dB floor.
  r->update_peaks(std::span<const float>(s).first(1));
  EXPECT_EQ(r->last_peak_db(), std::make_pair(-120.0f, -120.0f));
  // Clearing an empty slot leaves the output paused.
  EXPECT_TRUE(r->paused());
  r->set_passthrough(nullptr);
  EXPECT_TRUE(r->paused());
  EXPECT_FALSE(r->is_passthrough());
  EXPECT_EQ(r->debug_output(), "null  2 ch 48000 Hz  latency 0 ms  paused");
}

TEST(SilentSink, PlaysInRealTimeOnlyWhileUnpausedAndFlushResets) {
  rt::Runtime rt(1);
  auto r = AudioRenderer::create_silent();
  auto stats = std::make_shared<player::StatsState>();
  r->set_stats(stats);
  // More than the one second played below, so that chunks are still queued when the flush comes.
  for (int i = 0; i < 90; ++i) rt.block_on(r->put_samples_raw(tone(960, 0.25f)));  // 1.8 s
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(r->played_ms(), 0u);
  EXPECT_EQ(r->played_since_flush_ms(), 0u);
  r->set_paused(false);
  auto t0 = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(1000ms);
  auto played = *r->played_ms();
  auto wall = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
  // A wall time of 1000 ms allows 70 ms either way: 5 percent plus one 20 ms chunk.
  EXPECT_NEAR(static_cast<double>(played), static_cast<double>(wall), wall * 0.05 + 20);
  EXPECT_EQ(r->played_since_flush_ms(), played);
  r->set_paused(true);
  // Lets the sink settle after the pause before its position is taken as the held value.
  std::this_thread::sleep_for(50ms);
  auto held = *r->played_ms();
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(*r->played_ms(), held);
  r->flush();
  EXPECT_EQ(r->played_since_flush_ms(), 0u);
  r->set_paused(false);
  std::this_thread::sleep_for(300ms);
  // Old chunks were dropped, nothing new queued.
  EXPECT_EQ(r->played_since_flush_ms(), 0u);
  // The total survives a flush; only the since-flush counter goes back to zero.
  EXPECT_EQ(*r->played_ms(), held);
  // Running dry after the flush: one underrun for the whole dry spell.
  const uint64_t dry = stats->underruns.load();
  EXPECT_GE(dry, 1u);
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(stats->underruns.load(), dry);
  EXPECT_EQ(r->underruns(), dry);
  rt.block_on(r->put_samples_raw(tone(4800, 0.25f)));
  std::this_thread::sleep_for(300ms);
  // 4800 frames last 100 ms, so after 300 ms the counter must stand at exactly the queued length
  // and not follow the clock.
  EXPECT_EQ(r->played_since_flush_ms(), 100u);
}

}  // namespace
}  // namespace player::renderers::audio

namespace player::renderers::audio {
namespace {

TEST(SilentSink, ProbeHooksSeeFlushesAndExtendTheLine) {
  auto r = AudioRenderer::create_silent();
  int flushes = 0;
  r->set_probe_hooks([&] { ++flushes; }, [] { return std::string("lipsync -"); });
  r->flush();
  EXPECT_EQ(flushes, 1);
  EXPECT_EQ(r->debug_output(), "null  2 ch 48000 Hz  latency 0 ms  paused  | lipsync -");
}

}  // namespace
}  // namespace player::renderers::audio

/*
 * Checks the time stretcher, which changes the speed of interleaved samples without changing their
 * pitch. Each process() call appends to the output vector and records in a RateMap which media
 * position the output plays. Input that cannot be used yet stays buffered in the stretcher, so
 * chunks of one stream must go through the same object in order, and the output ends somewhat
 * short of the input.
 */
#include <cmath>
#include <numbers>
#include <vector>

#include <gtest/gtest.h>

#include "player/sync/rate.h"
#include "player/sync/time_stretch.h"

namespace player::sync {
namespace {

// Interleaved samples, with the same value in each channel of a frame.
std::vector<float> sine(uint32_t rate, size_t channels, size_t frames, double hz, double amp = 0.5) {
  std::vector<float> v(frames * channels);
  for (size_t i = 0; i < frames; ++i)
    for (size_t c = 0; c < channels; ++c)
      v[i * channels + c] = static_cast<float>(amp * std::sin(2 * std::numbers::pi * hz * i / rate));
  return v;
}

// Zero crossings per second of channel 0, a plain frequency estimate.
double frequency(const std::vector<float>& v, size_t channels, uint32_t rate) {
  // A full wave crosses zero twice, hence the halving: 2000 crossings in one second are 1000 Hz.
  // The input must hold at least one frame, as the count is divided by the frames.
  size_t frames = v.size() / channels, crossings = 0;
  for (size_t i = 1; i < frames; ++i)
    if ((v[(i - 1) * channels] < 0) != (v[i * channels] < 0)) ++crossings;
  return crossings / 2.0 * rate / frames;
}

// The hop is 15 ms of frames, the window two hops and the search 8 ms, cut to whole frames: 44100
// * 0.015 = 661.5 gives 661. Rates below 8000, 0 included, get the sizes of 8000.
TEST(TimeStretch, SizesFollowTheRate) {
  struct Case {
    uint32_t rate;
    size_t hop, win, search;
  } cases[] = {{48000, 720, 1440, 384}, {44100, 661, 1322, 352}, {8000, 120, 240, 64}, {4000, 120, 240, 64}, {0, 120, 240, 64}};
  for (const auto& c : cases) {
    TimeStretch ts(c.rate, 2, 0, 0);
    EXPECT_EQ(ts.hop(), c.hop) << c.rate;
    EXPECT_EQ(ts.win(), c.win) << c.rate;
    EXPECT_EQ(ts.search(), c.search) << c.rate;
  }
  EXPECT_EQ(TimeStretch(48000, 0, 0, 0).channels(), 1u);
}

TEST(TimeStretch, RateOneReproducesTheInputInOddChunks) {
  const uint32_t rate = 48000;
  auto in = sine(rate, 2, 48000, 440);
  // A pure sine would still match after a shift by a whole period. This repeatable ripple makes
  // such a shift visible.
  for (size_t i = 0; i < in.size(); ++i) in[i] += 0.1f * static_cast<float>((i * 7919) % 101) / 101.0f;
  TimeStretch ts(rate, 2, 0, 0);
  RateMap map(rate);
  std::vector<float> out;
  for (size_t at = 0; at < in.size();) {
    size_t n = std::min<size_t>(in.size() - at, 2 * 333);
    ts.process(std::span<const float>(in).subspan(at, n), out, map, 1.0);
    at += n;
  }
  // The stretcher may hold back up to two windows of 1440 frames, times two channels. What does
  // come out must match from the first sample, without a delay.
  ASSERT_GT(out.size(), in.size() - 2 * 2 * 1440);
  for (size_t i = 0; i < out.size(); ++i) ASSERT_NEAR(out[i], in[i], 1e-5) << i;
  EXPECT_DOUBLE_EQ(map.applied_rate(), 1.0);
  EXPECT_LE(ts.buffered_frames(), 1440u + 4096u + 333u);
}

TEST(TimeStretch, FasterKeepsPitchAndShortens) {
  const uint32_t rate = 48000;
  auto in = sine(rate, 2, rate * 4, 1000);
  TimeStretch ts(rate, 2, 0, 0);
  RateMap map(rate);
  std::vector<float> out;
  ts.process(in, out, map, 1.25);
  double out_frames = out.size() / 2.0;
  // 192 000 frames at 1.25 should give 153 600, within two windows. Plain resampling would pass
  // this check but raise the tone to 1250 Hz, which the next one rejects.
  EXPECT_NEAR(out_frames, rate * 4 / 1.25, 2 * 1440);
  EXPECT_NEAR(frequency(out, 2, rate), 1000.0, 10.0);
  EXPECT_DOUBLE_EQ(map.applied_rate(), 1.25);
  // The map says the output plays media 1.25 times as fast.
  EXPECT_NEAR(map.media_us(1'000'000), 1'250'000, 20'000);
}

TEST(TimeStretch, HalfRateFromZeroAndSilence) {
  // Silence: every candidate scores 0, the earliest wins; at rate 0.5 from
  // position 0 the search window reaches before the start.
  for (uint32_t rate : {48000u, 8000u}) {
    TimeStretch ts(rate, 1, 0, 0);
    RateMap map(rate);
    std::vector<float> in(rate * 2, 0.0f), out;
    ts.process(in, out, map, 0.5);
    EXPECT_NEAR(out.size(), rate * 2 / 0.5, 4.0 * ts.win()) << rate;
    for (float v : out) ASSERT_EQ(v, 0.0f);
  }
}

// The third argument is the media frame and the fourth the output frame at which stretching
// begins. They differ when earlier audio was already played at another rate.
TEST(TimeStretch, ContinuesPositionsWhenEngagedMidway) {
  TimeStretch ts(48000, 2, 96000, 90000);
  RateMap map(48000);
  std::vector<float> out;
  ts.process(sine(48000, 2, 4800, 300), out, map, 1.5);
  EXPECT_GT(ts.out_pos(), 90000u);
  // First block: output frame 90 000 plays media frame 96 000.
  EXPECT_EQ(map.media_us(static_cast<int64_t>(90000) * 1'000'000 / 48000), 2'000'000);
}

TEST(TimeStretch, HostileInputStaysSafe) {
  TimeStretch ts(48000, 3, 0, 0);
  RateMap map(48000);
  // Five samples do not divide into three-channel frames, so each call ends inside a frame. The
  // output must still consist of whole frames, whatever the rate argument is.
  std::vector<float> out, in = {std::nanf(""), INFINITY, -INFINITY, 1e30f, 0.5f};
  for (int i = 0; i < 2000; ++i) ts.process(in, out, map, i % 2 ? std::nan("") : 7.0);
  EXPECT_EQ(out.size() % 3, 0u);
}

}  // namespace
}  // namespace player::sync

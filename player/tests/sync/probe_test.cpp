#include <cmath>
#include <numbers>
#include <vector>

#include <gtest/gtest.h>

#include "player/sync/lipsync_probe.h"

namespace player::sync::lipsync_probe {
namespace {

constexpr int64_t kMs = 1'000'000;

TEST(LipsyncProbe, SwitchIsExactlyOne) {
  EXPECT_TRUE(enabled_by("1"));
  for (const char* v : {"true", "01", " 1", "", "1 "}) EXPECT_FALSE(enabled_by(v)) << v;
  EXPECT_FALSE(enabled_by(nullptr));
}

TEST(LipsyncProbe, FindsOneOnsetPerBeep) {
  Probe p;
  std::vector<float> s(48000 * 2, 0.0f);
  for (size_t f = 4800; f < 4800 + 4800; ++f)
    s[2 * f] = s[2 * f + 1] = static_cast<float>(0.1 * std::sin(2 * std::numbers::pi * 1000 * f / 48000.0));
  p.on_pcm(s, 2, 48000);
  ASSERT_EQ(p.beep_onsets().size(), 1u);
  EXPECT_DOUBLE_EQ(p.beep_onsets()[0], 100.0);
  p.on_pcm(s, 2, 48000);  // the next second: onset at 1100 ms
  ASSERT_EQ(p.beep_onsets().size(), 2u);
  EXPECT_DOUBLE_EQ(p.beep_onsets()[1], 1100.0);
  p.on_flush();
  EXPECT_TRUE(p.beep_onsets().empty());
  // 44.1 kHz: 44-frame blocks, so the onset at frame 4410 lands in block 100.
  Probe q;
  std::vector<float> m(44100, 0.0f);
  for (size_t f = 4410; f < 8820; ++f) m[f] = 0.2f * (f % 2 ? 1 : -1);
  q.on_pcm(m, 1, 44100);
  ASSERT_EQ(q.beep_onsets().size(), 1u);
  EXPECT_DOUBLE_EQ(q.beep_onsets()[0], 100.0);
}

TEST(LipsyncProbe, PairsFlashesWithAudibleBeeps) {
  Probe p;
  std::vector<float> s(48000 * 3 * 2, 0.0f);
  for (size_t f = 96000; f < 96000 + 4800; ++f) s[2 * f] = s[2 * f + 1] = (f % 2 ? 0.3f : -0.3f);  // beep at 2000 ms
  p.on_pcm(s, 2, 48000);
  const int64_t t = 100'000 * kMs;
  // Played reaches the onset: audible at now + latency.
  p.on_frame(1980, std::nullopt, 2000, 20, t);
  // Flash shown 30 ms after the beep became audible (t + 20 ms).
  p.on_frame(2041, t + 50 * kMs, 2040, 20, t + 50 * kMs);
  p.on_frame(2042, std::nullopt, 2041, 20, t + 60 * kMs);  // not a flash
  EXPECT_TRUE(p.offsets().empty());  // pairs only after a second
  p.on_frame(3000, std::nullopt, 3000, 20, t + 1051 * kMs);
  EXPECT_EQ(p.offsets(), std::vector<int64_t>{30});
  EXPECT_EQ(p.hud(), "lipsync +30 ms (median +30, max 30, n=1)");
  // A flash 12 ms before the beep.
  p.on_frame(4000, t + 8 * kMs, std::nullopt, 20, t + 1100 * kMs);
  p.on_frame(4020, std::nullopt, std::nullopt, 20, t + 1100 * kMs);  // same period: one flash
  p.on_frame(5000, std::nullopt, std::nullopt, 20, t + 2100 * kMs);
  EXPECT_EQ(p.offsets(), (std::vector<int64_t>{30, -12}));
  // The only beep 1001 ms away: no pairing.
  p.on_frame(6000, t + 1021 * kMs, std::nullopt, 20, t + 2100 * kMs);
  p.on_frame(6500, std::nullopt, std::nullopt, 20, t + 3100 * kMs);
  EXPECT_EQ(p.offsets().size(), 2u);
  // Beeps older than 5 s are forgotten.
  p.on_frame(8000, t + 6000 * kMs, std::nullopt, 20, t + 6000 * kMs);
  p.on_frame(8500, std::nullopt, std::nullopt, 20, t + 7100 * kMs);
  EXPECT_EQ(p.offsets().size(), 2u);
  EXPECT_EQ(Probe().hud(), "lipsync -");
  EXPECT_EQ(p.hud(), "lipsync -12 ms (median +30, max 30, n=2)");
}

}  // namespace
}  // namespace player::sync::lipsync_probe

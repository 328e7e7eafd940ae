/*
 * Checks the media clock without real waiting. Each fixture test sets the sink's played position,
 * its latency, the hold or starvation state and a hand-moved time, then compares the clock's
 * answer, log lines and fallback counter. Reads are steps in themselves: a test reads right after
 * changing the played position, so the quiet time that follows is measured from that read.
 */
#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "../player/fake_sinks.h"
#include "player/sync/media_clock.h"
#include "support/log_capture.h"

namespace player::sync {
namespace {

using namespace std::chrono_literals;
using player::HoldCell;
using player::StatsState;
using player::test::FixedAudioSink;

struct ClockFixture : ::testing::Test {
  // Kept away from the epoch, since make() takes an epoch origin to mean t0.
  SteadyClock::time_point t0 = SteadyClock::time_point{} + 1000h;
  SteadyClock::time_point now = t0;
  std::shared_ptr<FixedAudioSink> audio = std::make_shared<FixedAudioSink>();
  std::shared_ptr<HoldCell> hold = std::make_shared<HoldCell>();
  std::shared_ptr<StatsState> stats = std::make_shared<StatsState>();
  std::shared_ptr<RateMap> map = std::make_shared<RateMap>(48000);
  testing::LogCapture logs{"player::player::sync"};

  // The lambda reads the fixture's now, so moving now also moves clocks already made; a clock must
  // not be read after its fixture is gone.
  MediaClock make(int64_t target_us = 0, SteadyClock::time_point origin = {}) {
    if (origin == SteadyClock::time_point{}) origin = t0;
    return MediaClock(audio, origin, hold, stats, map, target_us, [this] { return now; });
  }
  // Reads the clock in ms with no pause time.
  int64_t at(MediaClock& c, SteadyClock::duration d = 0s) { return c.now_us(d) / 1000; }
};

// 3 s of wall less the 1 s origin and 30 ms latency gives 1970 ms, or 1470 with 500 ms of pause.
// The 5 s target does not enter these results.
TEST_F(ClockFixture, WithoutPlayedValueFollowsTheWallLessPausesAndLatency) {
  audio->played.reset();
  audio->latency_ms = 30;
  auto c = make(5'000'000, t0 + 1s);
  EXPECT_EQ(c.now_us(0s), 0);  // before the origin
  now = t0 + 3s;
  EXPECT_EQ(at(c), 2000 - 30);
  EXPECT_EQ(at(c, 500ms), 1500 - 30);
  EXPECT_EQ(at(c, 10s), 0);
}

// The target is added to the played time: 1000 + 100 + 50 gives 1150. After 500 ms without a
// change only 80 ms is added, giving 1180, and latency comes off after that cap.
TEST_F(ClockFixture, InterpolatesUpTo80msThenHolds) {
  audio->played = 0;
  auto c = make(1'000'000);
  EXPECT_EQ(at(c), 1000);  // nothing advanced yet: no interpolation
  now += 10ms;
  audio->played = 100;
  EXPECT_EQ(at(c), 1100);
  now += 50ms;
  EXPECT_EQ(at(c), 1150);
  now += 450ms;
  EXPECT_EQ(at(c), 1180);
  audio->latency_ms = 40;
  EXPECT_EQ(at(c), 1140);
}

TEST_F(ClockFixture, FallbackThresholdsAndReadopt) {
  struct Case {
    bool advanced;
    std::chrono::milliseconds quiet_ok, quiet_fallback;
  } cases[] = {{false, 4999ms, 5000ms}, {true, 2999ms, 3000ms}};
  for (const auto& k : cases) {
    // The cases share the fixture's stats, so the counter must start again.
    stats->clock_wall_fallbacks = 0;
    now = t0;
    audio->played = 0;
    auto c = make();
    at(c);
    if (k.advanced) {
      audio->played = 200;
      at(c);
    }
    const int64_t base = k.advanced ? 200 : 0;
    now = t0 + k.quiet_ok;
    EXPECT_EQ(at(c), base + (k.advanced ? 80 : 0));
    EXPECT_EQ(stats->clock_wall_fallbacks.load(), 0u);
    logs.take();
    now = t0 + k.quiet_fallback;
    // The wall takes over from the frozen position without the interpolated 80 ms: the advanced
    // case reads 280 at 2999 ms and 200 at 3000 ms.
    EXPECT_EQ(at(c), base);  // no jump at the switch
    EXPECT_EQ(stats->clock_wall_fallbacks.load(), 1u);
    auto lines = logs.take();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], "[clock] audio position frozen at " + std::to_string(base) + "ms for " +
                            std::to_string(k.quiet_fallback.count()) +
                            "ms while playing                  (ever_advanced=" + (k.advanced ? "true" : "false") +
                            ") — master clock falls back to the wall;                  the audio output is dead or "
                            "absent");
    now += 1s;
    EXPECT_EQ(at(c), base + 1000);  // wall mode
    EXPECT_EQ(at(c, 400ms), base + 600);
    EXPECT_EQ(stats->clock_wall_fallbacks.load(), 1u);
  }
}

// The wall resumes from 100 and reaches 1100 a second later, so the audio returns at 1300, 1301 or
// 899. The clock adopts each value; only the message differs.
TEST_F(ClockFixture, ReadoptLogsInfoAtExactly200AndWarnsAt201) {
  for (int64_t diff : {200, 201, -201}) {
    now = t0;
    audio->played = 0;
    auto c = make();
    at(c);
    audio->played = 100;
    at(c);
    now = t0 + 3s;
    at(c);  // falls back at base 100
    now += 1s;
    logs.take();
    audio->played = static_cast<uint64_t>(1100 + diff);
    EXPECT_EQ(at(c), 1100 + diff);
    auto lines = logs.take();
    ASSERT_EQ(lines.size(), 1u) << diff;
    std::string p = std::to_string(1100 + diff);
    if (diff == 200)
      EXPECT_EQ(lines[0], "[clock] audio position advancing again at " + p + "ms — re-adopting the audio master");
    else if (diff > 0)
      EXPECT_EQ(lines[0], "[clock] audio position advancing again at " + p +
                              "ms, 201ms ahead of the wall clock — re-anchoring to the audio master (picture skips once)");
    else
      EXPECT_EQ(lines[0], "[clock] audio position advancing again at " + p +
                              "ms, 201ms behind the wall clock — re-anchoring to the audio master (picture holds once)");
  }
}

// The hold value is 500, so 600 is just 100 ms past it and keeps the 5 s threshold, while 750 is
// exactly 250 ms past and restores 3 s.
TEST_F(ClockFixture, PausedOrStarvingNeverFallsBackAndHoldLengthensThreshold) {
  audio->played = 0;
  auto c = make();
  at(c);
  audio->played = 500;
  at(c);
  hold->set();
  now += 60s;
  EXPECT_EQ(at(c), 500);  // no interpolation while held
  hold->clear();
  stats->audio_starving = true;
  now += 60s;
  EXPECT_EQ(at(c), 500);
  stats->audio_starving = false;
  EXPECT_EQ(stats->clock_wall_fallbacks.load(), 0u);
  // Released from hold but less than 250 ms played since: 5 s threshold.
  audio->played = 600;
  const auto adopt = now;
  at(c);
  now = adopt + 4s;
  at(c);
  EXPECT_EQ(stats->clock_wall_fallbacks.load(), 0u);
  now = adopt + 5s;
  at(c);
  EXPECT_EQ(stats->clock_wall_fallbacks.load(), 1u);
  // 250 ms past the hold value: back to 3 s.
  audio->played = 750;
  const auto adopt2 = now;
  at(c);
  now = adopt2 + 3s;
  at(c);
  EXPECT_EQ(stats->clock_wall_fallbacks.load(), 2u);
}

// 10 ms played less 500 ms latency would be negative. At rate 2.0 from zero, 1000 ms played is
// 2000 ms of media.
TEST_F(ClockFixture, NegativeIsZeroAndRateMapApplies) {
  audio->played = 10;
  audio->latency_ms = 500;
  auto c = make();
  EXPECT_EQ(c.now_us(0s), 0);
  map->record(0, 0, 2.0);
  audio->latency_ms = 0;
  audio->played = 1000;
  EXPECT_EQ(at(c), 2000);
}

// Only the excess of the third argument over the fourth is subtracted: 5 s less (3 s - 1 s) is 3
// s, and 1 s against 3 s takes nothing off.
TEST(WallPlayed, NeverUnderflows) {
  const auto t = SteadyClock::time_point{} + 10h;
  EXPECT_EQ(clock::wall_played(t, t + 1s, 0s, 0s), 0s);
  EXPECT_EQ(clock::wall_played(t + 5s, t, 1s, 3s), 5s);
  EXPECT_EQ(clock::wall_played(t + 5s, t, 3s, 1s), 3s);
  EXPECT_EQ(clock::wall_played(t + 5s, t, 9s, 1s), 0s);
  // Two reads may return the same value, so equality passes.
  uint64_t a = clock::clock_monotonic_ns(), b = clock::clock_monotonic_ns();
  EXPECT_LE(a, b);
}

}  // namespace
}  // namespace player::sync

// The transport's number rules and the ordered preference writer.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include <boost/asio/io_context.hpp>

#include "prefs/pref_writer.h"
#include "playback/transport_rules.h"
#include "support/run_io.h"

namespace {

using namespace std::chrono_literals;
constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr uint64_t kU64 = std::numeric_limits<uint64_t>::max();

// A duration of 0 stands for a length not known yet. The two fields of the target saturate
// separately: with no duration, infinity gives the int64 maximum of nanoseconds in `position` but
// the uint64 maximum in `ms`, so there neither can be worked out from the other.
TEST(Transport, SeekToStaysWithinTheTitle) {
  struct Row {
    float secs;
    uint64_t duration_ms;
    std::chrono::nanoseconds ns;
    uint64_t ms;
  } rows[] = {
      {-1.0f, 600'000, 0ns, 0},
      {kNaN, 600'000, 0ns, 0},
      {-kInf, 600'000, 0ns, 0},
      {12.5f, 600'000, 12'500ms, 12'500},
      {kInf, 600'000, 600s, 600'000},
      {1e30f, 600'000, 600s, 600'000},
      // Before the duration is known only the range of the types bounds it.
      {kInf, 0, std::chrono::nanoseconds(std::numeric_limits<int64_t>::max()), kU64},
      {1e30f, 0, std::chrono::nanoseconds(std::numeric_limits<int64_t>::max()), kU64},
  };
  for (const auto& r : rows) {
    auto t = transport::seek_to_target(r.secs, r.duration_ms);
    EXPECT_EQ(t.position, r.ns) << r.secs << " " << r.duration_ms;
    EXPECT_EQ(t.ms, r.ms) << r.secs << " " << r.duration_ms;
  }
  EXPECT_EQ(transport::secs_to_ms(kInf), kU64);
  EXPECT_EQ(transport::secs_to_ms(kNaN), 0u);
  EXPECT_EQ(transport::secs_to_ms(-3.0f), 0u);
}

// Deltas are signed and saturate at the int64 limits; NaN counts as no move at all.
TEST(Transport, RelativeSeeks) {
  EXPECT_EQ(transport::delta_ms(-10.0f), -10'000);
  EXPECT_EQ(transport::delta_ms(kNaN), 0);
  EXPECT_EQ(transport::delta_ms(kInf), std::numeric_limits<int64_t>::max());
  EXPECT_EQ(transport::delta_ms(-kInf), std::numeric_limits<int64_t>::min());
  // -10 s at 4 s: 0 for both; +10 s 3 s before the end: past the end for
  // the player, the end for the back end's copy.
  EXPECT_EQ(transport::offset_ms(4'000, -10'000), 0u);
  EXPECT_EQ(transport::offset_within(4'000, -10'000, 600'000), 0u);
  EXPECT_EQ(transport::offset_ms(597'000, 10'000), 607'000u);
  EXPECT_EQ(transport::offset_within(597'000, 10'000, 600'000), 600'000u);
  // The extremes of the sum: a result past the top stays at the maximum, while the int64 minimum,
  // which has no positive int64 counterpart, still takes off exactly 2^63 and leaves 2^63 - 1.
  EXPECT_EQ(transport::offset_ms(kU64 - 5, std::numeric_limits<int64_t>::max()), kU64);
  EXPECT_EQ(transport::offset_ms(kU64, std::numeric_limits<int64_t>::min()), kU64 - (uint64_t{1} << 63));
  EXPECT_EQ(transport::ms_to_duration(61'250), 61'250ms);
  // This many milliseconds does not fit in int64 nanoseconds; the count has to stay positive
  // rather than wrap below zero.
  EXPECT_EQ(transport::ms_to_duration(kU64).count() > 0, true);
}

TEST(Transport, VolumeAndVideoSize) {
  EXPECT_EQ(transport::volume_value(0.4f), 0.4f);
  EXPECT_EQ(transport::volume_value(-0.5f), 0.0f);
  EXPECT_EQ(transport::volume_value(7.0f), 1.0f);
  EXPECT_FALSE(transport::volume_value(kNaN));
  EXPECT_FALSE(transport::volume_value(kInf));
  // Sizes are scaled, cut to whole pixels and held between 1 and the uint32 maximum: 1280 x 1.5 is
  // 1920, 100.7 becomes 100, and zero, negative and NaN sizes become 1.
  struct Row {
    float w, h;
    double scale;
    uint32_t pw, ph;
  } rows[] = {
      {1280, 720, 1.5, 1920, 1080}, {0, 0, 2.0, 1, 1},    {-5, 100.7f, 1.0, 1, 100},
      {kNaN, kNaN, 1.0, 1, 1},      {1e12f, 1e12f, 1.0, 0xFFFFFFFFu, 0xFFFFFFFFu},
  };
  for (const auto& r : rows)
    EXPECT_EQ(transport::physical_size(r.w, r.h, r.scale), (std::pair<uint32_t, uint32_t>{r.pw, r.ph})) << r.w;
}

TEST(PrefWriter, FastChangesAreSavedInOrder) {
  boost::asio::io_context io;
  auto state = std::make_shared<player::rt::AsyncLocked<AppState>>();
  std::vector<bool> saved;
  bool muted = false;
  {
    // The save fails each time it is called, and still a hundred writes must give a hundred saves,
    // neither merged nor cut short.
    prefs_io::PrefWriter w(io.get_executor(), state, [&](const AppState& s) {
      saved.push_back(s.preferred_muted);
      return player::Status(player::Err(player::Error("disk full")));  // dropped
    });
    for (int i = 0; i < 100; ++i) {
      muted = !muted;
      // The value is captured by copy: the change runs later, when `io` is driven, and a reference
      // would by then read the last toggle.
      w.write([m = muted](AppState& s) { s.preferred_muted = m; });
    }
    run_task(io, w.flush());
  }
  ASSERT_EQ(saved.size(), 100u);
  // The first toggle sets true, so the even indexes hold true.
  for (size_t i = 0; i < saved.size(); ++i) EXPECT_EQ(saved[i], i % 2 == 0) << i;
  EXPECT_FALSE((*state->try_lock())->preferred_muted);  // 100 toggles: back to unmuted
  io.run();  // the writer's task ends with the writer
}

}  // namespace

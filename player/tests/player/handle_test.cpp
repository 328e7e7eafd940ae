// The player handle: construction, clones, buffer configuration, outputs,
// and the small helpers.
#include <chrono>
#include <cstdlib>
#include <functional>
#include <future>
#include <string>
#include <vector>

#include <boost/asio/post.hpp>
#include <gtest/gtest.h>

#include "fake_sinks.h"
#include "player/player.h"
#include "rt/instant.h"
#include "rt/runtime.h"
#include "support/log_capture.h"
#include "utils/log.h"

namespace player::player {
namespace {

using namespace std::chrono_literals;

// Gives each test its own runtime, network scope and sinks. The runtime is declared first because
// the network scope is built from its executor, and members are destroyed in reverse order.
class HandleTest : public ::testing::Test {
 protected:
  rt::Runtime rt{2, 1};
  net::NetScope net{rt.executor()};
  std::shared_ptr<test::FixedVideoSink> video = std::make_shared<test::FixedVideoSink>();
  std::shared_ptr<test::FixedAudioSink> audio = std::make_shared<test::FixedAudioSink>();
  // Each call builds a separate player, but all of them share the fixture's two sinks.
  Player make() { return Player::from_renderers(net.context(), video, audio); }
};

TEST_F(HandleTest, FreshPlayerHasOnlyIdleInItsRingAndZeroCounters) {
  auto p = make();
  // Asks for far more entries than expected, so a size of 1 shows that construction logged nothing
  // besides the idle event.
  auto ring = p.stats()->debug.recent(100);
  ASSERT_EQ(ring.size(), 1u);
  EXPECT_EQ(ring[0].text, "idle");
  EXPECT_STREQ(ring[0].kind, "event");
  EXPECT_EQ(ring[0].position_ms, 0u);
  EXPECT_EQ(p.bus()->receiver_count(), 0u);
  EXPECT_EQ(p.buffer_config(), BufferConfig{});
  EXPECT_EQ(p.strategy()->to_string(), "Manual");
  EXPECT_EQ(p.profile()->to_string(), "Adaptive");
  EXPECT_EQ(p.slots().pixel_cap.load(), std::numeric_limits<size_t>::max());
  EXPECT_EQ(p.slots().next_buffering_reason.get(), BufferingReason::Initial);
  EXPECT_EQ(p.slots().direct_window.lease(), 0u);
  EXPECT_FALSE(p.slots().representation_cell.get());
  EXPECT_EQ(p.stats()->frames_decoded.load(), 0u);
  EXPECT_EQ(p.stats()->decoder.get(), "");
  // The position cell is the ring's position source.
  p.slots().position_ms->store(1234);
  // The entry is stamped with the cell's value at the moment of logging, so storing 1234 first is
  // what the next check relies on.
  p.stats()->debug.log("seek", "x");
  EXPECT_EQ(p.stats()->debug.recent(1)[0].position_ms, 1234u);
}

// The variable is read when a player is built, so it has to be set before make(). Only its
// presence counts: even "0" turns the flag on.
TEST_F(HandleTest, ForceEightBitWhenTheVariableIsPresentEvenEmpty) {
  ::unsetenv("PLAYER_VT_FORCE_8BIT");
  EXPECT_FALSE(make().slots().force_8bit);
  ::setenv("PLAYER_VT_FORCE_8BIT", "", 1);
  EXPECT_TRUE(make().slots().force_8bit);
  ::setenv("PLAYER_VT_FORCE_8BIT", "0", 1);
  EXPECT_TRUE(make().slots().force_8bit);
  ::unsetenv("PLAYER_VT_FORCE_8BIT");
}

TEST_F(HandleTest, BufferConfigIsClampedAndLogged) {
  testing::LogCapture logs(testing::LogCapture::up_to(log::Level::Info));
  auto p = make();
  struct Row {
    BufferConfig in, out;
  };
  // The fields are max_secs, min_secs, max_bytes and network_outage_secs. The floors are 2, none,
  // 1'048'576 and 5; values at or above them pass unchanged. In the second row min_secs stays 7
  // although max_secs becomes 2, so the two are not reconciled with each other.
  std::vector<Row> rows = {
      {{0, 0, 0, 0}, {2, 0, 1'048'576, 5}},
      {{1, 7, 5, 5}, {2, 7, 1'048'576, 5}},
      {{2, 30, 1'048'576, 1}, {2, 30, 1'048'576, 5}},
      {{3, 30, 1'048'577, 6}, {3, 30, 1'048'577, 6}},
      {{60, 60, 268'435'456, 120}, {60, 60, 268'435'456, 120}},
  };
  for (const auto& r : rows) {
    p.set_buffer_config(r.in);
    EXPECT_EQ(p.buffer_config(), r.out) << r.in.to_string();
  }
  logs.stop();
  const auto logged = logs.starting_with("[buffer]");
  // One line per call, even where nothing had to be clamped, and it shows the values after
  // clamping.
  ASSERT_EQ(logged.size(), rows.size());
  EXPECT_EQ(logged[0], "[buffer] config BufferConfig { max_secs: 2, min_secs: 0, max_bytes: 1048576, "
                       "network_outage_secs: 5 }");
  // Another clone sees the same configuration.
  EXPECT_EQ(p.clone().buffer_config().max_bytes, 268'435'456u);
}

TEST_F(HandleTest, ACloneKeepsItsOwnBaseUrlAndManifestButSharesTheRest) {
  auto first = make();
  // Cloned before anything is set, so it can tell shared state, which it will see, from per-clone
  // fields, which stay empty.
  auto early = first.clone();
  auto opener = first.clone();
  opener.base_url = "https://cdn.example/title/";
  manifest::Manifest m;
  m.content = "<MPD/>";
  m.mpd.media_presentation_duration = "PT1M";
  opener.manifest = m;
  tracks::Tracks t;
  t.duration = 60s;
  opener.slots().tracks.set(t);
  tracks::VideoRepresenation v;
  v.id = 7;
  opener.slots().video_representation.set(v);

  EXPECT_FALSE(early.base_url);
  EXPECT_FALSE(early.manifest);
  ASSERT_TRUE(early.slots().tracks.get());
  EXPECT_EQ(early.slots().tracks.get()->duration, 60s);
  EXPECT_EQ(early.slots().video_representation.get()->id, 7u);
  // A clone copies the base URL and manifest its source holds at that moment, so this later one
  // has them.
  auto later = opener.clone();
  EXPECT_EQ(later.base_url, opener.base_url);
  ASSERT_TRUE(later.manifest);
  EXPECT_EQ(later.manifest->content, "<MPD/>");
  // Compares addresses: the clones use one slots object, not equal copies.
  EXPECT_EQ(&later.slots(), &early.slots());
}

TEST_F(HandleTest, EmitErrorReachesSubscribersAndTheRing) {
  auto p = make();
  // Subscribing comes first so that the receiver exists when the error is sent from a temporary
  // clone over the shared bus.
  auto rx = p.bus()->subscribe();
  p.clone().emit_error(PlayerErrorKind::http(503), "http 503");
  auto got = rx.try_recv();
  ASSERT_TRUE(got);
  EXPECT_EQ(std::get<0>(*got), PlayerEvent(events::Error{PlayerErrorKind::http(503), "http 503"}));
  EXPECT_EQ(p.stats()->debug.recent(1)[0].text, "ERROR Http { status: 503 }: http 503");
}

TEST_F(HandleTest, FrameReadyCallbackAndCurrentTexture) {
  auto p = make();
  int calls = 0;
  p.set_frame_ready_callback([&] { ++calls; });
  video->target->publish();
  p.set_frame_ready_callback([&] { calls += 10; });
  video->target->publish();
  // The first publish adds 1 and the second adds 10. Had the second callback been added beside the
  // first instead of replacing it, the total would be 12.
  EXPECT_EQ(calls, 11);
  auto tex = p.current_video_texture();
  ASSERT_TRUE(tex);
  EXPECT_EQ(tex->width(), 1280u);
  EXPECT_EQ(tex.get(), video->target->texture.get());
}

TEST_F(HandleTest, WithoutOffscreenTargetTheCallbackIsDroppedAndTheTextureStopsTheProcess) {
  auto windowed = std::make_shared<test::FixedVideoSink>();
  windowed->target = nullptr;
  auto p = Player::from_renderers(net.context(), windowed, audio);
  p.set_frame_ready_callback([] { FAIL(); });  // nothing to install it on
  GTEST_FLAG_SET(death_test_style, "threadsafe");  // the runtime's threads are running
  EXPECT_DEATH(p.current_video_texture(), "current_video_texture requires offscreen mode");
}

TEST_F(HandleTest, StartPositionStopSignalsAndRepresentationCell) {
  auto p = make();
  p.set_start_position(90s);
  EXPECT_EQ(p.slots().start_position.get(), 90s);
  auto old_stop = p.stop_signal();
  // Made through a clone, yet the original must hand it out too: the current stop signal is
  // shared, while the old one stays usable by whoever still holds it.
  auto fresh = p.clone().new_stop_signal();
  EXPECT_NE(old_stop, fresh);
  EXPECT_EQ(p.stop_signal(), fresh);
  old_stop->signal();
  EXPECT_FALSE(p.stop_signal()->is_set());  // a new generation starts unstopped
  auto cell = std::make_shared<RepresentationCell>();
  p.slots().representation_cell.set(cell);
  tracks::VideoRepresenation v;
  v.id = 3;
  // Written through the slot and read through the test's own pointer, which shows that the slot
  // shares the cell instead of copying it.
  p.slots().representation_cell.get()->set(v);
  EXPECT_EQ(cell->get()->id, 3u);
  p.slots().representation_cell.set(nullptr);  // between generations
  EXPECT_FALSE(p.slots().representation_cell.get());
}

TEST_F(HandleTest, ReadyNotificationsKeepARaiseMadeBeforeTheWait) {
  auto p = make();
  p.slots().video_ready.notify_one();
  // The wait would hang if the earlier raise were lost. The player is passed as a parameter, not
  // captured, because a coroutine keeps its parameters in its frame while captures live in the
  // lambda object, which may be gone sooner.
  rt.block_on([](Player p) -> rt::Task<void> { co_await p.slots().video_ready.notified(); }(p));
  SUCCEED();
}

// What lands as a delayed resume fires: the member's pause and a seek both
// came after the resume was scheduled, so the player stays held; with
// nothing in between it resumes. One worker thread: what the hook posts runs
// once the resume's step has ended.
// What clock_position reports across a seek landing, a rebuffer and a pause
// never steps back while playing forward; a seek back is taken at once.
TEST_F(HandleTest, ThePositionNeverStepsBackWhilePlayingForward) {
  // One input to the position clock. Seek and Cell use only ms, Starving and Held use only on, and
  // Sample uses all three.
  struct Step {
    enum Kind { Sample, Starving, Held, Seek, Cell } kind;
    int64_t ms = 0;       // the sample's position, the seek target or the cell's value
    int64_t age_ms = 0;   // how long ago the sample was taken
    bool on = true;       // the sample advanced; the flag is set
  };
  struct Row {
    const char* name;
    std::vector<Step> steps;
    int64_t last_ms;  // the last report (at least)
  };
  using S = Step;
  // In the first row, a report that adds the 240 ms age to 10'000 is near 10'240, so the later
  // 10'040 sample must not pull it back. In the pause row the sample is 20 s old after the hold
  // ends; counting that age would report about 27'000 and break the upper bound.
  const Row rows[] = {
      {"rebuffer",
       {{S::Sample, 10'000}, {S::Sample, 10'000, 240}, {S::Starving}, {S::Starving, 0, 0, false},
        {S::Sample, 10'040}, {S::Sample, 10'300}},
       10'300},
      {"seek landing before its target",
       {{S::Sample, 5'000}, {S::Seek, 20'000}, {S::Cell, 20'000}, {S::Sample, 19'900, 0, false},
        {S::Sample, 19'940}, {S::Sample, 20'020}},
       20'020},
      {"pause held and resumed",
       {{S::Sample, 7'000, 30}, {S::Held}, {S::Held, 0, 0, false}, {S::Sample, 7'000, 20'000},
        {S::Sample, 7'040}},
       7'040},
      {"seek back is taken",
       {{S::Sample, 30'000}, {S::Seek, 29'800}, {S::Cell, 29'800}, {S::Sample, 29'800, 0, false}},
       29'800},
  };
  for (const Row& row : rows) {
    auto p = make();
    std::optional<std::chrono::nanoseconds> last;
    bool after_seek = false;
    for (const Step& step : row.steps) {
      switch (step.kind) {
        case S::Sample:
          // The sample is backdated by its age, and its position is given in microseconds: 7'000
          // ms becomes 7'000'000.
          p.stats()->clock_sample.set(ClockSample{std::chrono::steady_clock::now() - std::chrono::milliseconds(step.age_ms),
                                                  static_cast<uint64_t>(step.ms * 1000), 1.0, step.on});
          break;
        case S::Starving: p.stats()->video_starving.store(step.on); break;
        case S::Held:
          if (step.on) p.slots().hold.set();
          else p.slots().hold.clear();
          break;
        case S::Seek:
          p.seek(std::chrono::milliseconds(step.ms));
          after_seek = true;
          break;
        case S::Cell: p.slots().position_ms->store(static_cast<uint64_t>(step.ms)); break;
      }
      const auto now = p.clock_position().position;
      if (last && !after_seek) EXPECT_GE(now, *last) << row.name << " at step " << (&step - row.steps.data());
      // A seek step leaves the flag set, so the comparison is skipped for the seek and for the
      // step after it. Checking resumes from the position reported there.
      if (step.kind != S::Seek) after_seek = false;
      last = now;
    }
    EXPECT_GE(*last, std::chrono::milliseconds(row.last_ms)) << row.name;
    // The margin leaves room for time passing between taking the sample and reading the clock, yet
    // still catches a report that ran ahead.
    EXPECT_LT(*last, std::chrono::milliseconds(row.last_ms + 250)) << row.name;
  }
}

TEST(DelayedResume, APauseOrSeekLandingAsItFiresWins) {
  struct Row {
    const char* name;
    std::function<void(Player&)> lands;
    bool held_after;
    bool audio_paused_after;
  };
  const Row rows[] = {
      {"pause", [](Player& p) { (void)p.pause_by_user(); }, true, true},
      {"seek", [](Player& p) { p.seek(10s); }, true, true},
      {"nothing", [](Player&) {}, false, false},
  };
  for (const Row& row : rows) {
    rt::Runtime one{1, 1};
    net::NetScope net{one.executor()};
    auto audio = std::make_shared<test::FixedAudioSink>();
    auto p = Player::from_renderers(net.context(), std::make_shared<test::FixedVideoSink>(), audio);
    // The player must be held first, so that the resume has something to release and the "nothing"
    // row shows a real change.
    ASSERT_TRUE(p.pause_by_user());
    std::promise<void> settled;
    // The hook is stored in the player's own slots, so it holds a weak handle; a strong one would
    // form a cycle that keeps the player alive.
    p.slots().resume_hook.set([&, w = p.downgrade()] {
      if (auto q = w.lock()) row.lands(*q);
      boost::asio::post(one.executor(), [&] { settled.set_value(); });
    });
    p.resume_after(0ms);
    settled.get_future().wait();
    EXPECT_EQ(p.slots().hold.is_held(), row.held_after) << row.name;
    EXPECT_EQ(audio->paused.load(), row.audio_paused_after) << row.name;
  }
}

// Only the times differ between segments; seconds become whole microseconds, so 2.5 gives
// 2'500'000.
tracks::Segment seg(double start_s, double end_s) {
  auto s = tracks::Segment::make("https://h/", "v.mp4", 0, 1);
  s.start = std::chrono::microseconds(static_cast<int64_t>(start_s * 1e6));
  s.end = std::chrono::microseconds(static_cast<int64_t>(end_s * 1e6));
  return s;
}

// Lays segments end to end from zero: {2, 6, 4} gives 0–2, 2–8 and 8–12.
std::vector<tracks::Segment> lasting(std::initializer_list<double> secs) {
  std::vector<tracks::Segment> out;
  double t = 0;
  for (double d : secs) {
    out.push_back(seg(t, t + d));
    t += d;
  }
  return out;
}

TEST(TypicalSegmentSecs, Table) {
  EXPECT_EQ(typical_segment_secs(lasting({2, 6, 4, 4})), 4.0);
  EXPECT_EQ(typical_segment_secs(lasting({2, 4, 6})), 4.0);
  EXPECT_EQ(typical_segment_secs(lasting({2, 6})), 6.0);  // the upper middle
  EXPECT_EQ(typical_segment_secs({}), std::nullopt);
  // Lengths of 0 and -1 s are left out, so nothing remains and the answer is the same as for an
  // empty list.
  EXPECT_EQ(typical_segment_secs(std::vector{seg(5, 5), seg(7, 6)}), std::nullopt);
  // Only the first 16 count: sixteen 2 s segments and then many long ones.
  auto many = lasting({2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9});
  // Over the whole list the upper middle would be 9, so 2 shows that the limit applies before the
  // median is taken.
  EXPECT_EQ(typical_segment_secs(many), 2.0);
  auto zero_first = std::vector{seg(0, 0), seg(0, 3), seg(3, 5)};
  // Dropping the zero length leaves 2 and 3, whose upper middle is 3; keeping it would give 2.
  EXPECT_EQ(typical_segment_secs(zero_first), 3.0);
}

TEST(InstantAgo, ClampsAtTheClockOrigin) {
  using TP = std::chrono::steady_clock::time_point;
  TP now(std::chrono::seconds(10));
  EXPECT_EQ(rt::instant_ago(3s, now), TP(7s));
  EXPECT_EQ(rt::instant_ago(10s, now), TP(0s));
  // Going back past the origin returns now itself, not the origin: 11 s before a clock at 10 s
  // gives 10 s, while exactly 10 s back still gives 0.
  EXPECT_EQ(rt::instant_ago(11s, now), now);
  auto real = rt::instant_ago(1ms);
  EXPECT_LE(real, std::chrono::steady_clock::now());
}

}  // namespace
}  // namespace player::player

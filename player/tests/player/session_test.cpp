// The handle's decisions that need no media: base URLs, buffer sizing, the
// generation's start point and end report, and the bitrate tick.
#include <chrono>
#include <string>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "fake_sinks.h"
#include "player/play_task.h"
#include "player/player.h"
#include "rt/runtime.h"

namespace player::player {
namespace {

using namespace std::chrono_literals;
using tracks::Segment;
using tracks::SegmentList;
using tracks::VideoRepresenation;

// The base is what stands up to and including the last slash of the path. The query and fragment
// are dropped, a port is kept, and a URL without a path gets "/", so relative names can be
// appended directly.
TEST(BaseUrl, CutsTheFileNameQueryAndFragment) {
  struct Case {
    const char* in;
    const char* want;
  };
  for (const Case& c : {
           Case{"https://host/a/b/manifest.mpd?x=1#f", "https://host/a/b/"},
           Case{"https://host/manifest.mpd", "https://host/"},
           Case{"https://host/a/b/", "https://host/a/b/"},
           Case{"http://host:8080/x/y.mpd", "http://host:8080/x/"},
           Case{"https://host", "https://host/"},
       }) {
    auto got = Player::parse_base_url(c.in);
    ASSERT_TRUE(got.ok()) << c.in << ": " << got.error().full();
    EXPECT_EQ(*got, c.want) << c.in;
  }
  // These are well-formed URLs that still give no base. The file URL is refused with the same
  // message as the other two, although it has a path with slashes.
  for (const char* bad : {"mailto:someone@example.com", "data:text/plain,hello", "file:///tmp/a.mpd"}) {
    auto got = Player::parse_base_url(bad);
    ASSERT_FALSE(got.ok()) << bad;
    EXPECT_EQ(got.error().full(), "Cannot modify path segments") << bad;
  }
  EXPECT_FALSE(Player::parse_base_url("not a url").ok());
}

// Builds count equal segments that lie back to back from time zero. Only the segment length and
// the bandwidth differ between callers, since those are what buffer sizing and the bitrate tick
// are tested on.
VideoRepresenation rep_with(double seg_secs, uint64_t bandwidth, size_t count = 8) {
  VideoRepresenation r;
  r.bandwidth = bandwidth;
  std::vector<Segment> segs;
  for (size_t i = 0; i < count; ++i) {
    Segment s;
    // Both edges are computed from the index instead of by adding up lengths. The end of segment i
    // and the start of segment i + 1 come from the same product, so truncation to microseconds
    // leaves no gap or overlap and does not accumulate.
    s.start = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::duration<double>(seg_secs * i));
    s.end = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::duration<double>(seg_secs * (i + 1)));
    segs.push_back(s);
  }
  r.segments = SegmentList(std::move(segs));
  return r;
}

TEST(BufferTargets, SegmentsInFlightAndRefill) {
  struct Case {
    BufferConfig config;
    double seg;
    uint64_t bps;
    size_t in_flight;
    std::optional<size_t> refill;
  };
  // The first two numbers are seconds of media and the third is a limit in bytes. With 4-second
  // segments, 60 s gives 15 in flight.
  const BufferConfig app{60, 60, 268'435'456, 180};
  // Time sets the count first, then the byte limit can lower it. At 8 Mbit/s a 4 s segment is 4
  // MB, so 256 MiB would hold 67 and the 15 from time stands. At 50 Mbit/s a 2 s segment is 12.5
  // MB, and the default byte limit brings 15 down to 8. With 0.2 s segments, 30 s would need 150,
  // but a further limit stops at 60. A refill level exists only where the second number is below
  // the first: 20 s / 4 s = 5.
  for (const Case& c : {
           Case{app, 4.0, 8'000'000, 15, std::nullopt},
           Case{BufferConfig{}, 2.0, 50'000'000, 8, std::nullopt},
           Case{BufferConfig{30, 30, 1ull << 40, 180}, 0.2, 1000, 60, std::nullopt},
           Case{BufferConfig{60, 20, 268'435'456, 180}, 4.0, 8'000'000, 15, 5},
           // The byte cap never goes below two segments.
           Case{BufferConfig{60, 60, 1'048'576, 180}, 4.0, 80'000'000, 2, std::nullopt},
       }) {
    const auto rep = rep_with(c.seg, c.bps);
    const auto t = buffer_targets(c.config, &rep);
    EXPECT_EQ(t.in_flight, c.in_flight) << c.seg << " s at " << c.bps;
    EXPECT_EQ(t.refill, c.refill) << c.seg << " s at " << c.bps;
  }
  // No representation: 2-second segments, no byte cap.
  EXPECT_EQ(buffer_targets(BufferConfig{}, nullptr).in_flight, 15u);
}

// The requested position counts from the start of the title, while the target and the discard
// limit are on the media timeline. The origin, taken from the first video segment, links the two.
TEST(StartPoint, DiscardBelowOnlyInsideASegment) {
  // Video starts at media time 10 s (the origin); 2-second segments.
  std::vector<Segment> v, a;
  for (int i = 0; i < 5; ++i) {
    Segment s;
    s.start = std::chrono::seconds(10 + 2 * i);
    s.end = std::chrono::seconds(12 + 2 * i);
    v.push_back(s);
    a.push_back(s);
  }
  const SegmentList video(v), audio(a);
  // 10 s + 5 s = 15 s falls in the segment from 14 s to 16 s, which is index 2. Its start is
  // reported relative to the origin, 14 - 10 = 4 s, and samples from 14 s up to 15 s have to be
  // decoded but not shown.
  auto inside = start_point(video, audio, 5s);
  EXPECT_EQ(inside.origin, 10s);
  EXPECT_EQ(inside.target, 15s);
  EXPECT_EQ(inside.video_index, 2u);
  EXPECT_EQ(inside.audio_index, 2u);
  EXPECT_EQ(inside.segment_start, 4s);
  EXPECT_EQ(inside.discard_below_us, 15'000'000u);  // the target

  // 14 s is both the end of segment 1 and the start of segment 2, and the later one is chosen.
  // Nothing precedes the target in it, so the discard limit is 0 and not 14'000'000.
  auto at_start = start_point(video, audio, 4s);
  EXPECT_EQ(at_start.video_index, 2u);
  EXPECT_EQ(at_start.discard_below_us, 0u);

  // 70 s lies beyond the last segment, so the index stops at 4. The discard limit is held at that
  // segment's end, 20 s, instead of following the target.
  auto past = start_point(video, audio, 60s);
  EXPECT_EQ(past.video_index, 4u);
  EXPECT_EQ(past.audio_index, 4u);
  EXPECT_EQ(past.discard_below_us, 20'000'000u);  // the last segment's end

  auto zero = start_point(video, audio, 0s);
  EXPECT_EQ(zero.video_index, 0u);
  EXPECT_EQ(zero.discard_below_us, 0u);

  // Positions near the top of the range saturate rather than wrap to the start.
  for (auto huge : {std::chrono::nanoseconds::max(), std::chrono::nanoseconds(9'223'372'036'854'000'000),
                    std::chrono::nanoseconds::max() - 5s}) {
    SCOPED_TRACE(huge.count());
    // All three positions are less than 10 s below the largest nanosecond count, so adding the 10
    // s origin would overflow. A wrapped sum would be negative and select segment 0.
    auto p = start_point(video, audio, huge);
    EXPECT_EQ(p.video_index, 4u);
    EXPECT_EQ(p.audio_index, 4u);
    EXPECT_GT(p.target, 20s);
    EXPECT_EQ(p.discard_below_us, 20'000'000u);
  }
}

// The first segment starts at 80 ms, so the length taken from the segments is 6080 - 80 = 6000 ms,
// not the raw end time. A nonzero duration takes precedence over it: 5 s wins although the
// segments reach 6 s. With neither a duration nor segments there is no upper bound, and the
// position passes through unchanged.
TEST(StartPoint, PositionIsKeptWithinTheTitle) {
  std::vector<Segment> v;
  for (int i = 0; i < 3; ++i) {
    Segment s;
    s.start = std::chrono::milliseconds(80 + 2000 * i);
    s.end = std::chrono::milliseconds(80 + 2000 * (i + 1));
    v.push_back(s);
  }
  const SegmentList video(v), none;
  const auto huge = std::chrono::nanoseconds::max();
  struct Case {
    std::chrono::nanoseconds position, duration;
    const SegmentList& segments;
    std::chrono::nanoseconds want;
  };
  const Case cases[] = {
      {3s, 5s, video, 3s},
      {huge, 5s, video, 5s},
      {huge, 0s, video, 6s},  // no duration: the last segment's end
      {7s, 0s, video, 6s},
      {-1s, 5s, video, 0s},
      {huge, 0s, none, huge},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.position.count());
    EXPECT_EQ(within_title(c.position, c.duration, c.segments), c.want);
  }
}

// A true first argument yields no event, whatever the position. Otherwise the shortfall against
// the duration decides: 15 s missing of 60 s is an error, while 10 s missing still counts as a
// normal end. Positions are in milliseconds, and the message gives them in seconds.
TEST(EndEvent, PrematureEndIsANetworkError) {
  EXPECT_FALSE(end_event(true, 0, 60s));
  auto early = end_event(false, 45'000, 60s);
  ASSERT_TRUE(early && std::holds_alternative<events::Error>(*early));
  EXPECT_EQ(std::get<events::Error>(*early).kind, PlayerErrorKind(PlayerErrorKind::Kind::Network));
  EXPECT_EQ(std::get<events::Error>(*early).message, "stream ended prematurely at 45s of 60s (network outage?)");
  for (uint64_t pos : {51'000ull, 50'000ull, 60'000ull}) {
    auto end = end_event(false, pos, 60s);
    ASSERT_TRUE(end);
    EXPECT_TRUE(std::holds_alternative<events::EndOfStream>(*end)) << pos;
  }
}

class TickTest : public ::testing::Test {
 protected:
  rt::Runtime rt{2, 1};
  net::NetScope net{rt.executor()};
  Player p = Player::from_renderers(net.context(), std::make_shared<test::FixedVideoSink>(),
                                    std::make_shared<test::FixedAudioSink>());
  tracks::VideoAdaptation set;

  // Opens the gates of the tick: an automatic strategy, video marked ready and enough bytes
  // downloaded. Each test then closes the one it looks at. Playback starts on the top rung, id 3,
  // so a down-switch is visible in current().
  void SetUp() override {
    for (auto [id, w, h, bw] : {std::tuple{1u, 320u, 180u, 300'000ull}, std::tuple{2u, 640u, 360u, 800'000ull},
                                std::tuple{3u, 960u, 540u, 1'600'000ull}}) {
      VideoRepresenation r = rep_with(2.0, bw);
      r.id = id;
      r.width = w;
      r.height = h;
      r.codecs = "hvc1.1.6.L93.90";
      set.representations.push_back(r);
    }
    p.set_abr_strategy(abr::AbrStrategy::bandwidth_ewma(1.25f));
    p.slots().video_adaptation.set(std::make_shared<const tracks::VideoAdaptation>(set));
    p.slots().video_representation.set(set.representations[2]);
    p.slots().video_ready_flag.store(true);
    p.stats()->bytes_total.store(1'000'000);
  }
  uint32_t current() { return p.slots().video_representation.get()->id; }
  // The counters are running totals, and the tick judges what was added since the one before. The
  // tests therefore add frames between ticks instead of storing values.
  void frames(uint64_t decoded, uint64_t dropped) {
    p.stats()->frames_decoded.fetch_add(decoded);
    p.stats()->frames_dropped.fetch_add(dropped);
  }
};

TEST_F(TickTest, OverloadCapsThePictureOnceAfterThreeBadTicks) {
  p.stats()->bandwidth_bps.store(0);  // no switch; the watch runs anyway
  // This tick only records the totals to compare with. The two in the loop are the first bad ones,
  // so the cap appears on the third, with the 960x540 size of the current representation.
  p.abr_tick();                       // starts tracking
  for (int i = 0; i < 2; ++i) {
    frames(30, 10);
    p.abr_tick();
    EXPECT_EQ(p.slots().pixel_cap.load(), std::numeric_limits<size_t>::max());
  }
  frames(30, 10);
  p.abr_tick();
  EXPECT_EQ(p.slots().pixel_cap.load(), 960u * 540u);
  for (int i = 0; i < 3; ++i) {
    frames(30, 10);
    p.abr_tick();
  }
  EXPECT_EQ(p.slots().pixel_cap.load(), 960u * 540u);  // the same size gives no new cap
  // Seven decoded frames are too few to count, however many were dropped.
  p.slots().pixel_cap.store(std::numeric_limits<size_t>::max());
  // Half as many decoded as dropped would not matter here: the drop share is worse than in the 30
  // to 10 ticks above, and five ticks exceed the three needed, yet the small sample keeps them
  // from counting.
  for (int i = 0; i < 5; ++i) {
    frames(7, 7);
    p.abr_tick();
  }
  EXPECT_EQ(p.slots().pixel_cap.load(), std::numeric_limits<size_t>::max());
}

TEST_F(TickTest, GatesHoldOffAndUpSwitchDeferral) {
  // Subscribed before the first tick, so the switch event sent further down is still in the
  // receiver when it is drained.
  auto rx = p.bus()->subscribe();
  // Manual and not-yet-ready do nothing at all.
  p.stats()->bandwidth_bps.store(100'000);
  // 100 kbit/s is below even the lowest rung of 300 kbit/s, so a tick that got through would leave
  // id 3. Staying there shows that the gate held. Each gate is opened again before the next is
  // closed.
  p.set_abr_strategy(abr::AbrStrategy::manual());
  p.abr_tick();
  EXPECT_EQ(current(), 3u);
  p.set_abr_strategy(abr::AbrStrategy::bandwidth_ewma(1.25f));
  p.slots().video_ready_flag.store(false);
  p.abr_tick();
  EXPECT_EQ(current(), 3u);
  p.slots().video_ready_flag.store(true);
  // Too little downloaded.
  p.stats()->bytes_total.store(127'999);
  p.abr_tick();
  EXPECT_EQ(current(), 3u);
  p.stats()->bytes_total.store(128'000);
  // Within 8 s of the last switch.
  p.slots().last_switch.set(std::chrono::steady_clock::now() - 7s);
  p.abr_tick();
  EXPECT_EQ(current(), 3u);
  // A down-switch with no buffer ahead is made.
  p.slots().last_switch.set(std::chrono::steady_clock::now() - 9s);
  // The byte total is still exactly 128'000, so this switch also shows that the limit itself is
  // enough. With no rung at or below the bandwidth, the lowest one is taken.
  p.abr_tick();
  EXPECT_EQ(current(), 1u);
  // No generation: the soft switch reports it itself.
  bool switched = false;
  while (auto e = rx.try_recv()) {
    if (auto* ev = std::get_if<PlayerEvent>(&*e); ev && std::holds_alternative<events::TrackSwitched>(*ev))
      switched = true;
  }
  EXPECT_TRUE(switched);

  // Up: deferred below 4000 ms of buffer, made at 4000.
  p.stats()->bandwidth_bps.store(10'000'000);
  // Moves the last switch out of the 8 s hold-off again, so that only the buffer level can hold
  // back the ticks below.
  p.slots().last_switch.set(std::chrono::steady_clock::now() - 9s);
  p.stats()->origin_ms.store(0);
  p.slots().position_ms->store(10'000);
  // With the origin at 0 and the position at 10'000, the buffer ahead is 3'999 ms here and 4'000
  // ms at the next store. The deferred tick does not restart the hold-off, as the one right after
  // it switches.
  p.stats()->video_buffered_to_ms.store(13'999);
  p.abr_tick();
  EXPECT_EQ(current(), 1u);
  p.stats()->video_buffered_to_ms.store(14'000);
  p.abr_tick();
  EXPECT_EQ(current(), 3u);
}

// While a cell is set, a soft switch only puts its choice there and sends no event. Choosing the
// current representation again leaves the version alone, so a reader comparing versions sees no
// change.
TEST_F(TickTest, DuringAGenerationTheChoiceGoesToTheCell) {
  auto cell = std::make_shared<RepresentationCell>();
  p.slots().representation_cell.set(cell);
  auto rx = p.bus()->subscribe();
  p.apply_video_representation_soft(set.representations[0]);
  ASSERT_TRUE(cell->get());
  EXPECT_EQ(cell->get()->id, 1u);
  EXPECT_FALSE(rx.try_recv());
  const auto version = cell->version();
  p.apply_video_representation_soft(set.representations[0]);  // already current
  EXPECT_EQ(cell->version(), version);
}

}  // namespace
}  // namespace player::player

namespace player::player {
namespace {

// The hold rules of ASS selections, with a text task of our own that ends
// the way each case needs.
class HoldTest : public ::testing::Test {
 protected:
  // Before the runtime: its tasks write here until it is gone.
  std::mutex m;
  std::vector<TextPlayInputs> started;  // what each task was given
  rt::Runtime rt{2, 1};
  net::NetScope net{rt.executor()};
  std::shared_ptr<test::FixedAudioSink> audio = std::make_shared<test::FixedAudioSink>();
  Player p = Player::from_renderers(net.context(), std::make_shared<test::FixedVideoSink>(), audio);

  // The MIME type is the same for every track, so the codecs string is what separates the tracks
  // that hold from those that do not.
  static tracks::TextRepresenation track(uint32_t id, const char* codecs) {
    tracks::TextRepresenation r;
    r.id = id;
    r.codecs = codecs;
    r.mime_type = "text/plain";
    return r;
  }
  // A task that parks until told how to end: 0 ends the hold, 1 throws,
  // 2 returns without ending it.
  void install(int how, std::shared_ptr<StopSignal> go) {
    // The signal is captured as a shared pointer, so it outlives the test body for a task that is
    // still parked. The captured this is why the mutex and the list must outlive the runtime.
    p.set_text_play([this, how, go](TextPlayInputs in) -> rt::Task<void> {
      {
        // The inner scope releases the lock before the wait. Held across the suspension, it would
        // block the test thread and could be unlocked on a different thread from the one that
        // locked it.
        std::lock_guard lock(m);
        started.push_back(in);
      }
      co_await go->wait();
      if (how == 0) in.hold_end(in.generation, "subtitles in");
      if (how == 1) throw std::runtime_error("boom");
    });
  }
  // Waits until done() holds; false after 20 s (generous: a loaded machine
  // only makes it later).
  template <class F>
  static bool eventually(F done) {
    for (int i = 0; i < 4000; ++i) {
      if (done()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // Checks once more, because the condition may have come true during the last sleep.
    return done();
  }
  bool started_count_reaches(std::size_t n) {
    return eventually([&] {
      std::lock_guard lock(m);
      return started.size() >= n;
    });
  }
  // Takes everything queued so far out of the receiver, so a second call reports only what was
  // sent in between.
  std::vector<BufferingReason> bufferings(rt::BroadcastReceiver<PlayerEvent>& rx) {
    std::vector<BufferingReason> out;
    while (auto e = rx.try_recv())
      if (auto* ev = std::get_if<PlayerEvent>(&*e))
        if (auto* b = std::get_if<events::Buffering>(ev)) out.push_back(b->reason);
    return out;
  }
};

TEST_F(HoldTest, WebVttNeverHoldsAndAssHoldsUntilItsTaskEnds) {
  auto go = std::make_shared<StopSignal>();
  install(0, go);
  auto rx = p.bus()->subscribe();
  p.set_subtitle_track(track(7, "wvtt"));
  EXPECT_FALSE(p.slots().hold.is_held());
  EXPECT_TRUE(bufferings(rx).empty());
  // The hold and its Buffering event are there as soon as the call returns, without waiting for
  // the task to start.
  p.set_subtitle_track(track(8, "ass"));
  EXPECT_TRUE(p.slots().hold.is_held());
  EXPECT_EQ(bufferings(rx), std::vector{BufferingReason::TrackSwitch});
  go->signal();
  EXPECT_TRUE(eventually([&] { return !p.slots().hold.is_held(); }));
  // A second end with the same token does nothing.
  p.slots().hold.set();
  // The hold was set by hand this time and does not belong to the subtitles, so a token that has
  // been used up must not release it.
  p.subtitle_hold_end(p.slots().subtitle_hold.token.load(), "again");
  EXPECT_TRUE(p.slots().hold.is_held());
}

TEST_F(HoldTest, TakeoverMovesTheHoldAndTheOldTokenIsOutdated) {
  auto go = std::make_shared<StopSignal>();
  install(2, go);  // tasks that end without releasing
  p.set_subtitle_track(track(8, "ass"));
  p.set_subtitle_track(track(9, "ass"));
  // Selecting a track returns before its task has run, so the list is read only once both have
  // recorded their inputs.
  ASSERT_TRUE(started_count_reaches(2));
  uint64_t first = 0, second = 0;
  {
    std::lock_guard lock(m);
    // The two tasks may start in either order on the worker threads. The generation grows with
    // each selection, so the smaller number belongs to the first track.
    first = std::min(started[0].generation, started[1].generation);
    second = std::max(started[0].generation, started[1].generation);
  }
  p.subtitle_hold_end(first, "subtitles in");
  EXPECT_TRUE(p.slots().hold.is_held());
  p.subtitle_hold_end(second, "subtitles in");
  EXPECT_FALSE(p.slots().hold.is_held());
  // Held for another reason: an ASS selection takes no hold, sends no Buffering.
  auto rx = p.bus()->subscribe();
  p.slots().hold.set();
  p.set_subtitle_track(track(10, "ass"));
  EXPECT_FALSE(p.slots().subtitle_hold.active.load());
  EXPECT_TRUE(bufferings(rx).empty());
  p.slots().hold.clear();
  // Lets tasks that are still parked return before the fixture is torn down.
  go->signal();
}

TEST_F(HoldTest, ClearOrAFailedTaskReleasesTheHold) {
  struct Case {
    int how;  // 1 throws, 2 ends without releasing
    bool clear_first;
  };
  // One player serves all rounds, so each must end with the hold released or the next could not
  // take its own. The first two rely on the player releasing it when a task ends without calling
  // hold_end. The third releases it in the clear call, while the task is still parked.
  for (const Case& c : {Case{1, false}, Case{2, false}, Case{2, true}}) {
    SCOPED_TRACE(c.how);
    auto go = std::make_shared<StopSignal>();
    install(c.how, go);
    p.set_subtitle_track(track(8, "ass"));
    ASSERT_TRUE(p.slots().hold.is_held());
    if (c.clear_first) {
      p.clear_subtitle_track();
      EXPECT_FALSE(p.slots().hold.is_held());
      EXPECT_FALSE(p.slots().subtitle_representation.get());
    }
    go->signal();
    EXPECT_TRUE(eventually([&] { return !p.slots().hold.is_held(); }));
  }
}

}  // namespace
}  // namespace player::player

namespace player::player {
namespace {

TEST(SideLoaded, IdsCountDownAndTheSessionResetRemovesThem) {
  rt::Runtime rt{2, 1};
  net::NetScope net{rt.executor()};
  Player p = Player::from_renderers(net.context(), std::make_shared<test::FixedVideoSink>(),
                                    std::make_shared<test::FixedAudioSink>());
  const std::string vtt = "WEBVTT\n\n00:00:01.000 --> 00:00:02.000\nhello\n";
  // The span only views the string, which has to stay alive through the calls below.
  const std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(vtt.data()), vtt.size());
  auto first = p.add_external_subtitle_track(bytes, {});
  auto second = p.add_external_subtitle_track(bytes, {});
  ASSERT_TRUE(first.ok() && second.ok());
  EXPECT_EQ(first->id, 4294967295u);
  EXPECT_EQ(second->id, 4294967294u);
  EXPECT_FALSE(p.add_external_subtitle_track(std::span<const uint8_t>(), {}).ok());  // nothing added
  EXPECT_EQ(p.slots().external_subtitles.get().size(), 2u);

  p.set_subtitle_track(*second);
  // Read after the selection, which may itself advance the counter, so that the later comparison
  // shows the effect of the reset alone.
  const size_t generation = p.slots().text_generation.load();
  rt.block_on(p.reset_session());
  // The old selection's task is outdated and the side-loaded tracks are gone.
  EXPECT_TRUE(p.slots().external_subtitles.get().empty());
  EXPECT_FALSE(p.slots().subtitle_representation.get());
  EXPECT_GT(p.slots().text_generation.load(), generation);
  // Two ids were used. The rejected empty input took none, and the reset does not start the count
  // again, so an id is not reused for a track added later.
  EXPECT_EQ(p.slots().next_external_id.load(), 4294967293u);
}

}  // namespace
}  // namespace player::player

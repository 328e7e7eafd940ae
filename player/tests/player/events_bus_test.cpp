// Event texts, the debug ring and the bus, with an injected clock.
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "player/debug_text.h"
#include "player/event_bus.h"
#include "rt/runtime.h"

namespace player::player {
namespace {

using namespace std::chrono_literals;
namespace ev = events;

// The time is held in a shared atomic, and the function returned by fn() keeps its own reference
// to it. A later set() is therefore seen by counters that were built earlier.
struct FakeClock {
  std::shared_ptr<std::atomic<int64_t>> ns = std::make_shared<std::atomic<int64_t>>(0);
  DebugCounters::NowFn fn() const {
    auto p = ns;
    return [p] { return DebugCounters::Clock::time_point(std::chrono::nanoseconds(p->load())); };
  }
  void set(std::chrono::nanoseconds d) { ns->store(d.count()); }
};

// A row without text is an event that produces no log line. Minutes are cut, not rounded: 119 s
// reads as 1 min and 59 s as 0 min.
TEST(EventText, EveryVariant) {
  TrackInfo audio;
  audio.id = 2;
  audio.codec = "AAC";
  audio.bandwidth = 128'000;
  audio.language = "cs";
  TrackInfo video;
  video.id = 4;
  video.codec = "HEVC";
  video.width = 1920;
  video.height = 1080;
  video.bandwidth = 6'200'000;
  // The size is printed only when both dimensions are known, so dropping the height removes the
  // width from the text too.
  TrackInfo width_only = video;
  width_only.height.reset();

  struct Row {
    PlayerEvent event;
    std::optional<std::string> text;
  };
  std::vector<Row> rows = {
      {ev::Idle{}, "idle"},
      {ev::ManifestLoaded{2, 3, 4, 119s}, "manifest 1 min, 2 video / 3 audio / 4 text"},
      {ev::ManifestLoaded{1, 1, 0, 59s}, "manifest 0 min, 1 video / 1 audio / 0 text"},
      {ev::ManifestLoaded{1, 0, 0, 90'000s}, "manifest 1500 min, 1 video / 0 audio / 0 text"},
      {ev::Prepared{}, "prepared"},
      {ev::Buffering{BufferingReason::Initial}, "buffering (Initial)"},
      {ev::Buffering{BufferingReason::Stall}, "buffering (Stall)"},
      {ev::Buffering{BufferingReason::Seek}, "buffering (Seek)"},
      {ev::Buffering{BufferingReason::TrackSwitch}, "buffering (TrackSwitch)"},
      {ev::Ready{12'340ms}, "ready at 12.3 s"},
      {ev::Ready{0s}, "ready at 0.0 s"},
      {ev::Playing{}, "playing"},
      {ev::Paused{}, "paused"},
      {ev::Position{5s, 60s, 1000, 2.5f}, std::nullopt},
      {ev::TrackSwitched{TrackKind::Audio, audio}, "Audio -> repr 2 AAC 0.1 Mb/s [cs]"},
      {ev::TrackSwitched{TrackKind::Video, video}, "Video -> repr 4 1920x1080 HEVC 6.2 Mb/s"},
      {ev::TrackSwitched{TrackKind::Video, width_only}, "Video -> repr 4 HEVC 6.2 Mb/s"},
      {ev::Recovered{"decoder restarted"}, "recovered: decoder restarted"},
      {ev::SubtitleTrackFailed{7, PlayerErrorKind::http(404), "http 404"},
       "subtitle track 7 failed (Http { status: 404 }): http 404"},
      {ev::Stats{}, std::nullopt},
      {ev::EndOfStream{}, "end of stream"},
      {ev::Error{PlayerErrorKind::http(503), "http 503"}, "ERROR Http { status: 503 }: http 503"},
      {ev::Error{PlayerErrorKind::Kind::Decoder, "bad\xff"}, "ERROR Decoder: bad\xEF\xBF\xBD"},
  };
  for (const auto& r : rows) {
    // The last row carries a byte that is not valid UTF-8, which must come out as the replacement
    // character U+FFFD.
    EXPECT_EQ(log_text(r.event), r.text) << r.event.index();
  }
  // Adding an event type breaks this count, a reminder to give the new type a row above.
  EXPECT_EQ(std::variant_size_v<PlayerEvent>, 14u);
}

TEST(EventText, DebugNames) {
  using K = PlayerErrorKind::Kind;
  std::vector<std::pair<PlayerErrorKind, std::string>> rows = {
      {K::Network, "Network"},           {PlayerErrorKind::http(404), "Http { status: 404 }"},
      {K::Interceptor, "Interceptor"},   {K::ManifestParse, "ManifestParse"},
      {K::Decoder, "Decoder"},           {K::AudioOutput, "AudioOutput"},
      {K::UnsupportedGpu, "UnsupportedGpu"}, {K::Other, "Other"},
  };
  for (const auto& [k, s] : rows) EXPECT_EQ(k.to_string(), s);
  EXPECT_STREQ(to_string(TrackKind::Subtitle), "Subtitle");
}

// Strings are quoted with escapes, and invalid UTF-8 is replaced while valid multibyte text stays
// as it is. Durations use the largest unit that gives a whole part of at least one, without
// trailing zeros: 2500 ms is 2.5s but 500 ms stays 500ms.
TEST(DebugText, Forms) {
  EXPECT_EQ(debug::some(std::optional<int>(40)), "Some(40)");
  EXPECT_EQ(debug::some(std::optional<int>()), "None");
  EXPECT_EQ(debug::some_quoted(std::optional<std::string>("x")), "Some(\"x\")");
  EXPECT_EQ(debug::quoted("a\"b\\c\nd\re\tf\x1b" "g"), "\"a\\\"b\\\\c\\nd\\re\\tf\\u{1b}g\"");
  // The explicit length is needed, as a plain literal would end at the NUL and give an empty
  // string.
  EXPECT_EQ(debug::quoted(std::string("\0", 1)), "\"\\0\"");
  EXPECT_EQ(debug::quoted("é\xff"), "\"é\xEF\xBF\xBD\"");
  EXPECT_EQ(debug::duration(30s), "30s");
  EXPECT_EQ(debug::duration(2500ms), "2.5s");
  EXPECT_EQ(debug::duration(1s + 1ns), "1.000000001s");
  EXPECT_EQ(debug::duration(500ms), "500ms");
  EXPECT_EQ(debug::duration(1500ns), "1.5µs");
  EXPECT_EQ(debug::duration(100ns), "100ns");
  EXPECT_EQ(debug::duration(0ns), "0ns");
  EXPECT_EQ(debug::fixed1(6.2), "6.2");
  EXPECT_EQ(debug::fixed1(0.128), "0.1");
}

TEST(DebugRing, StampsRoundHalfAwayAndUsePositionSource) {
  FakeClock clock;
  DebugCounters d(clock.fn());
  // With no position source yet, the entry is stamped with position 0.
  d.log("net", "before the source");
  auto pos = std::make_shared<std::atomic<uint64_t>>(4321);
  d.set_position_source(pos);
  d.set_position_source(std::make_shared<std::atomic<uint64_t>>(9));  // ignored: set once
  clock.set(12'340ms);
  d.log("seek", "a");
  // 12.25 is exact in binary, so this is a true tie: rounding half away from zero gives 12.3,
  // where rounding half to even would give 12.2. One millisecond less, below, gives 12.2.
  clock.set(12'250ms);
  d.log("seek", "b");
  // The clock may step back here because entries keep the order in which they were logged, not the
  // order of their times.
  clock.set(12'249ms);
  d.log("seek", "c");
  auto all = d.recent(10);
  ASSERT_EQ(all.size(), 4u);
  EXPECT_EQ(all[0].position_ms, 0u);
  EXPECT_DOUBLE_EQ(all[0].t_s, 0.0);
  EXPECT_EQ(all[1].position_ms, 4321u);
  EXPECT_DOUBLE_EQ(all[1].t_s, 12.3);
  EXPECT_DOUBLE_EQ(all[2].t_s, 12.3);
  EXPECT_DOUBLE_EQ(all[3].t_s, 12.2);
  EXPECT_STREQ(all[1].kind, "seek");
  clock.set(1500ms);
  EXPECT_DOUBLE_EQ(d.uptime_s(), 1.5);
}

// Exactly 80 entries fit. The 81st pushes out only the oldest, and asking for more than the ring
// holds returns what is there.
TEST(DebugRing, KeepsNewestEightyOldestFirst) {
  DebugCounters d;
  for (int i = 1; i <= 80; ++i) d.log("net", std::to_string(i));
  auto full = d.recent(100);
  ASSERT_EQ(full.size(), 80u);
  EXPECT_EQ(full.front().text, "1");
  EXPECT_EQ(full.back().text, "80");
  d.log("net", "81");
  auto after = d.recent(100);
  ASSERT_EQ(after.size(), 80u);
  EXPECT_EQ(after.front().text, "2");
  EXPECT_EQ(after.back().text, "81");
  EXPECT_TRUE(d.recent(0).empty());
  // A smaller request takes the newest entries but still lists them oldest first: 79, 80, 81.
  auto three = d.recent(3);
  ASSERT_EQ(three.size(), 3u);
  EXPECT_EQ(three[0].text, "79");
  EXPECT_EQ(three[2].text, "81");
}

class BusTest : public ::testing::Test {
 protected:
  std::shared_ptr<StatsState> stats = std::make_shared<StatsState>();
  // Must stay declared after stats, since members are initialised in declaration order and the bus
  // is built from that pointer.
  EventBus bus{EventBus::kCapacity, stats};
  rt::Runtime rt{2, 1};
};

TEST_F(BusTest, EventsBeforeSubscribeReachOnlyTheRing) {
  // send() returns the number of receivers reached. Zero is not a failure, and the event is still
  // written to the ring.
  EXPECT_EQ(bus.send(ev::Idle{}), 0u);
  auto rx = bus.subscribe();
  EXPECT_EQ(bus.send(ev::Playing{}), 1u);
  auto got = rx.try_recv();
  ASSERT_TRUE(got);
  // Index 5 is Playing, so the earlier Idle, index 0, was not replayed to the new subscriber.
  ASSERT_EQ(std::get<0>(*got).index(), 5u);
  EXPECT_FALSE(rx.try_recv());
  auto ring = stats->debug.recent(10);
  ASSERT_EQ(ring.size(), 2u);
  EXPECT_EQ(ring[0].text, "idle");
  EXPECT_STREQ(ring[0].kind, "event");
  EXPECT_EQ(ring[1].text, "playing");
}

// These two events have no log text, which keeps them from crowding other entries out of the ring.
// Subscribers receive them all the same.
TEST_F(BusTest, PositionAndStatsStayOutOfTheRing) {
  auto rx = bus.subscribe();
  bus.send(ev::Position{1s, 2s, 3, 0.5f});
  bus.send(ev::Stats{});
  EXPECT_TRUE(stats->debug.recent(10).empty());
  EXPECT_TRUE(rx.try_recv());
  EXPECT_TRUE(rx.try_recv());
}

TEST_F(BusTest, ASlowReceiverLearnsHowManyItMissed) {
  auto rx = bus.subscribe();
  // The receiver reads nothing during the loop, so the oldest events are overwritten. Of 70 sent,
  // 6 are reported as skipped and 64 remain, the first of them numbered 6.
  for (int i = 0; i < 70; ++i) bus.send(ev::Recovered{std::to_string(i)});
  auto first = rt.block_on(rx.recv());
  ASSERT_TRUE(std::holds_alternative<rt::Lagged>(first));
  EXPECT_EQ(std::get<rt::Lagged>(first).skipped, 6u);
  auto next = rt.block_on(rx.recv());
  ASSERT_EQ(std::get<0>(next), PlayerEvent(ev::Recovered{"6"}));
  // Every one of the 70 is in the ring's newest entries.
  EXPECT_EQ(stats->debug.recent(1).at(0).text, "recovered: 69");
}

// 50 events stay below the 64 that the bus retains, so neither receiver lags although both read
// only after the sender has finished. Reading through one does not consume events for the other.
TEST_F(BusTest, TwoSubscribersEachGetEveryEventInOrder) {
  auto a = bus.subscribe();
  auto b = bus.subscribe();
  std::thread sender([&] {
    for (int i = 0; i < 50; ++i) bus.send(ev::Ready{std::chrono::seconds(i)});
  });
  sender.join();
  for (auto* rx : {&a, &b}) {
    for (int i = 0; i < 50; ++i) {
      auto got = rt.block_on(rx->recv());
      ASSERT_EQ(std::get<0>(got), PlayerEvent(ev::Ready{std::chrono::seconds(i)}));
    }
  }
}

TEST(Stats, FreshRecordIsZeroAndMaximaOnlyRise) {
  StatsState s;
  EXPECT_EQ(s.decoder.get(), "");
  EXPECT_FALSE(s.clock_sample.get());
  EXPECT_FALSE(s.stall_grace_deadline.get());
  EXPECT_FALSE(s.video_starving.load());
  EXPECT_EQ(s.underruns.load(), 0u);
  EXPECT_EQ(s.rate.millionths.load(), 0u);
  // A fresh gauge is 0, so a negative candidate must not lower it. Once seeded with -100, the same
  // -5 is a rise and is stored.
  atomic_max(s.video_buffered_to_ms, -5);
  EXPECT_EQ(s.video_buffered_to_ms.load(), 0);
  s.video_buffered_to_ms = -100;  // seeded with a target before the origin
  atomic_max(s.video_buffered_to_ms, -5);
  EXPECT_EQ(s.video_buffered_to_ms.load(), -5);
  std::vector<std::thread> ts;
  for (uint64_t t = 0; t < 4; ++t) {
    ts.emplace_back([&, t] {
      // Each thread writes its own remainder modulo 4, so the values never repeat and the highest
      // is 9999 * 4 + 3 = 39999. An update lost between threads could leave a smaller maximum.
      for (uint64_t i = 0; i < 10'000; ++i) atomic_max(s.render_gap_max_ms, i * 4 + t);
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(s.render_gap_max_ms.load(), 39'999u);
  s.net_stall_ms += 120;
  // exchange() reads the sum and resets it in one step, so time added by another thread in between
  // would not be lost.
  EXPECT_EQ(s.net_stall_ms.exchange(0), 120u);
  EXPECT_EQ(s.net_stall_ms.load(), 0u);
  // Compares addresses, because record() has to return the live counters and not a copy.
  EXPECT_EQ(&s.debug.record(debug::Track::Video), &s.debug.video);
  EXPECT_STREQ(debug::to_string(debug::Track::Audio), "Audio");
}

}  // namespace
}  // namespace player::player

/*
 * Exercises Inner, the store of cues and baked bitmaps, by calling it directly on one thread, with
 * no worker and no rendering. Cues go in through add_cues, set_pts moves the position and reports
 * whether anything changed for a waiter, and shown_at, ass_show and shown_bitmap answer what is
 * visible. Bitmaps are put into baked by hand, so the matching rules are tested without pixels.
 * Changes that make baked bitmaps outdated raise the generation counter.
 */
#include "renderers/subtitle/overlay_state.h"

#include <gtest/gtest.h>

#include <limits>

#include "parsers/ass/ass.h"
#include "renderers/subtitle/raster_worker.h"

namespace player::renderers::subtitle {
namespace {

VttCue cue(int64_t s, int64_t e, std::string text) {
  VttCue c;
  c.start_ms = s;
  c.end_ms = e;
  c.text = std::move(text);
  return c;
}

// The parse result is dereferenced unchecked, so the events must form a valid script. Each call
// makes a new object, and equal text does not make two scripts the same.
std::shared_ptr<const parsers::ass::AssScript> script(std::string events) {
  std::string text = "[Script Info]\nScriptType: v4.00+\nPlayResX: 640\nPlayResY: 360\n[Events]\n" + events;
  return std::make_shared<const parsers::ass::AssScript>(*parsers::ass::parse(text));
}

VttCue ass_cue(const std::shared_ptr<const parsers::ass::AssScript>& s, size_t i) {
  VttCue c;
  c.start_ms = s->events[i].start_ms;
  c.end_ms = s->events[i].start_ms + s->events[i].duration_ms;
  c.ass_source = parsers::vtt::AssRef{s, i};
  return c;
}

// A frame without pixels: matching looks at the event list, key and time. Key -1 marks a static
// frame; an animated one uses its time as key.
BitmapPtr ass_frame(std::vector<size_t> events, int64_t key, int64_t time) {
  auto b = std::make_shared<SubtitleBitmap>();
  b->ass_events = std::move(events);
  b->ass_key = key;
  b->ass_time_ms = time;
  return b;
}

TEST(OverlayState, DuplicatesAndOrder) {
  Inner in;
  std::vector<VttCue> five;
  for (int i = 0; i < 5; ++i) five.push_back(cue(i * 1000, i * 1000 + 500, "c" + std::to_string(i)));
  in.add_cues(std::vector<VttCue>(five));
  in.add_cues(std::vector<VttCue>(five));
  EXPECT_EQ(in.cues.size(), 5u);
  // Equal times and text inside one list: the second goes; other texts stay.
  in.clear();
  in.add_cues({cue(0, 10, "a"), cue(0, 10, "a"), cue(0, 10, "b")});
  EXPECT_EQ(in.cues.size(), 2u);
  // Same times and event index, different scripts: both kept.
  auto s1 = script("Dialogue: 0,0:00:01.00,0:00:02.00,Default,,0,0,0,,x\n");
  auto s2 = script("Dialogue: 0,0:00:01.00,0:00:02.00,Default,,0,0,0,,x\n");
  in.clear();
  in.add_cues({ass_cue(s1, 0), ass_cue(s2, 0)});
  EXPECT_EQ(in.cues.size(), 2u);
  // Out of order found by time; equal starts keep insertion order.
  in.clear();
  in.add_cues({cue(5000, 6000, "late"), cue(1000, 2000, "x"), cue(1000, 2000, "y")});
  EXPECT_EQ(in.cues[0].text, "x");
  EXPECT_EQ(in.cues[1].text, "y");
  EXPECT_EQ(in.shown_at(5500)->first, "late");
}

TEST(OverlayState, TrimsPlainStoreOnly) {
  Inner in;
  std::vector<VttCue> many;
  // Runs to 100,000 inclusive, which makes 100,001 cues, one over the limit. The earliest,
  // starting at 0, is the one dropped, so the front starts at 1.
  for (int i = 0; i <= 100000; ++i) many.push_back(cue(i, i + 1, "t"));
  in.add_cues(std::move(many));
  ASSERT_EQ(in.cues.size(), kMaxCues);
  EXPECT_EQ(in.cues.front().start_ms, 1);
  // With an ASS track nothing is trimmed.
  auto s = script("Dialogue: 0,0:00:01.00,0:00:02.00,Default,,0,0,0,,x\n");
  in.add_cues({ass_cue(s, 0)});
  EXPECT_EQ(in.cues.size(), kMaxCues + 1);
}

TEST(OverlayState, ShownTextJoinsOverlapsAndSkipsEmpty) {
  Inner in;
  auto a = cue(0, 3000, "A");
  a.layout.size = 0.5f;
  in.add_cues({a, cue(1000, 4000, "B"), cue(5000, 6000, "")});
  auto s = in.shown_at(1500);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->first, "A\nB");
  // The joined text takes the layout of its first cue, A; B's default size is not mixed in.
  EXPECT_EQ(s->second.size, 0.5f);
  EXPECT_FALSE(in.shown_at(5500));
  // A cue with end ≤ start is stored but never active.
  in.add_cues({cue(7000, 7000, "never"), cue(8000, 7000, "nor")});
  EXPECT_FALSE(in.shown_at(7000));
}

TEST(OverlayState, HugeTimesSaturate) {
  Inner in;
  const int64_t big = int64_t(1) << 62;
  // The second cue spans the full int64_t range, so end minus start does not fit the type. It also
  // starts earlier, which puts "all" before "long" although it was added later.
  in.add_cues({cue(0, big, "long"), cue(std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::max(), "all")});
  EXPECT_EQ(in.max_cue_ms, std::numeric_limits<int64_t>::max());
  EXPECT_EQ(in.shown_at(big - 1)->first, "all\nlong");
  EXPECT_TRUE(in.set_pts(std::numeric_limits<int64_t>::max()));
  EXPECT_FALSE(in.set_pts(std::numeric_limits<int64_t>::max()));
  // Stepping from the largest to the smallest position would overflow a plain subtraction.
  in.set_pts(std::numeric_limits<int64_t>::min());
}

TEST(OverlayState, PositionAveragesAndResets) {
  Inner in;
  for (int64_t p = 0; p <= 400; p += 40) in.set_pts(p);
  EXPECT_DOUBLE_EQ(in.frame_interval_ms, 40.0);
  // Steps of 4 ms and 200 ms do not count as frame spacing and leave the average at 40.
  in.set_pts(404);
  in.set_pts(604);
  EXPECT_DOUBLE_EQ(in.frame_interval_ms, 40.0);

  auto s = script("Dialogue: 0,0:00:01.00,0:00:20.00,Default,,0,0,0,,x\n");
  in.add_cues({ass_cue(s, 0)});
  // Cleared by hand so that a later true can come only from set_pts. Going back exactly 1,000 ms
  // keeps it false; 10,000 to 8,999 is 1,001 ms and sets it.
  in.ass_reset = false;
  in.set_pts(10000);
  in.set_pts(9000);
  EXPECT_FALSE(in.ass_reset);
  in.set_pts(10000);
  in.set_pts(8999);
  EXPECT_TRUE(in.ass_reset);
}

TEST(OverlayState, PositionWakesOnlyOnChange) {
  Inner in;
  in.add_cues({cue(1000, 2000, "a"), cue(3000, 4000, "b")});
  EXPECT_TRUE(in.set_pts(0));
  EXPECT_FALSE(in.set_pts(500));
  // The start is inclusive and the end exclusive: 1000 shows the cue, 1999 still does, 2000 takes
  // it away.
  EXPECT_TRUE(in.set_pts(1000));
  EXPECT_FALSE(in.set_pts(1999));
  EXPECT_TRUE(in.set_pts(2000));
}

TEST(OverlayState, TargetTolerance) {
  struct Case {
    uint32_t w, h, c;
    bool dropped;
  } cases[] = {{1050, 500, 400, false}, {1060, 500, 400, true}, {1000, 501, 400, true}, {1000, 500, 401, true}};
  for (const auto& k : cases) {
    // A fresh Inner per case measures each size against 1000 × 500 × 400. A width change of 50 (5
    // %) is tolerated and 60 is not, while height and cue height may not move by even 1.
    Inner in;
    in.note_target(1000, 500, 400);
    in.baked.push_back(std::make_shared<SubtitleBitmap>());
    uint64_t g = in.generation;
    EXPECT_EQ(in.note_target(k.w, k.h, k.c), k.dropped) << k.w;
    EXPECT_EQ(in.baked.empty(), k.dropped);
    EXPECT_EQ(in.generation != g, k.dropped);
  }
}

TEST(OverlayState, AssFrameMatching) {
  Inner in;
  auto s = script(
      "Dialogue: 0,0:00:00.50,0:00:20.00,Default,,0,0,0,,{\\move(0,0,10,10)}moving\n"
      "Dialogue: 0,0:00:00.50,0:00:20.00,Default,,0,0,0,,still\n");
  in.add_cues({ass_cue(s, 0)});
  ASSERT_TRUE(in.ass_track);
  EXPECT_TRUE(in.ass_track->animated[0]);
  EXPECT_FALSE(in.ass_track->animated[1]);
  // Keys within 3 are interchangeable; 4 apart are not.
  in.baked = {ass_frame({0}, 1000, 1000)};
  EXPECT_EQ(in.shown_bitmap(1002, 0), in.baked[0]);
  // At 1,004 not exact, but held (made 4 ms before).
  EXPECT_EQ(in.exact_ass(*in.ass_show(1004)), nullptr);
  // Held: made 1,000 ms before is drawn; 1,001 is not; a later frame never.
  in.baked = {ass_frame({9}, 1000, 1000)};
  // Event 9 is not in the script, so an exact match is impossible and the age rule decides.
  EXPECT_EQ(in.shown_bitmap(2000, 0), in.baked[0]);
  EXPECT_EQ(in.shown_bitmap(2001, 0), nullptr);
  in.baked = {ass_frame({9}, 3000, 3000)};
  EXPECT_EQ(in.shown_bitmap(2000, 0), nullptr);
  // Static frames match only static frames of the same events.
  Inner st;
  st.add_cues({ass_cue(s, 1)});
  st.baked = {ass_frame({1}, -1, 700), ass_frame({1}, 700, 700)};
  // The frame is 4,300 ms old, far past the 1,000 ms hold, yet a static match has no age limit.
  EXPECT_EQ(st.shown_bitmap(5000, 0), st.baked[0]);
}

TEST(OverlayState, PlainCuesIgnoredWhileAssTrack) {
  Inner in;
  auto s = script("Dialogue: 0,0:00:01.00,0:00:02.00,Default,,0,0,0,,x\n");
  in.add_cues({cue(0, 5000, "plain"), ass_cue(s, 0)});
  EXPECT_EQ(in.cues.size(), 2u);
  auto show = in.ass_show(1500);
  ASSERT_TRUE(show);
  EXPECT_EQ(show->events, std::vector<size_t>{0});
  EXPECT_FALSE(in.ass_show(500));
  // The same script again changes nothing; another script replaces the track.
  uint64_t g = in.generation;
  in.add_cues({ass_cue(s, 0)});
  EXPECT_EQ(in.generation, g);
  in.add_cues({ass_cue(script("Dialogue: 0,0:00:01.00,0:00:02.00,Default,,0,0,0,,y\n"), 0)});
  EXPECT_GT(in.generation, g);
}

TEST(OverlayState, GenerationBumps) {
  Inner in;
  uint64_t g = in.generation;
  in.set_style(in.style);  // unchanged style still drops
  EXPECT_EQ(in.generation, g + 1);
  in.note_picture(100, 100);  // no ASS track: kept
  EXPECT_EQ(in.generation, g + 1);
  in.set_video_size(10, 10);
  EXPECT_EQ(in.generation, g + 1);
  in.add_cues({ass_cue(script("Dialogue: 0,0:00:01.00,0:00:02.00,Default,,0,0,0,,x\n"), 0)});
  // Taken after add_cues, so that the three calls below account for exactly three bumps now that a
  // track exists.
  uint64_t h = in.generation;
  in.note_picture(200, 100);
  in.set_video_size(20, 10);
  in.fonts_added();
  EXPECT_EQ(in.generation, h + 3);
  in.clear();
  EXPECT_EQ(in.generation, h + 4);
  EXPECT_FALSE(in.ass_track);
  EXPECT_EQ(in.max_cue_ms, 0);
}

}  // namespace
}  // namespace player::renderers::subtitle

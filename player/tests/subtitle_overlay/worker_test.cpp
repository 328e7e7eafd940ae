/*
 * Covers the path from state to bitmap: next_job picks the most urgent work from Inner, bake
 * renders it from the job alone, and store_baked files the result and updates the bake time
 * average and render scale. Many tests call these steps by hand with chosen times, so that
 * look-ahead, frame size and scaling come out exact. Others go through SubtitleOverlay, with its
 * worker thread or with bake_inline on the caller, and take the lock before touching inner.
 */
#include "renderers/subtitle/raster_worker.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "parsers/ass/ass.h"
#include "renderers/subtitle/ass/fonts.h"
#include "renderers/subtitle/ass/renderer.h"
#include "renderers/subtitle/overlay.h"

namespace player::renderers::subtitle {
namespace {

std::shared_ptr<const parsers::ass::AssScript> script(std::string events, std::string info = "") {
  std::string text = "[Script Info]\nScriptType: v4.00+\nPlayResX: 640\nPlayResY: 360\n" + info + "[Events]\n" + events;
  return std::make_shared<const parsers::ass::AssScript>(*parsers::ass::parse(text));
}

VttCue ass_cue(const std::shared_ptr<const parsers::ass::AssScript>& s, size_t i) {
  VttCue c;
  c.start_ms = s->events[i].start_ms;
  c.end_ms = s->events[i].start_ms + s->events[i].duration_ms;
  c.ass_source = parsers::vtt::AssRef{s, i};
  return c;
}

VttCue cue(int64_t s, int64_t e, std::string text) {
  VttCue c;
  c.start_ms = s;
  c.end_ms = e;
  c.text = std::move(text);
  return c;
}

// Gives an ASS job all it needs apart from cues and a position. The target size stays unset, so
// plain cues get no job until note_target is called.
Inner ready_inner() {
  Inner in;
  in.fonts = rasterizer::FontSet::load_builtin();
  in.ass_renderer = std::make_shared<ass::AssRenderer>();
  in.ass_lock = std::make_shared<std::mutex>();
  in.picture_width = 1280;
  in.picture_height = 720;
  return in;
}

BitmapPtr ass_frame(std::vector<size_t> events, int64_t key, int64_t time) {
  auto b = std::make_shared<SubtitleBitmap>();
  b->ass_events = std::move(events);
  b->ass_key = key;
  b->ass_time_ms = time;
  return b;
}

TEST(RasterWorker, AnimatedLookAhead) {
  auto s = script("Dialogue: 0,0:00:01.00,0:00:30.00,Default,,0,0,0,,{\\fad(100,100)}x\n");
  struct Case {
    double bake_ms;
    // With 40 ms frames and no bake time the next frame, 10,040, is wanted. A 100 ms bake would be
    // ready for 10,120 at the earliest; the expected 10,160 leaves one more frame of margin.
    int64_t want;
  } cases[] = {{0, 10040}, {100, 10160}};
  for (const auto& c : cases) {
    Inner in = ready_inner();
    in.add_cues({ass_cue(s, 0)});
    in.frame_interval_ms = 40;
    in.bake_ms = c.bake_ms;
    in.pts_ms = 10000;
    // A frame of the last second is held: the current frame is skipped.
    in.baked = {ass_frame({0}, 9990, 9990)};
    auto j = next_job(in);
    ASSERT_TRUE(j && j->ass);
    EXPECT_EQ(j->ass->time_ms, c.want) << c.bake_ms;
    EXPECT_EQ(j->ass->key, c.want);
    EXPECT_TRUE(j->ass->scaled);
    // Without a held frame the current frame comes first.
    in.baked.clear();
    EXPECT_EQ(next_job(in)->ass->time_ms, 10000);
  }
}

TEST(RasterWorker, StaticLookAheadAndSkip) {
  auto s = script(
      "Dialogue: 0,0:00:01.00,0:00:10.05,Default,,0,0,0,,a\n"
      "Dialogue: 0,0:00:10.05,0:00:30.00,Default,,0,0,0,,b\n");
  Inner in = ready_inner();
  in.add_cues({ass_cue(s, 0), ass_cue(s, 1)});
  in.bake_ms = 100;
  in.pts_ms = 10000;
  in.baked = {ass_frame({0}, -1, 9500)};
  // The static frame of event 0 already fits the current position, so the job looks 125 ms ahead,
  // 1.25 times the bake time. By 10,125 event 0 has ended and event 1 has begun at 10,050.
  auto j = next_job(in);
  ASSERT_TRUE(j && j->ass);
  EXPECT_EQ(j->ass->time_ms, 10125);
  EXPECT_EQ(j->ass->events, std::vector<size_t>{1});
}

TEST(RasterWorker, FrameSizeAspectAndScale) {
  auto s = script(
      "Dialogue: 0,0:00:00.00,0:00:00.40,Default,,0,0,0,,short\n"
      "Dialogue: 0,0:00:01.00,0:00:01.60,Default,,0,0,0,,long\n",
      "LayoutResX: 1280\nLayoutResY: 720\n");
  struct Case {
    uint32_t pw, ph;
    int64_t at;
    float render_scale;
    int32_t fw, fh;
    bool scaled;
  } cases[] = {
      {3840, 2160, 1000, 1.0f, 1920, 1080, false},
      {1280, 720, 1000, 0.5f, 1280, 720, false},  // visible 600 ms: full scale
      {1280, 720, 0, 0.5f, 640, 360, true},       // visible 400 ms: scaled
  };
  // 3840 × 2160 is brought down to 1920 × 1080. Render scale 0.5 halves 1280 × 720 to 640 × 360
  // for the event visible for 400 ms; the 600 ms one keeps full size.
  for (const auto& c : cases) {
    Inner in = ready_inner();
    in.add_cues({ass_cue(s, 0), ass_cue(s, 1)});
    in.picture_width = c.pw;
    in.picture_height = c.ph;
    in.render_scale = c.render_scale;
    in.pts_ms = c.at;
    auto j = next_job(in);
    ASSERT_TRUE(j && j->ass);
    EXPECT_EQ(j->ass->params.frame_w, c.fw) << c.pw << "@" << c.at;
    EXPECT_EQ(j->ass->params.frame_h, c.fh);
    EXPECT_EQ(j->ass->scaled, c.scaled);
    EXPECT_FALSE(j->ass->params.storage_set);  // no video size yet
    EXPECT_DOUBLE_EQ(j->ass->params.aspect, 1.0);
  }
  Inner in = ready_inner();
  in.add_cues({ass_cue(s, 1)});
  in.pts_ms = 1000;
  in.picture_width = 1000;
  in.picture_height = 500;
  in.video_width = 1920;
  in.video_height = 1080;
  auto j = next_job(in);
  EXPECT_TRUE(j->ass->params.storage_set);
  // The picture ratio is 2 and the script's layout ratio 1280 / 720, about 1.778, so the aspect is
  // 1.125. In the cases above both were 16:9, which gave 1.
  EXPECT_NEAR(j->ass->params.aspect, 2.0 / (1280.0 / 720.0), 1e-9);
  EXPECT_EQ(j->ass->params.storage_w, 1920);
}

TEST(RasterWorker, NoJobWithoutSizes) {
  Inner in = ready_inner();
  in.picture_width = 0;
  in.add_cues({ass_cue(script("Dialogue: 0,0:00:00.00,0:00:05.00,Default,,0,0,0,,x\n"), 0)});
  EXPECT_FALSE(next_job(in));
  Inner plain = ready_inner();
  plain.add_cues({cue(0, 1000, "x")});
  EXPECT_FALSE(next_job(plain));  // no target yet
  plain.note_target(800, 450, 450);
  EXPECT_TRUE(next_job(plain));
  Inner nofonts = ready_inner();
  nofonts.fonts.reset();
  nofonts.note_target(800, 450, 450);
  nofonts.add_cues({cue(0, 1000, "x")});
  EXPECT_FALSE(next_job(nofonts));
}

TEST(RasterWorker, PlainCurrentThenNext) {
  Inner in = ready_inner();
  in.note_target(800, 450, 450);
  in.add_cues({cue(0, 1000, "now"), cue(2000, 3000, "next")});
  in.set_pts(500);
  auto a = next_job(in);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->text, "now");
  // Filing the bitmap is what lets next_job move on to the following cue; that one is baked 1,500
  // ms before it starts.
  store_baked(in, *a, bake(*a), 1.0);
  auto b = next_job(in);
  ASSERT_TRUE(b);
  EXPECT_EQ(b->text, "next");
  store_baked(in, *b, bake(*b), 1.0);
  EXPECT_FALSE(next_job(in));
  ASSERT_TRUE(in.shown_bitmap(500, 800));
  EXPECT_EQ(in.shown_bitmap(500, 800)->text, "now");
  EXPECT_GT(in.shown_bitmap(500, 800)->width, 0u);
}

TEST(RasterWorker, RenderScaleVotes) {
  Inner in = ready_inner();
  in.add_cues({ass_cue(script("Dialogue: 0,0:00:00.00,0:00:05.00,Default,,0,0,0,,x\n"), 0)});
  in.frame_interval_ms = 40;
  // A hand-made job lets the test claim a bake time without rendering. Its generation must equal
  // Inner's, or store_baked would ignore the result.
  RasterJob j;
  j.generation = in.generation;
  j.ass.emplace();
  j.ass->scaled = true;
  auto file = [&](double ms) { store_baked(in, j, Baked{Baked::AssFrame{Baked::Empty{}}}, ms); };
  // Starting the average at the filed time keeps it at 80, which is two frame intervals and casts
  // no vote for a change.
  in.bake_ms = 80;
  for (int i = 0; i < 6; ++i) file(80);  // exactly 80: unchanged
  EXPECT_EQ(in.render_scale, 1.0f);
  in.scale_votes = 0;
  for (int i = 0; i < 5; ++i) file(200);
  EXPECT_EQ(in.render_scale, 1.0f);
  // The sixth slow frame in a row triggers the change, times 0.85, and the votes start over. Six
  // fast ones later give 0.85 / 0.9 = 0.9444.
  file(200);
  EXPECT_FLOAT_EQ(in.render_scale, 0.85f);
  EXPECT_EQ(in.scale_votes, 0u);
  in.bake_ms = 10;
  for (int i = 0; i < 6; ++i) file(10);
  EXPECT_NEAR(in.render_scale, 0.9444f, 1e-4);
  // Unscaled frames do not vote.
  j.ass->scaled = false;
  uint32_t v = in.scale_votes;
  file(10);
  EXPECT_EQ(in.scale_votes, v);
  // A result of an older generation leaves everything alone.
  uint64_t serial = in.bake_serial;
  double bm = in.bake_ms;
  size_t n = in.baked.size();
  j.generation = in.generation + 1;
  file(500);
  EXPECT_EQ(in.bake_serial, serial);
  EXPECT_EQ(in.bake_ms, bm);
  EXPECT_EQ(in.baked.size(), n);
  EXPECT_LE(in.baked.size(), kMaxBaked);
}

TEST(RasterWorker, StatisticsWindow) {
  perf_reset();
  auto t = std::chrono::steady_clock::now();
  // The clock reads t by reference, so adding to t moves time. It must be removed before t goes
  // out of scope.
  perf_set_clock([&] { return t; });
  perf_record_bake(PerfBake{2.0, 1.0, 3, 4, 2000000, 0.85f, 10, 5});
  perf_count_draw(DrawOutcome::Exact);
  t += std::chrono::seconds(4);
  perf_count_draw(DrawOutcome::Held);
  EXPECT_EQ(perf_last_line(), "");
  t += std::chrono::seconds(1);
  // Counting a draw is what writes the line, once 5 s have passed; at 4 s it was still empty. Max
  // 3.0 is render 2.0 plus composite 1.0, and 5 of 10 runs give 50%.
  perf_count_draw(DrawOutcome::Missing);
  EXPECT_EQ(perf_last_line(),
            "[subs/ass] perf 5.0s: 1 frames baked, render avg 2.0 max 3.0 ms, composite avg 1.0 ms, peak 3 events / 4 "
            "images / 2.00 Mpx | draws exact 1 held 1 missing 1 | scale 0.85 | composite cache 50% of 10 runs");
  perf_set_clock(nullptr);
  perf_reset();
}

// The worker thread bakes the shown cue; public operations from three
// threads meanwhile (run under the thread sanitizer too).
TEST(RasterWorker, WorkerThreadBakesWhileOthersCall) {
  SubtitleOverlay ov;
  ASSERT_TRUE(ov.has_worker());
  {
    std::lock_guard lock(ov.shared()->m);
    // Nothing is drawn in this test, so the target size has to be set by hand or the worker would
    // find no job.
    ov.shared()->inner.note_target(800, 450, 450);
  }
  std::atomic<bool> done{false};
  std::thread a([&] {
    for (int i = 0; i < 200 && !done; ++i) ov.queue_cues({cue(i * 10, i * 10 + 500, "cue " + std::to_string(i))});
  });
  std::thread b([&] {
    for (int64_t p = 0; p < 2000 && !done; p += 7) ov.set_pts_ms(p);
  });
  std::thread c([&] {
    for (int i = 0; i < 50 && !done; ++i) {
      SubtitleStyle s;
      s.size_scale = 1.0f + float(i % 3) * 0.1f;
      ov.set_style(s);
      ov.set_video_size(640 + i, 360);
    }
  });
  a.join();
  b.join();
  c.join();
  // Set after the joins, so thread b can no longer move the position. Cues 51 to 100 overlap here.
  ov.set_pts_ms(1000);
  BitmapPtr got;
  for (int i = 0; i < 500 && !got; ++i) {
    {
      // The lock is dropped before sleeping, as the worker needs it to file the bitmap. The loop
      // gives up after roughly 5 s.
      std::lock_guard lock(ov.shared()->m);
      got = ov.shared()->inner.shown_bitmap(1000, 800);
    }
    if (!got) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(got);
  EXPECT_GT(got->width, 0u);
  done = true;
}

TEST(RasterWorker, InlineModeBakesOnCaller) {
  SubtitleOverlay ov(SubtitleOverlay::Options{.composite_only = true, .start_worker = false});
  EXPECT_FALSE(ov.has_worker());
  {
    std::lock_guard lock(ov.shared()->m);
    ov.shared()->inner.note_target(800, 450, 450);
  }
  ov.queue_cues({cue(0, 1000, "inline")});
  ov.set_pts_ms(10);
  EXPECT_TRUE(bake_inline(*ov.shared()));
  std::lock_guard lock(ov.shared()->m);
  EXPECT_TRUE(ov.shared()->inner.shown_bitmap(10, 800));
}

TEST(RasterWorker, AssFontsCountedOnce) {
  SubtitleOverlay ov(SubtitleOverlay::Options{.start_worker = false});
  auto bytes = ass::fonts::builtin_dejavu_bytes();
  std::vector<uint8_t> f(bytes.begin(), bytes.end());
  EXPECT_GT(ov.add_ass_font(f), 0u);
  EXPECT_EQ(ov.add_ass_font(f), 0u);
  EXPECT_EQ(ov.add_ass_font({1, 2, 3}), 0u);
  EXPECT_EQ(ov.add_ass_font({1, 2, 3}), 0u);
}

TEST(RasterWorker, AssBakeMakesAFrame) {
  Inner in = ready_inner();
  in.add_cues({ass_cue(script("Dialogue: 0,0:00:00.00,0:00:05.00,Default,,0,0,0,,Hello\n"), 0)});
  in.pts_ms = 1000;
  for (bool composite : {false, true}) {
    // Set before next_job, because bake sees only the job. False leaves separate layers and no
    // rgba; true gives one rgba image and no layers.
    in.composite_only = composite;
    auto j = next_job(in);
    ASSERT_TRUE(j && j->ass);
    store_baked(in, *j, bake(*j), 5.0);
    const auto& b = in.baked.back();
    EXPECT_TRUE(b->is_ass_image);
    EXPECT_EQ(b->layers != nullptr, !composite);
    EXPECT_EQ(b->rgba.empty(), !composite);
    EXPECT_GT(b->width, 0u);
    // Otherwise the stored static frame would satisfy the second pass and next_job would have
    // nothing to ask for.
    in.baked.clear();
  }
}

}  // namespace
}  // namespace player::renderers::subtitle

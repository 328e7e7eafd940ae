// Hostile geometry stays bounded: peak heap while filling in a 1080p window.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>
#include <thread>

#include "parsers/ass/ass.h"
#include "renderers/subtitle/ass/bitmap.h"
#include "renderers/subtitle/ass/renderer.h"

namespace {
std::atomic<int64_t> g_live{0}, g_peak{0};

void* counted(size_t n) {
  auto* p = static_cast<int64_t*>(std::malloc(n + 16));
  if (!p) throw std::bad_alloc();
  p[0] = int64_t(n);
  const int64_t live = g_live += int64_t(n);
  int64_t peak = g_peak.load();
  while (live > peak && !g_peak.compare_exchange_weak(peak, live)) {
  }
  return p + 2;
}
void release(void* q) {
  if (!q) return;
  auto* p = static_cast<int64_t*>(q) - 2;
  g_live -= p[0];
  std::free(p);
}
}  // namespace

void* operator new(size_t n) { return counted(n); }
void* operator new[](size_t n) { return counted(n); }
// stable_sort's buffer comes from the nothrow form and goes back through delete.
void* operator new(size_t n, const std::nothrow_t&) noexcept {
  try {
    return counted(n);
  } catch (...) {
    return nullptr;
  }
}
void* operator new[](size_t n, const std::nothrow_t& t) noexcept { return operator new(n, t); }
void operator delete(void* p) noexcept { release(p); }
void operator delete[](void* p) noexcept { release(p); }
void operator delete(void* p, size_t) noexcept { release(p); }
void operator delete[](void* p, size_t) noexcept { release(p); }

namespace ass = player::renderers::subtitle::ass;

namespace {

int64_t peak_during(const std::function<void()>& f) {
  const int64_t base = g_live.load();
  g_peak = base;
  f();
  return g_peak.load() - base;
}

constexpr int64_t kLimit = 64 << 20;

TEST(HostileGeometry, HugeDrawingFillsInsideTheWindow) {
  const auto window = ass::bitmap::frame_window(1920, 1080, 20);
  int64_t peak = peak_during([&] {
    auto d = ass::outline::parse_drawing("m 0 0 l 100000 0 100000 100000");
    ASSERT_TRUE(d);
    auto b = ass::bitmap::fill(d->first, window);
    ASSERT_TRUE(b);
    EXPECT_LE(b->width, window.x1 - window.x0);
    EXPECT_LE(b->height, window.y1 - window.y0);
    // Curves spanning far beyond the window.
    auto c = ass::outline::parse_drawing("m 0 0 b 2000000 0 2000000 2000000 0 2000000 s 0 0 900000 1 9 9 9 c");
    ASSERT_TRUE(c);
    EXPECT_TRUE(ass::bitmap::fill(c->first, window));
    // Its border, with the width capped at the window size.
    auto s = ass::outline::stroke(d->first, 64e6, 64e6, 64.0 * 1920);
    EXPECT_TRUE(ass::bitmap::fill(s, window));
  });
  std::printf("peak heap %.1f MB\n", peak / 1048576.0);
  EXPECT_LT(peak, kLimit);
}

TEST(HostileGeometry, WideGlyphFillsInsideTheWindow) {
  const auto faces = ass::fonts::builtin_faces();
  const auto& f = faces.back();
  const uint32_t id = f.glyph_for('W');
  auto g = ass::outline::load_unit_glyph(f, id);
  ASSERT_TRUE(g);
  const auto window = ass::bitmap::frame_window(1920, 1080, 10);
  int64_t peak = peak_during([&] {
    auto o = ass::outline::glyph_outline(f, *g, id, {}, 72).first;
    // \fscx100000: x scaled by 1000.
    auto wide = o.map([](ass::outline::Point p) { return ass::outline::Point{p.x * 1000 - 64 * 5000, p.y + 64 * 500}; });
    ASSERT_TRUE(ass::outline::within_bounds(wide));
    auto b = ass::bitmap::fill(wide, window);
    ASSERT_TRUE(b);
    auto border = ass::outline::stroke(wide, 64 * 4, 64 * 4, 64.0 * 1920);
    EXPECT_TRUE(ass::bitmap::fill(border, window));
    // Beyond ±2^22 px the piece is dropped.
    auto huge = o.map([](ass::outline::Point p) { return ass::outline::Point{p.x * 1e6, p.y}; });
    EXPECT_FALSE(ass::bitmap::fill(huge, window));
  });
  std::printf("peak heap %.1f MB\n", peak / 1048576.0);
  EXPECT_LT(peak, kLimit);
}

// A frame-wide border on a line of 50 words: a frame or two of coverage for
// the line, not one per glyph, wherever it is on the frame; far off the
// frame, where each glyph's border reaches in only partly and is its own, the
// frame's coverage cap bounds what is made before it is made.
TEST(HostileGeometry, FrameWideBorderOnALine) {
  std::string words;
  for (int i = 0; i < 50; ++i) words += i ? " word" : "word";
  const auto script_of = [](const std::string& text) {
    const std::string src =
        "[Script Info]\nScriptType: v4.00+\nPlayResX: 640\nPlayResY: 360\n\n[V4+ Styles]\nFormat: Name, Fontname, "
        "Fontsize, PrimaryColour, SecondaryColour, OutlineColour, BackColour, Bold, Italic, Underline, StrikeOut, "
        "ScaleX, ScaleY, Spacing, Angle, BorderStyle, Outline, Shadow, Alignment, MarginL, MarginR, MarginV, "
        "Encoding\nStyle: Default,DejaVu Sans,20,&H00FFFFFF,&H000000FF,&H00000000,&H80000000,0,0,0,0,100,100,0,0,1,2,1,"
        "2,10,10,10,1\n\n[Events]\nFormat: Layer, Start, End, Style, Name, MarginL, MarginR, MarginV, Effect, Text\n"
        "Dialogue: 0,0:00:00.00,0:00:05.00,Default,,0,0,0,," + text + "\n";
    return std::make_shared<const player::parsers::ass::AssScript>(*player::parsers::ass::parse(src));
  };
  const ass::RenderParams hd{1.0, 1.0, 1920, 1080, false, 0, 0};
  const struct {
    std::string text;
    int64_t limit;
  } cases[] = {{"{\\bord1e9}" + words, kLimit},
               {"{\\an7\\pos(0,0)\\q2\\fscx4\\bord1e9}" + words, kLimit},
               {"{\\an3\\pos(-700,-700)\\q2\\bord1e9}" + words, (256 << 20) + kLimit}};
  for (const auto& c : cases) {
    const auto script = script_of(c.text);
    ass::AssRenderer r;
    r.set_lane_override(1);
    size_t images = 0;
    const int64_t peak = peak_during([&] { images = r.render(script, std::vector<size_t>{0}, 0, hd).size(); });
    std::printf("peak heap %.1f MB\n", peak / 1048576.0);
    if (c.limit == kLimit) {
      EXPECT_GT(images, 0u) << c.text;
    }
    EXPECT_LT(peak, c.limit) << c.text;
  }
}


std::shared_ptr<const player::parsers::ass::AssScript> script_with(const std::string& info, const std::string& events) {
  const std::string src =
      "[Script Info]\nScriptType: v4.00+\n" + info + "\n[V4+ Styles]\nFormat: Name, Fontname, "
      "Fontsize, PrimaryColour, SecondaryColour, OutlineColour, BackColour, Bold, Italic, Underline, StrikeOut, "
      "ScaleX, ScaleY, Spacing, Angle, BorderStyle, Outline, Shadow, Alignment, MarginL, MarginR, MarginV, "
      "Encoding\nStyle: Default,DejaVu Sans,48,&H00FFFFFF,&H000000FF,&H00000000,&H80000000,0,0,0,0,100,100,0,0,1,2,1,"
      "2,10,10,10,1\n\n[Events]\nFormat: Layer, Start, End, Style, Name, MarginL, MarginR, MarginV, Effect, Text\n" +
      events;
  return std::make_shared<const player::parsers::ass::AssScript>(*player::parsers::ass::parse(src));
}

std::string dialogue(const std::string& text) {
  return "Dialogue: 0,0:00:00.00,0:00:05.00,Default,,0,0,0,," + text + "\n";
}

// Borders that cover the frame over many events, lines, runs and axes: the
// frame's one full bitmap, whatever their number; a still event with one is
// kept and taken again on the next frame.
TEST(HostileGeometry, FrameCoveringBordersOverEventsLinesAndAxes) {
  std::string events30, events300, lines, axes, words, paragraph;
  for (int i = 0; i < 300; ++i) (i < 30 ? events30 : events300) += dialogue("{\\bord1e9}Line " + std::to_string(i));
  events300 = events30 + events300;
  for (int i = 0; i < 400; ++i) lines += (i ? "\\N" : "") + std::string("line ") + std::to_string(i);
  for (int i = 0; i < 400; ++i) axes += (i % 2 ? "{\\ybord1e9}w" : "{\\xbord1e9}w") + std::to_string(i) + " ";
  for (int i = 0; i < 200; ++i) words += i % 2 ? " border" : " word";
  for (int i = 0; i < 2000; ++i) paragraph += i % 2 ? " border" : " word";
  const std::string hd = "PlayResX: 1920\nPlayResY: 1080\nWrapStyle: 0\n";
  const struct {
    std::string name, info, events;
    int32_t w, h;
  } cases[] = {
      {"30 events", hd, events30, 1920, 1080},
      {"300 events", hd, events300, 1920, 1080},
      {"400 lines", hd, dialogue("{\\bord1e9}" + lines), 1920, 1080},
      {"xbord and ybord", hd, dialogue(axes), 1920, 1080},
      {"blur", hd, dialogue("{\\blur5\\bord1e9}" + words), 640, 360},
      {"wrapped paragraph", hd, dialogue("{\\bord1e9}" + paragraph), 1920, 1080},
      {"translucent fill", hd, dialogue("{\\1a&H80&\\bord1e9}" + words), 1920, 1080},
      {"far shadow", hd, dialogue("{\\bord1e30\\shad1e3}" + std::string(70, '}') + "B"), 640, 360},
  };
  for (const auto& c : cases) {
    const auto script = script_with(c.info, c.events);
    std::vector<size_t> all(script->events.size());
    for (size_t i = 0; i < all.size(); ++i) all[i] = i;
    ass::AssRenderer r;
    r.set_lane_override(2);
    const ass::RenderParams params{1.0, 1.0, c.w, c.h, true, c.w, c.h};
    const int64_t frame = int64_t(c.w) * c.h;
    size_t images = 0;
    const int64_t peak = peak_during([&] { images = r.render(script, all, 0, params).size(); });
    std::printf("%s: peak heap %.1f MB, %zu images\n", c.name.c_str(), peak / 1048576.0, images);
    EXPECT_GT(images, 0u) << c.name;
    // One frame of coverage and the glyphs' own fills; per event or line it
    // would be hundreds.
    EXPECT_LT(peak, 3 * frame + (24 << 20)) << c.name;
    EXPECT_EQ(r.still_events(), script->events.size()) << c.name;
    const uint64_t hits = r.still_hits();
    r.render(script, all, 100, params);
    EXPECT_EQ(r.still_hits(), hits + script->events.size()) << c.name;
  }
}

// An outline far past the crossing cap is refused for the bytes of its own
// commands, not for a list of its lines as well.
TEST(HostileGeometry, TooComplexCostsNoListOfLines) {
  ass::outline::Polygon zigzag;
  constexpr uint32_t kPoints = 1u << 20;
  zigzag.pts.reserve(kPoints);
  for (uint32_t i = 0; i < kPoints; ++i) zigzag.pts.push_back({64.0 * (i % 1900), i % 2 ? 64.0 * 1000 : 0.0});
  zigzag.ends.push_back(kPoints);
  const ass::outline::Matrix3 id{1, 0, 0, 0, 1, 0, 0, 0, 1};
  const auto window = ass::bitmap::frame_window(1920, 1080, 0);
  bool refused = false;
  // A thread of its own: the fill's per-thread buffers start empty.
  const int64_t peak = peak_during([&] {
    std::thread([&] {
      try {
        ass::bitmap::fill(zigzag, id, 0, 0, window);
      } catch (const ass::bitmap::TooComplex&) {
        refused = true;
      }
    }).join();
  });
  std::printf("peak heap %.1f MB\n", peak / 1048576.0);
  EXPECT_TRUE(refused);
  // The commands take 28 bytes a point; a list of the lines twice that more.
  EXPECT_LT(peak, int64_t(kPoints) * 40);
}

// A script whose PlayRes makes its glyphs a billionth of their size at the
// player's parameters for 16:9 video: their borders are drawn, and cost what
// a few pixels of border cost.
TEST(HostileGeometry, TooComplexIsDecidedBeforeFlattening) {
  // No style line: the built-in Default.
  const std::string src =
      "[Script Info]\nScriptType: v4.00+\nPlayResX: 1\nPlayResY: 1000000000\n[Events]\nFormat: Layer, Start, End, "
      "Style, Name, MarginL, MarginR, MarginV, Effect, Text\nDialogue: 0,0:00:00.00,0:00:05.00,Default,,0,0,0,,AB\\NCD\n";
  const auto script = std::make_shared<const player::parsers::ass::AssScript>(*player::parsers::ass::parse(src));
  ass::AssRenderer r;
  r.set_lane_override(1);
  const auto params = ass::frame_params(*script, 640, 360, 1920, 1080, 1.0);
  size_t images = 0;
  const int64_t peak = peak_during([&] {
    for (int64_t t : {0, 1500, 4000}) images += r.render(script, std::vector<size_t>{0}, t, params).size();
  });
  std::printf("peak heap %.1f MB, %zu images\n", peak / 1048576.0, images);
  // Its borders are a few pixels: stroked at the frame's precision, not
  // into a hundred thousand points each.
  EXPECT_LT(peak, 2 << 20);
  EXPECT_GT(images, 0u);
}

}  // namespace

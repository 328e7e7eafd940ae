// Hostile geometry stays bounded: peak heap while filling in a 1080p window.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>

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

}  // namespace

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>

#include "parsers/ass/ass.h"
#include "renderers/subtitle/ass/combine.h"
#include "renderers/subtitle/ass/glyph_store.h"
#include "renderers/subtitle/ass/renderer.h"
#include "support/log_capture.h"
#include "utils/log.h"

namespace ass = player::renderers::subtitle::ass;
namespace pa = player::parsers::ass;
using ass::combine::Image;

namespace {

// Style: white fill, black 2 px outline, 1 px shadow, bottom centre, PlayRes 640x360.
std::shared_ptr<const pa::AssScript> script_of(const std::vector<std::string>& lines, const std::string& style_tail = "1,2,1,2") {
  std::string src = "[Script Info]\nScriptType: v4.00+\nPlayResX: 640\nPlayResY: 360\n\n[V4+ Styles]\n"
                    "Format: Name, Fontname, Fontsize, PrimaryColour, SecondaryColour, OutlineColour, BackColour, Bold, "
                    "Italic, Underline, StrikeOut, ScaleX, ScaleY, Spacing, Angle, BorderStyle, Outline, Shadow, "
                    "Alignment, MarginL, MarginR, MarginV, Encoding\n"
                    "Style: Default,DejaVu Sans,20,&H00FFFFFF,&H000000FF,&H00000000,&H80000000,0,0,0,0,100,100,0,0," +
                    style_tail + ",10,10,10,1\n\n[Events]\nFormat: Layer, Start, End, Style, Name, MarginL, MarginR, "
                    "MarginV, Effect, Text\n";
  for (const auto& l : lines) src += "Dialogue: " + l + "\n";
  return std::make_shared<const pa::AssScript>(*pa::parse(src));
}

std::string ev(const std::string& text, int layer = 0, const std::string& times = "0:00:00.00,0:00:05.00") {
  return std::to_string(layer) + "," + times + ",Default,,0,0,0,," + text;
}

ass::RenderParams frame() { return {1.0, 1.0, 640, 360, false, 0, 0}; }

struct Box {
  int32_t x0 = INT32_MAX, y0 = INT32_MAX, x1 = INT32_MIN, y1 = INT32_MIN;
};
// Bounding box of the non-zero coverage of images in `color`.
Box ink(const std::vector<Image>& images, uint32_t color) {
  Box b;
  for (const auto& img : images) {
    if (img.color != color) continue;
    for (int32_t y = 0; y < img.h; ++y)
      for (int32_t x = 0; x < img.w; ++x)
        if (img.bitmap->at(img.src_x + x, img.src_y + y)) {
          b.x0 = std::min(b.x0, img.x + x), b.x1 = std::max(b.x1, img.x + x + 1);
          b.y0 = std::min(b.y0, img.y + y), b.y1 = std::max(b.y1, img.y + y + 1);
        }
  }
  return b;
}

uint64_t checksum(const std::vector<Image>& images) {
  uint64_t h = 1469598103934665603ull;
  const auto mix = [&](uint64_t v) { h = (h ^ v) * 1099511628211ull; };
  for (const auto& img : images) {
    mix(uint32_t(img.x)), mix(uint32_t(img.y)), mix(uint32_t(img.w)), mix(uint32_t(img.h)), mix(img.color);
    for (int32_t y = 0; y < img.h; ++y)
      for (int32_t x = 0; x < img.w; ++x) mix(img.bitmap->at(img.src_x + x, img.src_y + y));
  }
  return h;
}

constexpr uint32_t kWhite = 0xFFFFFF00, kBlack = 0x00000000, kShadow = 0x00000080;

TEST(Render, DialogueOrderAndPlacement) {
  ass::AssRenderer r;
  auto s = script_of({ev("Hello")});
  auto images = r.render(s, std::vector<size_t>{0}, 1000, frame());
  ASSERT_FALSE(images.empty());
  // Shadows, then borders, then fills.
  EXPECT_EQ(images.front().color, kShadow);
  EXPECT_EQ(images.back().color, kWhite);
  const Box fill = ink(images, kWhite);
  EXPECT_NEAR((fill.x0 + fill.x1) / 2.0, 320, 2);
  EXPECT_GT(fill.y1, 360 - 10 - 8);  // baseline area just above MarginV
  EXPECT_LE(fill.y1, 360 - 10 + 1);
  const Box border = ink(images, kBlack);
  EXPECT_LE(border.x0, fill.x0 - 1);
  EXPECT_GE(border.x1, fill.x1 + 1);
  const Box shadow = ink(images, kShadow);
  EXPECT_EQ(shadow.x0, border.x0 + 1);
  EXPECT_EQ(shadow.y0, border.y0 + 1);
  // Inactive time: nothing.
  EXPECT_TRUE(r.render(s, std::vector<size_t>{0}, 5000, frame()).empty());
}

TEST(Render, PositionsAlignmentAndRtl) {
  ass::AssRenderer r;
  auto s = script_of({ev("{\\an7\\pos(100,50)\\bord0\\shad0}H"), ev("{\\an9\\pos(600,50)\\bord0\\shad0}H"),
                      ev("{\\an7\\pos(100,200)\\bord0\\shad0\\1c&H0000FF&}\u05D0{\\1c&H00FF00&}\u05D1")});
  const auto a = ink(r.render(s, std::vector<size_t>{0}, 0, frame()), kWhite);
  EXPECT_NEAR(a.x0, 100, 3);
  EXPECT_NEAR(a.y0, 50, 8);
  const auto b = ink(r.render(s, std::vector<size_t>{1}, 0, frame()), kWhite);
  EXPECT_NEAR(b.x1, 600, 3);
  // A style change splits the bidi analysis: each side is ordered on its own,
  // so the first letter (red) stays left of the second (green).
  auto heb = r.render(s, std::vector<size_t>{2}, 0, frame());
  const auto alef = ink(heb, 0xFF000000), bet = ink(heb, 0x00FF0000);
  ASSERT_LT(alef.x0, INT32_MAX);
  ASSERT_LT(bet.x0, INT32_MAX);
  EXPECT_LT(alef.x0, bet.x0);
  // One right-to-left word: the last letter is drawn leftmost.
  auto w = script_of({ev("{\\an7\\pos(100,200)\\bord0\\shad0}\u05D0\u05D1"), ev("{\\an7\\pos(100,200)\\bord0\\shad0}\u05D1")});
  const auto word = ink(r.render(w, std::vector<size_t>{0}, 0, frame()), kWhite);
  const auto last = ink(r.render(w, std::vector<size_t>{1}, 0, frame()), kWhite);
  EXPECT_EQ(word.x0, last.x0);
  EXPECT_GT(word.x1, last.x1 + 5);
}

TEST(Render, WrapStylesStackLines) {
  ass::AssRenderer r;
  const std::string words = "one two three four five six seven eight nine ten eleven twelve thirteen fourteen fifteen";
  auto s = script_of({ev("{\\bord0\\shad0}" + words), ev("{\\bord0\\shad0\\q2}" + words)});
  const auto wrapped = ink(r.render(s, std::vector<size_t>{0}, 0, frame()), kWhite);
  const auto single = ink(r.render(s, std::vector<size_t>{1}, 0, frame()), kWhite);
  EXPECT_GT(wrapped.y1 - wrapped.y0, 1.6 * (single.y1 - single.y0));
  EXPECT_LE(wrapped.x1 - wrapped.x0, 640 - 20 + 2);
  EXPECT_GT(single.x1 - single.x0, 640 - 20);
}

TEST(Render, ClipsAndCollisions) {
  ass::AssRenderer r;
  auto s = script_of({ev("{\\bord0\\shad0\\clip(0,0,320,360)}WWWWWWWW"), ev("{\\bord0\\shad0\\iclip(0,0,320,360)}WWWWWWWW"),
                      ev("{\\bord0\\shad0\\clip(m 0 0 l 320 0 320 360 0 360)}WWWWWWWW"), ev("{\\bord0\\shad0}WWWWWWWW"),
                      ev("{\\bord0\\shad0\\clip(1,m 0 0 l 1 0)}WWWWWWWW")});
  const auto left = ink(r.render(s, std::vector<size_t>{0}, 0, frame()), kWhite);
  const auto right = ink(r.render(s, std::vector<size_t>{1}, 0, frame()), kWhite);
  const auto vec = ink(r.render(s, std::vector<size_t>{2}, 0, frame()), kWhite);
  EXPECT_LE(left.x1, 320);
  EXPECT_GE(right.x0, 320);
  EXPECT_EQ(vec.x1, left.x1);
  EXPECT_TRUE(r.render(s, std::vector<size_t>{4}, 0, frame()).empty());
  // Two bottom events on one layer: the second is stacked above the first.
  r.fixed().clear();
  const auto both = r.render(s, std::vector<size_t>{3, 0}, 0, frame());
  const auto all = ink(both, kWhite);
  const auto one = ink(r.render(s, std::vector<size_t>{3}, 0, frame()), kWhite);
  EXPECT_GT(all.y1 - all.y0, 1.8 * (one.y1 - one.y0));
}

TEST(Render, KaraokeColours) {
  ass::AssRenderer r;
  auto s = script_of({ev("{\\bord0\\shad0\\k50}ab{\\k100}cd"), ev("{\\bord0\\shad0\\kf100}abcd")});
  auto k = r.render(s, std::vector<size_t>{0}, 70, frame());
  const uint32_t kRed = 0xFF000000;
  const auto lit = ink(k, kWhite), unlit = ink(k, kRed);
  ASSERT_LT(lit.x0, INT32_MAX);
  ASSERT_LT(unlit.x0, INT32_MAX);
  EXPECT_LT(lit.x1, unlit.x0 + 2);
  // \kf halfway: primary left of the split, secondary right of it, touching.
  auto kf = r.render(s, std::vector<size_t>{1}, 500, frame());
  const Image* left = nullptr;
  const Image* right = nullptr;
  for (const auto& img : kf) (img.color == kWhite ? left : right) = &img;
  ASSERT_TRUE(left && right);
  EXPECT_EQ(right->color, kRed);
  EXPECT_EQ(left->x + left->w, right->x);
  EXPECT_EQ(left->bitmap, right->bitmap);  // a split never copies coverage
  EXPECT_NEAR(right->x, ink(kf, kWhite).x0 + (ink(kf, kRed).x1 - ink(kf, kWhite).x0) / 2.0, 3);
}

TEST(Render, SerialEqualsParallelAndRepeats) {
  std::vector<std::string> lines;
  for (int i = 0; i < 24; ++i)
    lines.push_back(ev("{\\blur" + std::to_string(i % 4) + "\\frz" + std::to_string(i * 7) + "\\pos(" +
                           std::to_string(40 + i * 23) + "," + std::to_string(60 + (i % 6) * 45) + ")}Line " +
                           std::to_string(i),
                       i % 3));
  auto s = script_of(lines);
  std::vector<size_t> all(lines.size());
  for (size_t i = 0; i < all.size(); ++i) all[i] = i;
  std::vector<uint64_t> sums, strokes;
  for (size_t lanes = 1; lanes <= 4; ++lanes) {
    ass::AssRenderer r;
    r.set_lane_override(lanes);
    const auto first = checksum(r.render(s, all, 1000, frame()));
    // The second frame comes from the caches and must not differ.
    EXPECT_EQ(checksum(r.render(s, all, 1000, frame())), first) << lanes;
    sums.push_back(first);
    // The lanes share one glyph store: each border is stroked once, at any lane count.
    strokes.push_back(r.caches().glyphs->last_stroke_id());
  }
  for (size_t k = 1; k < sums.size(); ++k) EXPECT_EQ(sums[k], sums[0]) << k + 1 << " lanes";
  EXPECT_GT(strokes[0], 0u);
  for (size_t k = 1; k < strokes.size(); ++k) EXPECT_EQ(strokes[k], strokes[0]) << k + 1 << " lanes";
}

// Many lanes asking for the same glyphs and borders at once are all served
// one outline and one stroke (one id) per key, equal to a fresh one.
TEST(Render, GlyphStoreServesOneCopyToManyThreads) {
  const auto faces = ass::fonts::builtin_faces();
  const auto& face = faces.back();
  const std::vector<uint32_t> ids{face.glyph_for('A'), face.glyph_for('g'), face.glyph_for('W'), face.glyph_for('&')};
  const double sizes[] = {24, 40.5, 96};
  ass::GlyphStore store(ass::kCacheBudgetBytes);
  constexpr size_t kThreads = 4;
  struct Got {
    std::vector<std::shared_ptr<const ass::outline::Outline>> outlines;
    std::vector<std::shared_ptr<const ass::outline::Polygon>> stroked;
    std::vector<uint64_t> stroke_ids;
  };
  std::vector<Got> got(kThreads);
  std::atomic<size_t> ready{0};
  std::vector<std::thread> threads;
  for (size_t t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      ++ready;
      while (ready < kThreads) std::this_thread::yield();
      for (int round = 0; round < 3; ++round)
        for (double size : sizes)
          for (uint32_t id : ids) {
            auto sized = store.sized(face, 1, id, size, {});
            if (!sized) continue;
            const auto st = store.stroke(sized->outline, 96, 64, 1e9);
            if (round != 0) continue;
            got[t].outlines.push_back(sized->outline);
            got[t].stroked.push_back(st.stroked);
            got[t].stroke_ids.push_back(st.id);
          }
    });
  for (auto& th : threads) th.join();
  ASSERT_EQ(got[0].outlines.size(), ids.size() * std::size(sizes));
  for (size_t t = 1; t < kThreads; ++t) {
    EXPECT_EQ(got[t].outlines, got[0].outlines) << t;
    EXPECT_EQ(got[t].stroked, got[0].stroked) << t;
    EXPECT_EQ(got[t].stroke_ids, got[0].stroke_ids) << t;
  }
  EXPECT_EQ(store.sized_count(), got[0].outlines.size());
  EXPECT_EQ(store.last_stroke_id(), got[0].outlines.size());
  for (size_t i = 0; i < got[0].outlines.size(); ++i)
    EXPECT_EQ(*got[0].stroked[i], ass::outline::stroke_polygon(*got[0].outlines[i], 96, 64, 1e9)) << i;
  // Another size or flag is another outline, never an earlier one.
  const auto a = store.sized(face, 1, ids[0], 24, {});
  const auto b = store.sized(face, 1, ids[0], 25, {});
  ass::outline::GlyphFlags bold;
  bold.synth_bold = true;
  const auto c = store.sized(face, 1, ids[0], 24, bold);
  ASSERT_TRUE(a && b && c);
  EXPECT_NE(a->outline, b->outline);
  EXPECT_NE(*a->outline, *b->outline);
  EXPECT_NE(*a->outline, *c->outline);
}

TEST(Render, HostileGeometryStaysBounded) {
  ass::AssRenderer r;
  auto s = script_of({ev("{\\fscx100000000\\fscy100000000}W"), ev("{\\p1}m 0 0 l 100000000 0 100000000 100000000 0 100000000"),
                      ev("{\\blur100\\bord1000}x"), ev("{\\pos(2000000000,2000000000)}x"), ev("{\\k100000000\\k100000000}ab")});
  for (size_t i = 0; i < 5; ++i) {
    auto images = r.render(s, std::vector<size_t>{i}, 0, frame());
    size_t bytes = 0;
    for (const auto& img : images) bytes += img.bitmap->data.size();
    EXPECT_LT(bytes, 64u << 20) << i;
  }
}

// Saturated shadow offsets stay far away on their own side: the glyph and its
// border are still drawn where they belong, the shadow lands off the frame.
TEST(Render, SaturatedShadowKeepsTheGlyph) {
  ass::AssRenderer r;
  const std::string texts[] = {"{\\shad1e30}B", "{\\bord1e30\\shad1e30}B", "{\\xshad-1e30\\yshad1e30}B",
                               "{\\xshad1e30\\yshad-1e30\\blur2}B"};
  std::vector<std::string> lines;
  for (const auto& t : texts) lines.push_back(ev(t));
  auto s = script_of(lines);
  for (size_t i = 0; i < lines.size(); ++i) {
    auto images = r.render(s, std::vector<size_t>{i}, 0, frame());
    const Box fill = ink(images, kWhite);
    ASSERT_LT(fill.x0, fill.x1) << texts[i];
    EXPECT_NEAR((fill.x0 + fill.x1) / 2.0, 320, 8) << texts[i];
    EXPECT_GT(fill.y1, 360 - 40) << texts[i];
    const Box shadow = ink(images, kShadow);
    EXPECT_GE(shadow.x0, shadow.x1) << texts[i];  // no shadow pixel in the frame
  }
}

// Borders and shadows far past the frame render like the largest ones that
// can show: the border spreads far around the glyph, a huge shadow lands off
// the frame, and the frame's bitmaps stay within a few frames of coverage
// instead of nine frames per glyph.
TEST(Render, HugeBordersAndShadowsAreBounded) {
  struct Case {
    std::string text, style_tail;
    bool huge_border, huge_shadow;
  };
  const Case cases[] = {
      {"{\\bord1e9}Hello world", "1,2,1,2", true, false},
      {"Hello world", "1,1e30,1,2", true, false},
      {"{\\bord1e30\\shad1e30}Hello", "1,2,1,2", true, true},
      {"{\\be127\\bord1e9}Hi", "1,2,1,2", true, false},
      {"{\\shad1e9}Hello world", "1,2,1,2", false, true},
      {"Hello world", "1,2,1e30,2", false, true},
      {"{\\xshad-1e30\\yshad1e30\\bord1e9}Hello", "1,2,1,2", true, true},
  };
  const ass::RenderParams hd{1.0, 1.0, 1920, 1080, false, 0, 0};
  for (const auto& c : cases) {
    auto s = script_of({ev(c.text)}, c.style_tail);
    ass::AssRenderer r;
    r.set_lane_override(1);
    const auto images = r.render(s, std::vector<size_t>{0}, 0, hd);
    std::set<const ass::bitmap::Bitmap*> seen;
    size_t bytes = 0;
    for (const auto& img : images)
      if (seen.insert(img.bitmap.get()).second) bytes += img.bitmap->data.size();
    EXPECT_LE(bytes, size_t{4} * 1920 * 1080) << c.text;
    const Box fill = ink(images, kWhite);
    ASSERT_LT(fill.x0, fill.x1) << c.text;
    EXPECT_NEAR((fill.x0 + fill.x1) / 2.0, 960, 24) << c.text;
    EXPECT_GT(fill.y1, 1080 - 120) << c.text;
    const Box border = ink(images, kBlack);
    ASSERT_LT(border.x0, border.x1) << c.text;
    if (c.huge_border) {
      EXPECT_LE(border.x0, fill.x0 - 400) << c.text;
      EXPECT_GE(border.x1, fill.x1 + 400) << c.text;
      EXPECT_LE(border.y0, fill.y0 - 400) << c.text;
    }
    if (c.huge_shadow) {
      const Box shadow = ink(images, kShadow);
      EXPECT_GE(shadow.x0, shadow.x1) << c.text;  // no shadow pixel in the frame
    }
  }
}

std::string words(int n) {
  std::string t;
  for (int i = 0; i < n; ++i) t += (i ? " " : "") + std::string(i % 2 ? "border" : "word");
  return t;
}

// Coverage of `color` at full strength over the frame, pixel by pixel.
size_t full_pixels(const std::vector<Image>& images, uint32_t color, int32_t w, int32_t h) {
  std::vector<uint8_t> full(size_t(w) * h, 0);
  for (const auto& img : images) {
    if (img.color != color) continue;
    for (int32_t y = std::max(img.y, 0); y < std::min(img.y + img.h, h); ++y)
      for (int32_t x = std::max(img.x, 0); x < std::min(img.x + img.w, w); ++x)
        if (img.bitmap->at(img.src_x + x - img.x, img.src_y + y - img.y) == 255) full[size_t(y) * w + x] = 1;
  }
  return size_t(std::count(full.begin(), full.end(), 1));
}

// A frame-wide border on a whole line of text: the border is the frame,
// drawn, and made once for each line instead of a frame of coverage per
// glyph, wherever the line is on the frame. Glyphs far off the frame whose
// borders reach into it only partly are made one by one, within the frame's
// coverage budget, charged before each is made.
TEST(Render, FrameWideBorderOnALineIsMadeOnce) {
  const ass::RenderParams hd{1.0, 1.0, 1920, 1080, false, 0, 0};
  struct Case {
    std::string text;
    bool whole_frame;
    size_t most_bytes;
  };
  const size_t frame_bytes = size_t{1920} * 1080;
  const Case cases[] = {
      {"{\\bord1e9}" + words(50), true, 8 * frame_bytes},
      {"{\\bord1e9\\shad4\\blur2}" + words(50), true, 16 * frame_bytes},
      {"{\\an7\\pos(0,0)\\q2\\fscx4\\bord1e9}" + words(50), true, 4 * frame_bytes},
      {"{\\an3\\pos(-700,-700)\\q2\\bord1e9}" + words(50), false, (size_t{256} << 20) + (size_t{16} << 20)},
  };
  for (const auto& c : cases) {
    auto s = script_of({ev(c.text)});
    ass::AssRenderer r;
    r.set_lane_override(1);
    const auto images = r.render(s, std::vector<size_t>{0}, 0, hd);
    std::set<const ass::bitmap::Bitmap*> seen;
    size_t bytes = 0;
    for (const auto& img : images)
      if (seen.insert(img.bitmap.get()).second) bytes += img.bitmap->data.size();
    EXPECT_LE(bytes, c.most_bytes) << c.text;
    if (!c.whole_frame) continue;
    const Box fill = ink(images, kWhite);
    EXPECT_LT(fill.x0, fill.x1) << c.text;
    EXPECT_EQ(full_pixels(images, kBlack, 1920, 1080), frame_bytes) << c.text;
  }
}

// An opaque border that covers the frame hides what is drawn before it and
// what is drawn after it in its colour; anything else still shows.
TEST(Render, CoveringBorderHidesOnlyWhatItCovers) {
  constexpr uint32_t kGreen = 0x00FF0000;
  const auto full = [](const std::vector<Image>& images, uint32_t color) {
    return std::count_if(images.begin(), images.end(), [&](const Image& i) {
      return i.color == color && i.x == 0 && i.y == 0 && i.w == 640 && i.h == 360;
    });
  };
  const auto count = [](const std::vector<Image>& images, uint32_t color) {
    return std::count_if(images.begin(), images.end(), [&](const Image& i) { return i.color == color; });
  };
  ass::AssRenderer r;
  r.set_lane_override(1);
  // A second covering border of another colour: it is the one left.
  auto img = r.render(script_of({ev("{\\bord1e9}A{\\3c&H00FF00&}B")}), std::vector<size_t>{0}, 0, frame());
  EXPECT_EQ(full(img, kGreen), 1);
  EXPECT_EQ(count(img, kBlack), 0);
  EXPECT_EQ(count(img, kShadow), 0);
  EXPECT_LT(ink(img, kWhite).x0, ink(img, kWhite).x1);
  // A small border of another colour after the cover is drawn over it.
  img = r.render(script_of({ev("{\\bord1e9}A{\\3c&H00FF00&\\bord2}B")}), std::vector<size_t>{0}, 0, frame());
  EXPECT_EQ(full(img, kBlack), 1);
  EXPECT_LT(ink(img, kGreen).x0, ink(img, kGreen).x1);
  EXPECT_EQ(count(img, kShadow), 0);
  // A translucent cover hides nothing: the shadow under it shows.
  img = r.render(script_of({ev("{\\bord1e9\\3a&H40&}A")}), std::vector<size_t>{0}, 0, frame());
  EXPECT_EQ(full(img, kBlack | 0x40), 1);
  EXPECT_EQ(full(img, kShadow), 1);
  // An event on a lower layer under an opaque cover is not drawn at all.
  img = r.render(script_of({ev("{\\bord2}Under"), ev("{\\bord1e9}Over", 1)}), std::vector<size_t>{0, 1}, 0, frame());
  ASSERT_FALSE(img.empty());
  EXPECT_EQ(full(img, kBlack), 1);
  EXPECT_EQ(img.front().color, kBlack);
  EXPECT_EQ(count(img, kWhite), 1);
}

// A drawing whose stroke piles tens of thousands of lines onto a few pixels
// would overflow the rasteriser's cell sums: the event is dropped, with one
// warning for the script, and the other events still render.
TEST(Render, OverfullOutlineDropsItsEvent) {
  std::string zigzag = "{\\p1}m 0 0 ";
  for (int i = 0; i < 20000; ++i) zigzag += "l 1 1 2 0 ";
  // The same number of lines spread over the rows is fine.
  std::string stairs = "{\\an7\\pos(0,0)\\p1}m 0 0 ";
  for (int i = 0; i < 20000; ++i) stairs += "l " + std::to_string(i % 2 ? 300 : 310) + " " + std::to_string(i * 0.017) + " ";
  stairs += "l 0 340";
  auto s = script_of({ev(zigzag), ev("Hello"), ev(zigzag, 1), ev(stairs, 2)});
  player::testing::LogCapture logs;
  ass::AssRenderer r;
  r.set_lane_override(1);
  for (int64_t t : {0, 40, 80}) {
    EXPECT_TRUE(r.render(s, std::vector<size_t>{0}, t, frame()).empty()) << t;
    EXPECT_TRUE(r.render(s, std::vector<size_t>{2}, t, frame()).empty()) << t;
    const auto both = r.render(s, std::vector<size_t>{0, 1}, t, frame());
    EXPECT_LT(ink(both, kWhite).x0, ink(both, kWhite).x1) << t;
  }
  const auto fine = r.render(s, std::vector<size_t>{3}, 0, frame());
  logs.stop();
  const Box stairs_ink = ink(fine, kWhite);
  EXPECT_LE(stairs_ink.x0, 1);
  EXPECT_GE(stairs_ink.y1, 339);
  const auto warnings = logs.messages(player::log::Level::Warn);
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_NE(warnings[0].find("dropped: outline too complex"), std::string::npos) << warnings[0];
}

TEST(Render, FrameCoverageIsCapped) {
  // 40 frame-sized drawings at 3000x3000 would make about 360 MB of coverage.
  std::vector<std::string> lines;
  for (int i = 0; i < 40; ++i)
    lines.push_back(ev("{\\an7\\pos(0,0)\\bord0\\shad0\\p1}m 0 0 l " + std::to_string(640 - i) + " 0 640 360 0 360", 0));
  auto s = script_of(lines);
  std::vector<size_t> all(40);
  for (size_t i = 0; i < 40; ++i) all[i] = i;
  ass::AssRenderer r;
  r.set_lane_override(1);
  std::set<const ass::bitmap::Bitmap*> seen;
  size_t bytes = 0;
  for (const auto& img : r.render(s, all, 0, {1.0, 1.0, 3000, 3000, false, 0, 0}))
    if (seen.insert(img.bitmap.get()).second) bytes += img.bitmap->data.size();
  EXPECT_GT(bytes, 100u << 20);
  EXPECT_LE(bytes, (256u << 20) + (20u << 20));
}

TEST(Render, BackgroundBoxAndTransparentColours) {
  auto s = script_of({ev("Hi")}, "4,2,1,2");
  ass::AssRenderer r;
  auto images = r.render(s, std::vector<size_t>{0}, 0, frame());
  ASSERT_FALSE(images.empty());
  EXPECT_EQ(images.front().color, kShadow);  // the box in the back colour comes first
  for (const auto& img : images) EXPECT_NE(img.color & 0xFF, 0xFFu);
  auto hidden = script_of({ev("{\\1a&HFF&\\3a&HFF&\\4a&HFF&}Hi")});
  EXPECT_TRUE(r.render(hidden, std::vector<size_t>{0}, 0, frame()).empty());
}

// BorderStyle 3 draws an opaque box per glyph run instead of an outline: the
// box reaches the border width around the advance and the line height, is
// solid inside, and stands in for the shadow too; without border and shadow
// there is no box at all.
TEST(Render, OpaqueBoxBorderStyle) {
  ass::AssRenderer r;
  // Outline 2, shadow 1: the box in the outline colour plus its shadow copy.
  auto images = r.render(script_of({ev("Hi")}, "3,2,1,2"), std::vector<size_t>{0}, 0, frame());
  const auto fill = ink(images, kWhite), box = ink(images, kBlack), shadow = ink(images, kShadow);
  ASSERT_LT(fill.x0, fill.x1);
  ASSERT_LT(box.x0, box.x1);
  EXPECT_LE(box.x0, fill.x0 - 2);
  EXPECT_GE(box.x1, fill.x1 + 2);
  EXPECT_LE(box.y0, fill.y0 - 2);
  EXPECT_GE(box.y1, fill.y1 + 2);
  EXPECT_NEAR(box.y1 - box.y0, 20 + 2 * 2, 1);  // font size is ascender to descender
  EXPECT_EQ(shadow.x0, box.x0 + 1);
  EXPECT_EQ(shadow.y0, box.y0 + 1);
  uint8_t centre = 0;
  for (const auto& img : images) {
    const int32_t cx = (box.x0 + box.x1) / 2 - img.x, cy = (box.y0 + box.y1) / 2 - img.y;
    if (img.color == kBlack && cx >= 0 && cy >= 0 && cx < img.w && cy < img.h)
      centre = std::max(centre, img.bitmap->at(img.src_x + cx, img.src_y + cy));
  }
  EXPECT_EQ(centre, 255);

  // Shadow only: the box itself becomes the shadow, no outline image.
  r.fixed().clear();
  images = r.render(script_of({ev("Hi")}, "3,0,1,2"), std::vector<size_t>{0}, 0, frame());
  const auto only = ink(images, kShadow);
  EXPECT_LT(only.x0, ink(images, kWhite).x0);
  EXPECT_EQ(ink(images, kBlack).x0, INT32_MAX);

  // Neither: just the text.
  r.fixed().clear();
  images = r.render(script_of({ev("Hi")}, "3,0,0,2"), std::vector<size_t>{0}, 0, frame());
  for (const auto& img : images) EXPECT_EQ(img.color, kWhite);
}

// An inverse vector clip keeps what lies outside the shape: the left half as
// a shape leaves the same ink as the rectangular inverse clip, and a small
// square punches a hole into the text while the rest stays.
TEST(Render, InverseVectorClip) {
  ass::AssRenderer r;
  auto s = script_of({ev("{\\bord0\\shad0\\an5\\pos(320,180)\\iclip(0,0,320,360)}WWWWWWWW"),
                      ev("{\\bord0\\shad0\\an5\\pos(320,180)\\iclip(m 0 0 l 320 0 320 360 0 360)}WWWWWWWW"),
                      ev("{\\bord0\\shad0\\an5\\pos(320,180)}WWWWWWWW"),
                      ev("{\\bord0\\shad0\\an5\\pos(320,180)\\iclip(m 300 0 l 340 0 340 360 300 360)}WWWWWWWW")});
  const auto rect = ink(r.render(s, std::vector<size_t>{0}, 0, frame()), kWhite);
  const auto vec = ink(r.render(s, std::vector<size_t>{1}, 0, frame()), kWhite);
  EXPECT_GE(rect.x0, 320);
  EXPECT_EQ(vec.x0, rect.x0);
  EXPECT_EQ(vec.x1, rect.x1);
  const auto full_images = r.render(s, std::vector<size_t>{2}, 0, frame());
  const auto holed_images = r.render(s, std::vector<size_t>{3}, 0, frame());
  const auto full = ink(full_images, kWhite), holed = ink(holed_images, kWhite);
  EXPECT_EQ(holed.x0, full.x0);
  EXPECT_EQ(holed.x1, full.x1);
  // Nothing is left inside the hole, and something is outside it.
  const auto coverage_in = [](const std::vector<Image>& images, int32_t x0, int32_t x1) {
    uint64_t sum = 0;
    for (const auto& img : images)
      for (int32_t y = 0; y < img.h; ++y)
        for (int32_t x = 0; x < img.w; ++x)
          if (img.x + x >= x0 && img.x + x < x1) sum += img.bitmap->at(img.src_x + x, img.src_y + y);
    return sum;
  };
  EXPECT_GT(coverage_in(full_images, 300, 340), 0u);
  EXPECT_EQ(coverage_in(holed_images, 300, 340), 0u);
  EXPECT_EQ(coverage_in(holed_images, 0, 300), coverage_in(full_images, 0, 300));
  EXPECT_EQ(coverage_in(holed_images, 340, 640), coverage_in(full_images, 340, 640));
}

TEST(Render, CachesAndBudgets) {
  ass::AssRenderer r;
  auto s = script_of({ev("{\\blur2}Hello"), ev("{\\frx30}Hello")});
  // Laid out on every frame (never kept as a still event), so the second
  // frame reaches the composite cache.
  const ass::RenderEventFn relaid = [](ass::Caches& c, const pa::AssScript& sc, size_t i, int64_t t,
                                       const ass::RenderParams& p) {
    auto e = ass::render_event(c, sc, i, t, p);
    if (e) e->still = false;
    return e;
  };
  const auto a = checksum(r.render_with(s, std::vector<size_t>{0}, 0, frame(), relaid));
  const auto& c = r.caches();
  EXPECT_GT(c.composite_lookups, 0u);
  EXPECT_EQ(c.composite_hits, 0u);
  EXPECT_EQ(checksum(r.render_with(s, std::vector<size_t>{0}, 0, frame(), relaid)), a);
  EXPECT_EQ(c.composite_hits, c.composite_lookups / 2);
  // A perspective glyph is never cached as a run.
  const auto before = c.composite_lookups;
  r.render(s, std::vector<size_t>{1}, 0, frame());
  EXPECT_EQ(c.composite_lookups, before);

}

// Over budget the least recently used entries go, not the whole map, and a
// run is never served for an outline that took a gone outline's address.
TEST(Render, CachesEvictLeastRecentlyUsed) {
  const auto bitmap_of = [](size_t bytes) {
    auto b = std::make_shared<ass::bitmap::Bitmap>();
    b->width = int32_t(bytes), b->height = 1;
    b->data.assign(bytes, 1);
    return std::shared_ptr<const ass::bitmap::Bitmap>(std::move(b));
  };
  const auto key_of = [](int32_t k) {
    ass::Caches::BitmapKey key;
    key.frac_x = k;
    return key;
  };
  // Entries cost 100 + 64 bytes; ten fit in 1,640.
  ass::Caches c({}, 1640);
  for (int32_t k = 0; k < 10; ++k) c.put_bitmap(key_of(k), {nullptr, bitmap_of(100)});
  ASSERT_EQ(c.bitmaps.size(), 10u);
  ASSERT_NE(c.bitmap(key_of(0)), nullptr);  // 0 is now the most recent
  c.put_bitmap(key_of(10), {nullptr, bitmap_of(100)});
  EXPECT_GE(c.bitmaps.size(), 7u);
  EXPECT_LE(c.bitmap_bytes, 1640u);
  EXPECT_NE(c.bitmap(key_of(0)), nullptr);
  EXPECT_NE(c.bitmap(key_of(10)), nullptr);
  EXPECT_EQ(c.bitmap(key_of(1)), nullptr);
  // Replacing an entry does not count it twice.
  const uint64_t bytes = c.bitmap_bytes;
  c.put_bitmap(key_of(10), {nullptr, bitmap_of(100)});
  EXPECT_EQ(c.bitmap_bytes, bytes);
  // A smaller budget trims both maps to it.
  c.set_budget(400);
  EXPECT_LE(c.bitmap_bytes, 400u);
  EXPECT_NE(c.bitmap(key_of(10)), nullptr);
  // Glyph and run bitmaps together stay within the budget.
  ass::Caches::CompositeKey big_run;
  big_run.blur_qx = 1;
  c.put_composite(big_run, {0, 0, bitmap_of(300), nullptr, nullptr});
  EXPECT_LE(c.bitmap_bytes + c.composite_bytes, 400u);
  EXPECT_NE(c.composite(big_run), nullptr);

  // A run keyed by an outline's address keeps that outline alive after the
  // glyph bitmap naming it was evicted, so no new outline can take the address.
  ass::Caches runs({}, 1 << 20);
  auto first = std::make_shared<const ass::outline::Outline>();
  std::weak_ptr<const ass::outline::Outline> watch = first;
  ass::Caches::BitmapKey piece{uintptr_t(first.get())};
  runs.put_bitmap(piece, {first, bitmap_of(10)});
  ass::Caches::CompositeKey run;
  run.fill.emplace_back(piece, 0, 0);
  runs.put_composite(run, {0, 0, bitmap_of(10), nullptr, nullptr});
  ASSERT_NE(runs.composite(run), nullptr);
  first.reset();
  // Both maps share the budget: the older entry, the piece's bitmap, goes first.
  runs.set_budget(150);
  EXPECT_EQ(runs.bitmap(piece), nullptr);
  ASSERT_NE(runs.composite(run), nullptr);
  EXPECT_FALSE(watch.expired());
  // Without the piece's bitmap entry there is no outline to hold: not stored.
  ass::Caches::CompositeKey other;
  other.fill.emplace_back(ass::Caches::BitmapKey{0x1234}, 0, 0);
  runs.put_composite(other, {0, 0, bitmap_of(10), nullptr, nullptr});
  EXPECT_EQ(runs.composite(other), nullptr);
}

// Strokes live in two generations: what was used since the last turn
// survives the next one, the rest goes; an entry always equals a fresh
// stroke of what it was asked for, even when another outline takes the
// address of one that is gone.
TEST(Render, StrokesKeepTwoGenerations) {
  const auto rect = [](double w) {
    auto o = std::make_shared<ass::outline::Outline>();
    o->add_rect(true, 0, 0, w, 640);
    return std::shared_ptr<const ass::outline::Outline>(std::move(o));
  };
  const double kMax = 1e9;
  // Equal squares, each its own outline: equal costs, distinct keys.
  std::vector<std::shared_ptr<const ass::outline::Outline>> sq;
  for (int i = 0; i < 9; ++i) sq.push_back(rect(640));
  const auto one = ass::outline::stroke_polygon(*sq[0], 64, 64, kMax);
  const size_t per = one.bytes() + 128;
  // Room for three strokes per generation.
  ass::Caches c({}, 4 * (3 * per + per / 2));
  ASSERT_EQ(c.glyphs->stroke_budget(), 3 * per + per / 2);
  const std::weak_ptr<const ass::outline::Polygon> first = c.stroke(sq[0], 64, 64, kMax).stroked;
  // Bitmaps name a stroke by its id: one id per stroke made, never reused.
  const uint64_t first_id = c.stroke(sq[0], 64, 64, kMax).id;
  EXPECT_EQ(*first.lock(), one);
  EXPECT_EQ(c.stroke(sq[0], 64, 64, kMax).stroked, first.lock());
  // The fourth stroke turns the generation: the first is old but still served.
  for (int i = 1; i < 4; ++i) c.stroke(sq[i], 64, 64, kMax);
  EXPECT_EQ(c.glyphs->old_stroke_count(), 3u);
  EXPECT_EQ(c.stroke(sq[0], 64, 64, kMax).stroked, first.lock());
  EXPECT_EQ(c.stroke(sq[0], 64, 64, kMax).id, first_id);
  EXPECT_EQ(c.glyphs->stroke_count(), 2u);
  EXPECT_EQ(c.glyphs->old_stroke_count(), 2u);
  EXPECT_LE(c.glyphs->stroke_bytes(), c.glyphs->stroke_budget());
  // Two turns without a use drop it; asking again strokes anew, equal.
  for (int i = 4; i < 9; ++i) c.stroke(sq[i], 64, 64, kMax);
  EXPECT_TRUE(first.expired());
  EXPECT_EQ(*c.stroke(sq[0], 64, 64, kMax).stroked, one);
  EXPECT_EQ(c.stroke(sq[0], 64, 64, kMax).id, c.glyphs->last_stroke_id());
  EXPECT_EQ(c.glyphs->last_stroke_id(), 10u);
  // A changed outline or border is never served an earlier stroke, also
  // where a new outline may take the address of one that went.
  for (double w : {320.0, 960.0, 1280.0, 320.0}) {
    sq[0] = rect(w);
    for (double by : {64.0, 32.0, 96.0})
      EXPECT_EQ(*c.stroke(sq[0], 64, by, kMax).stroked, ass::outline::stroke_polygon(*sq[0], 64, by, kMax))
          << w << " " << by;
  }
  EXPECT_LE(c.glyphs->stroke_bytes(), c.glyphs->stroke_budget());
}

// Events whose picture cannot change with time are kept between frames; every
// other event is laid out again. Whatever a renderer keeps, each frame must
// equal what a fresh renderer draws at that time.
TEST(Render, StillEventsEqualFreshLayout) {
  const std::string times = "0:00:00.00,0:00:05.00";
  const std::string tail = ",Default,,0,0,0,";
  const struct {
    std::string line;
    bool still;
  } cases[] = {
      {ev("Plain words"), true},
      {ev("{\\clip(0,0,320,360)\\frz10}Half clipped"), true},
      {ev("{\\an7\\pos(20,20)\\p1}m 0 0 l 100 0 100 60 0 60{\\p0}"), true},
      {ev("{\\t(0,3000,\\frz90)}Turning"), false},
      {ev("{\\t(\\1c&H0000FF&)\\r}Reset after a transition"), false},
      {ev("{\\move(40,40,600,300)}Moving"), false},
      {ev("{\\move(40,40,600,300,1000,2000)}Moving later"), false},
      {ev("{\\fad(800,800)}Fading"), false},
      {ev("{\\fade(255,0,255,0,1000,2000,3000)}Fading"), false},
      {ev("{\\k50}ka{\\kf80}ra{\\ko40}oke"), false},
      {ev("plain {\\K30}then sung"), false},
      {"0," + times + tail + "Banner;10,Banner text", false},
      {"0," + times + tail + "Scroll up;40;300;10,Scrolling text", false},
  };
  const int64_t at[] = {0, 700, 1500, 2600, 4990};
  for (const auto& c : cases) {
    auto s = script_of({c.line});
    ass::AssRenderer kept;
    for (int64_t t : at) {
      ass::AssRenderer fresh;
      EXPECT_EQ(checksum(kept.render(s, std::vector<size_t>{0}, t, frame())),
                checksum(fresh.render(s, std::vector<size_t>{0}, t, frame())))
          << c.line << " at " << t;
    }
    EXPECT_EQ(kept.still_events(), c.still ? 1u : 0u) << c.line;
    EXPECT_EQ(kept.still_hits(), c.still ? std::size(at) - 1 : 0u) << c.line;
  }

  // A kept event belongs to its script, frame and parameters.
  auto a = script_of({ev("First script")}), b = script_of({ev("Second script")});
  const ass::RenderParams big{1.0, 1.0, 1280, 720, false, 0, 0}, wide{1.3, 1.0, 1280, 720, false, 0, 0};
  ass::AssRenderer kept;
  const auto one = std::vector<size_t>{0};
  kept.render(a, one, 0, frame());
  EXPECT_EQ(checksum(kept.render(b, one, 0, frame())), checksum(ass::AssRenderer().render(b, one, 0, frame())));
  EXPECT_EQ(checksum(kept.render(b, one, 0, big)), checksum(ass::AssRenderer().render(b, one, 0, big)));
  EXPECT_EQ(checksum(kept.render(b, one, 0, wide)), checksum(ass::AssRenderer().render(b, one, 0, wide)));
  // An event that left the frame is let go.
  auto two = script_of({ev("Early", 0, "0:00:00.00,0:00:01.00"), ev("Late", 0, "0:00:00.50,0:00:05.00")});
  ass::AssRenderer r;
  r.render(two, std::vector<size_t>{0, 1}, 600, frame());
  EXPECT_EQ(r.still_events(), 2u);
  r.render(two, std::vector<size_t>{0, 1}, 2000, frame());
  EXPECT_EQ(r.still_events(), 1u);
}

}  // namespace


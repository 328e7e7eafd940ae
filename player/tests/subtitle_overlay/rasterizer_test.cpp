#include "renderers/subtitle/rasterizer/rasterizer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

namespace player::renderers::subtitle::rasterizer {
namespace {

using parsers::vtt::CueLayout;
using parsers::vtt::TextAlign;

const FontSet& fonts() {
  static const FontSet f = *FontSet::load_builtin();
  return f;
}

float width_of(std::u32string_view s, float px) {
  std::lock_guard lock(*fonts().lock);
  return measure_width(*fonts().default_face, fonts().fallback_face.get(), s, px);
}

std::vector<std::u32string> lines(std::u32string_view s, float px, float m) {
  std::lock_guard lock(*fonts().lock);
  return layout_lines(fonts(), s, px, m);
}

TEST(PlainRasterizer, SizesFromCueAreaAndScale) {
  struct Case {
    uint32_t target, cue_h;
    float scale, size;
    float px;
    int32_t side, max_line;
  } cases[] = {
      {1000, 720, 1.0f, 1.0f, 38.376f, 5, 990},
      {1000, 100, 1.0f, 1.0f, 12.0f, 2, 996},
      {1000, 4000, 3.0f, 1.0f, 160.0f, 20, 960},
      {1000, 720, 1.0f, 0.5f, 38.376f, 5, 495},
      {3, 720, 1.0f, 1.0f, 38.376f, 5, 1},  // narrower than the margins
  };
  for (const auto& c : cases) {
    CueLayout l;
    l.size = c.size;
    Metrics m = cue_metrics(l, c.target, c.cue_h, c.scale);
    EXPECT_NEAR(m.px, c.px, 1e-3) << c.cue_h;
    EXPECT_EQ(m.side, c.side) << c.cue_h;
    EXPECT_EQ(m.max_line, c.max_line) << c.cue_h;
  }
}

TEST(PlainRasterizer, LinesSplitAndWrap) {
  const float px = 38.376f;
  // Line feeds: CR before LF dropped, a final LF adds nothing, empty lines kept.
  EXPECT_EQ(lines(U"a\r\n", px, 990), (std::vector<std::u32string>{U"a"}));
  EXPECT_EQ(lines(U"a\n\nb", px, 990), (std::vector<std::u32string>{U"a", U"", U"b"}));
  // A line that fits keeps its spacing; a line exactly M wide stays whole.
  EXPECT_EQ(lines(U"  a\tb  ", px, 990), (std::vector<std::u32string>{U"  a\tb  "}));
  std::u32string two = U"hello world";
  float exact = width_of(two, px);
  EXPECT_EQ(lines(two, px, exact), (std::vector<std::u32string>{two}));
  // Wider: wrapped at words, joined by single spaces, outer spaces gone.
  std::u32string three = U"  hello   world  again ";
  float hw = width_of(U"hello world", px);
  EXPECT_EQ(lines(three, px, hw), (std::vector<std::u32string>{U"hello world", U"again"}));
  // A word wider than M is broken between characters; so is a space-free CJK line.
  float ab = width_of(U"ab", px);
  EXPECT_EQ(lines(U"abcde", px, ab), (std::vector<std::u32string>{U"ab", U"cd", U"e"}));
  float han = width_of(U"中文", px);
  EXPECT_EQ(lines(U"中文字幕测试", px, han), (std::vector<std::u32string>{U"中文", U"字幕", U"测试"}));
  // Only white space, wider than M: nothing.
  EXPECT_TRUE(lines(U"          ", px, 1).empty());
}

TEST(PlainRasterizer, BlendTable) {
  struct Case {
    uint8_t cov;
    std::array<uint8_t, 4> color;
    std::array<uint8_t, 4> before, after;
  } cases[] = {
      {255, {255, 255, 255, 0}, {0, 0, 0, 0}, {0, 0, 0, 0}},            // A = 0
      {1, {255, 255, 255, 128}, {0, 0, 0, 0}, {0, 0, 0, 0}},            // t = 128 < 255
      {2, {255, 255, 255, 128}, {0, 0, 0, 0}, {1, 1, 1, 1}},            // a = 1
      {255, {255, 0, 0, 255}, {0, 0, 255, 255}, {255, 0, 0, 255}},      // opaque over
      {128, {255, 255, 255, 255}, {200, 200, 200, 200}, {227, 227, 227, 227}},
      {255, {255, 255, 255, 255}, {255, 255, 255, 255}, {255, 255, 255, 255}},  // saturates
  };
  for (const auto& c : cases) {
    std::vector<uint8_t> dst(c.before.begin(), c.before.end());
    uint8_t m = c.cov;
    blit_coverage({&m, 1}, 1, 1, 0, 0, c.color, dst, 1, 1);
    EXPECT_EQ(std::vector<uint8_t>(c.after.begin(), c.after.end()), dst) << int(c.cov) << "/" << int(c.color[3]);
  }
  // Outside the destination (also left of and above it): skipped, mask read in bounds.
  std::vector<uint8_t> mask(9, 255), dst(4 * 4, 0);
  blit_coverage(mask, 3, 3, -2, -2, {255, 255, 255, 255}, dst, 2, 2);
  EXPECT_EQ(dst[0], 255);
  EXPECT_EQ(dst[4], 0);
  blit_coverage(mask, 3, 3, 5, 0, {255, 255, 255, 255}, dst, 2, 2);
  blit_coverage(mask, 0, 3, 0, 0, {255, 255, 255, 255}, dst, 2, 2);
}

TEST(PlainRasterizer, ImageGeometry) {
  SubtitleStyle style;
  CueLayout layout;
  EXPECT_FALSE(rasterize_cue(fonts(), "", layout, 1000, 720, style));
  // One space: margins and at least 8 × 8, nothing visible.
  auto sp = rasterize_cue(fonts(), " ", layout, 1000, 720, style);
  ASSERT_TRUE(sp);
  EXPECT_GE(sp->width, 8u);
  EXPECT_GE(sp->width, uint32_t(std::ceil(width_of(U" ", 38.376f))) + 10);
  EXPECT_EQ(std::count(sp->rgba.begin(), sp->rgba.end(), 0), ptrdiff_t(sp->rgba.size()));
  // Two lines: height = 2 pitches + 4, widest line + margins.
  auto two = rasterize_cue(fonts(), "Hello\nWorld wide", layout, 1000, 720, style);
  ASSERT_TRUE(two);
  EXPECT_EQ(two->height, two->line_height * 2 + 4);
  EXPECT_EQ(two->width, uint32_t(std::ceil(width_of(U"World wide", 38.376f))) + 10);
  EXPECT_EQ(two->rgba.size(), size_t(two->width) * two->height * 4);
  // Fill white, shadow black: opaque white and opaque black pixels both exist.
  bool white = false, black = false;
  for (size_t i = 0; i < two->rgba.size(); i += 4) {
    white |= two->rgba[i] == 255 && two->rgba[i + 3] == 255;
    black |= two->rgba[i] == 0 && two->rgba[i + 3] == 255;
  }
  EXPECT_TRUE(white);
  EXPECT_TRUE(black);
}

TEST(PlainRasterizer, AlignmentMovesInk) {
  SubtitleStyle style;
  auto leftmost = [&](TextAlign a) {
    CueLayout l;
    l.align = a;
    auto img = rasterize_cue(fonts(), "wide line here\nx", l, 1000, 720, style);
    // Column of the first inked pixel of the last line.
    uint32_t y0 = img->height - img->line_height - 2;
    uint32_t best = img->width;
    for (uint32_t y = y0; y < img->height; ++y)
      for (uint32_t x = 0; x < img->width; ++x)
        if (img->rgba[(size_t(y) * img->width + x) * 4 + 3] != 0) best = std::min(best, x);
    return std::pair(best, img->width);
  };
  auto [l, w] = leftmost(TextAlign::Start);
  auto [c, w2] = leftmost(TextAlign::Center);
  auto [r, w3] = leftmost(TextAlign::Right);
  EXPECT_LE(l, 8u);
  EXPECT_NEAR(double(c), double(w2) / 2 - 10, 8);
  EXPECT_GT(r, w3 - 30);
}

// Each character on its own line used to grow the bitmap past any texture.
TEST(PlainRasterizer, HeightStaysWithinCueArea) {
  SubtitleStyle style;
  CueLayout layout;
  std::string text(5000, 'W');
  for (uint32_t cue_h : {100u, 720u, 2000u}) {
    auto img = rasterize_cue(fonts(), text, layout, 1, cue_h, style);  // M = 1
    ASSERT_TRUE(img);
    EXPECT_LE(img->height, std::max(cue_h, img->line_height + 4)) << cue_h;
    EXPECT_LE(img->width, kMaxCueSide);
  }
  // A huge target and a very long line: still within the side cap.
  auto wide = rasterize_cue(fonts(), std::string(200000, 'W'), layout, 4000000000u, 4000000000u, style);
  ASSERT_TRUE(wide);
  EXPECT_LE(wide->width, kMaxCueSide);
  EXPECT_LE(wide->height, kMaxCueSide);
}

TEST(PlainRasterizer, Utf8Decoding) {
  EXPECT_EQ(decode_utf8("a\xC3\xA9\xE4\xB8\xAD\xF0\x9F\x98\x80"), U"a\u00E9\u4E2D\U0001F600");
  EXPECT_EQ(decode_utf8("\xFF" "a\xE4\xB8"), U"\uFFFDa\uFFFD");
  EXPECT_EQ(decode_utf8("\xED\xA0\x80"), U"\uFFFD");  // surrogate
}

TEST(PlainRasterizer, FallbackFaceForMissingCharacters) {
  std::lock_guard lock(*fonts().lock);
  const Face& def = *fonts().default_face;
  const Face* fb = fonts().fallback_face.get();
  ASSERT_NE(fb, nullptr);
  EXPECT_EQ(FontSet::for_char(def, fb, U'A').face, &def);
  auto arrow = FontSet::for_char(def, fb, U'\u21B5');  // DejaVu has it, Roboto does not
  if (def.glyph_for(U'\u21B5') == 0) {
    EXPECT_EQ(arrow.face, fb);
  }
  auto none = FontSet::for_char(def, fb, U'\U0010FFFD');
  EXPECT_EQ(none.face, &def);
  EXPECT_EQ(none.glyph, 0u);
}

}  // namespace
}  // namespace player::renderers::subtitle::rasterizer

#include <gtest/gtest.h>

#include <limits>

#include <cstdlib>
#include <thread>

#include "parsers/ass/ass.h"
#include "renderers/subtitle/ass/event.h"
#include "renderers/subtitle/ass/lines.h"
#include "renderers/subtitle/ass/outline.h"
#include "renderers/subtitle/ass/renderer.h"
#include "renderers/subtitle/ass/shape.h"

namespace ass = player::renderers::subtitle::ass;
namespace pa = player::parsers::ass;
using ass::layout::Glyph;

namespace {

struct Event {
  pa::AssScript script;
  std::unique_ptr<ass::Caches> caches;
  std::vector<Glyph> glyphs;
  ass::context::State state;

  explicit Event(const std::string& text, const std::string& info = "") {
    const std::string src = "[Script Info]\nScriptType: v4.00+\nPlayResX: 640\nPlayResY: 360\n" + info +
                            "\n[V4+ Styles]\nFormat: Name, Fontname, Fontsize, PrimaryColour, SecondaryColour, "
                            "OutlineColour, BackColour, Bold, Italic, Underline, StrikeOut, ScaleX, ScaleY, Spacing, "
                            "Angle, BorderStyle, Outline, Shadow, Alignment, MarginL, MarginR, MarginV, Encoding\n"
                            "Style: Default,DejaVu Sans,20,&H00FFFFFF,&H000000FF,&H00000000,&H80000000,0,0,0,0,100,100,"
                            "0,0,1,2,1,2,10,10,10,1\n"
                            "\n[Events]\nFormat: Layer, Start, End, Style, Name, MarginL, MarginR, MarginV, Effect, "
                            "Text\nDialogue: 0,0:00:00.00,0:00:05.00,Default,,0,0,0,," +
                            text + "\n";
    script = *pa::parse(src);
    std::vector<ass::fonts::FaceRef> faces;
    for (auto& f : ass::fonts::builtin_faces()) faces.push_back(std::make_shared<const ass::fonts::Face>(std::move(f)));
    caches = std::make_unique<ass::Caches>(std::move(faces), ass::kCacheBudgetBytes);
    ass::RenderParams params{1.0, 1.0, 1280, 720, false, 0, 0};
    state = ass::context::State::create(script, script.events[0], 100, params, caches->db, caches->fonts);
    glyphs = ass::layout::emit_glyphs(state, *caches);
  }
  ass::layout::Text lay() {
    ass::layout::shape_glyphs(glyphs, script, *caches);
    ass::layout::glyph_outlines(glyphs, state, *caches);
    return ass::layout::place_lines(glyphs, state);
  }
  std::u32string chars() const {
    std::u32string s;
    for (const auto& g : glyphs) s += char32_t(g.code_point);
    return s;
  }
};

TEST(EventLayout, EmitsEscapesAndDrawings) {
  EXPECT_EQ(Event("A\\N\\NB").chars(), U"A\n\nB");
  EXPECT_EQ(Event("a\\nb\\hc\\{d\\}\\x\\").chars(), U"a b\u00A0c{d}\\x\\");
  EXPECT_EQ(Event("{\\q2}a\\nb").chars(), U"a\nb");
  EXPECT_EQ(Event("a\tb\xC3\xA9\xFF").chars(), U"a b\u00E9\uFFFD");
  Event d("{\\p1}m 0 0 l 10 0 10 10{\\p0}x");
  ASSERT_EQ(d.glyphs.size(), 2u);
  ASSERT_TRUE(d.glyphs[0].drawing);
  EXPECT_EQ(*d.glyphs[0].drawing, "m 0 0 l 10 0 10 10");
  EXPECT_EQ(d.glyphs[0].code_point, ass::layout::kDrawingCodePoint);
  EXPECT_EQ(d.glyphs[0].size, 40);  // font size 20 at twice the play resolution
  EXPECT_EQ(d.glyphs[1].size, 256);
  EXPECT_DOUBLE_EQ(d.glyphs[1].scale_y, 40.0 / 256);
  EXPECT_TRUE(Event("{\\b1}").glyphs.empty());
}

TEST(EventLayout, KaraokeOnFirstGlyphOnly) {
  Event e("{\\k50}ab{\\kf20}c");
  ASSERT_EQ(e.glyphs.size(), 3u);
  EXPECT_EQ(e.glyphs[0].karaoke_value, 500);
  EXPECT_EQ(e.glyphs[0].karaoke_kind, 1);
  EXPECT_EQ(e.glyphs[1].karaoke_value, 0);
  EXPECT_EQ(e.glyphs[1].karaoke_kind, 0);
  EXPECT_EQ(e.glyphs[2].karaoke_value, 200);
  EXPECT_EQ(e.glyphs[2].karaoke_kind, 2);
}

TEST(EventLayout, ShapesSegmentsRunsAndRtl) {
  Event e("ab{\\c&H0000FF&}c \u05D0\u05D1 fi");
  ass::layout::shape_glyphs(e.glyphs, e.script, *e.caches);
  ASSERT_EQ(e.glyphs.size(), 9u);
  EXPECT_TRUE(e.glyphs[0].segment_start);
  EXPECT_FALSE(e.glyphs[1].segment_start);
  EXPECT_TRUE(e.glyphs[2].segment_start);  // colour change
  EXPECT_EQ(e.glyphs[1].run_id, 0u);
  EXPECT_EQ(e.glyphs[2].run_id, 1u);
  EXPECT_EQ(e.glyphs[4].bidi_level, 1);
  EXPECT_EQ(e.glyphs[5].bidi_level, 1);
  EXPECT_EQ(e.glyphs[4].script, ass::shape::script_tag("Hebr"));
  // Every text glyph got a shaped part with a positive advance, except the
  // second half of the "fi" ligature, which is skipped.
  for (size_t i : {0, 1, 2, 4, 5, 7}) {
    EXPECT_FALSE(e.glyphs[i].skip) << i;
    EXPECT_GT(e.glyphs[i].advance_x, 0) << i;
  }
  EXPECT_TRUE(e.glyphs[8].skip);
  // Advances are scaled from the 256-pixel shaping size to 40 pixels.
  const auto& face = *e.caches->db.faces[e.glyphs[0].parts[0].face];
  const double h = double(face.ascender) - face.descender;
  const double a_units = ass::outline::unit_advance(face, face.glyph_for('a'));
  EXPECT_NEAR(e.glyphs[0].advance_x, a_units * 40 * 64 / h, 2);
}

TEST(EventLayout, LetterSpacingAndIgnorables) {
  Event e("{\\fsp3}ab\u200Bc");
  ass::layout::shape_glyphs(e.glyphs, e.script, *e.caches);
  ASSERT_EQ(e.glyphs.size(), 4u);
  EXPECT_EQ(e.glyphs[0].letter_spacing, 3 * 2 * 64);
  EXPECT_NE(e.glyphs[0].run_id, e.glyphs[1].run_id);
  // The zero-width space keeps the run of its neighbours and takes no room.
  EXPECT_EQ(e.glyphs[2].face_slot, e.glyphs[1].face_slot);
  EXPECT_EQ(e.glyphs[2].advance_x, 0);
}

TEST(EventLayout, OutlinesDrawingsAndSpacing) {
  Event e("a{\\p1}m 0 0 l 10 0 10 10 0 10{\\p2}m 0 0 l 10 0 10 10 0 10{\\p0\\fsp1}b");
  ass::layout::shape_glyphs(e.glyphs, e.script, *e.caches);
  ass::layout::glyph_outlines(e.glyphs, e.state, *e.caches);
  ASSERT_EQ(e.glyphs.size(), 4u);
  const auto& a = e.glyphs[0].parts[0];
  ASSERT_TRUE(a.outline);
  EXPECT_GT(a.box_x1, a.box_x0);
  EXPECT_LT(a.box_y0, 0);  // y down: the glyph rises above the baseline
  // Ascender plus descender is the font size at the frame scale (40 px).
  EXPECT_NEAR(a.ascender + a.descender, 40 * 64, 2);
  // A 10-unit drawing at twice the play resolution is 20 px wide, half at \p2.
  EXPECT_EQ(e.glyphs[1].advance_x, 20 * 64);
  EXPECT_EQ(e.glyphs[1].parts[0].ascender, 20 * 64);
  EXPECT_EQ(e.glyphs[2].advance_x, 10 * 64);
  // Letter spacing is added once the outline is known.
  Event plain("b");
  ass::layout::shape_glyphs(plain.glyphs, plain.script, *plain.caches);
  ass::layout::glyph_outlines(plain.glyphs, plain.state, *plain.caches);
  EXPECT_EQ(e.glyphs[3].advance_x, plain.glyphs[0].advance_x + 2 * 64);
  // A second event of the same face reuses the sized glyph.
  EXPECT_EQ(plain.caches->glyphs->sized_count(), 1u);
}

size_t line_count(const ass::layout::Text& t) { return t.lines.size(); }

std::string long_text() { return "one two three four five six seven eight nine ten eleven twelve thirteen fourteen"; }

TEST(Lines, WrapStyles) {
  // PlayRes 640 with margins 10: W = 620 script px; the sentence is about 1.3 lines wide.
  EXPECT_EQ(line_count(Event("{\\q2}" + long_text()).lay()), 1u);
  EXPECT_EQ(line_count(Event("{\\q2}a\\Nb").lay()), 2u);
  auto greedy = Event("{\\q1}" + long_text()).lay();
  auto balanced = Event(long_text()).lay();
  ASSERT_EQ(line_count(greedy), 2u);
  ASSERT_EQ(line_count(balanced), 2u);
  const auto widths = [](const ass::layout::Text& t) {
    std::vector<double> w(2, 0);
    size_t line = 0;
    for (size_t i = 0; i < t.glyphs.size(); ++i) {
      if (i > 0 && t.glyphs[i].line_break) ++line;
      if (!t.glyphs[i].skip) w[line] += t.glyphs[i].advance_x / 64.0;
    }
    return w;
  };
  const auto g = widths(greedy), b = widths(balanced);
  EXPECT_GT(g[0] - g[1], b[0] - b[1]);
  EXPECT_LT(std::abs(b[0] - b[1]), g[0] - g[1]);
  // A single word wider than the line stays whole.
  EXPECT_EQ(line_count(Event(std::string(200, 'W')).lay()), 1u);
}

TEST(Lines, EmptyLineIsHalfHigh) {
  auto t = Event("A\\N\\NB").lay();
  ASSERT_EQ(t.lines.size(), 3u);
  EXPECT_NEAR(t.lines[1].ascender * 2, t.lines[0].ascender, 0.02);
  EXPECT_NEAR(t.height, 2.5 * (t.lines[0].ascender + t.lines[0].descender), 0.05);
}

TEST(Lines, PlacementAndAlignment) {
  // Frame 1280x720 over PlayRes 640x360: sx = sy = 2.
  auto t = Event("{\\an7\\pos(100,50)}Hello").lay();
  EXPECT_NEAR(t.place_x + t.text_left, 200, 1e-9);
  EXPECT_NEAR(t.place_y + t.text_top, 100, 1e-9);
  auto mid = Event("{\\an5}Hello").lay();
  EXPECT_NEAR(mid.place_y + (mid.text_top + mid.text_bottom) / 2, 360, 1e-9);
  // Bottom centre: the block ends MarginV above the bottom and is centred in W.
  auto bot = Event("Hello").lay();
  EXPECT_NEAR(bot.place_y + bot.text_bottom, 720 - 20, 1e-9);
  EXPECT_NEAR(bot.place_x + (bot.text_left + bot.text_right) / 2, 640, 1.0);
  // Leading and trailing spaces take no room.
  auto spaced = Event("  Hello  ").lay();
  EXPECT_NEAR(spaced.text_right - spaced.text_left, bot.text_right - bot.text_left, 1e-9);
}

TEST(Lines, RightToLeftOrder) {
  auto t = Event("{\\an7\\pos(0,0)}a \u05D0\u05D1 b").lay();
  const auto x = [&](size_t i) { return t.glyphs[i].parts[0].pos_x; };
  EXPECT_LT(x(0), x(3));  // a, then the Hebrew word, then b
  EXPECT_GT(x(2), x(3) - 1);
  EXPECT_LT(x(3), x(2));  // alef right of bet
  EXPECT_LT(x(2), x(5));
}

TEST(Lines, KaraokeSplit) {
  // \k50 then \k100: at 70 ms the first syllable is lit, the second not.
  // The split is stored relative to each glyph's pen position on the logical line.
  const auto split = [](const Glyph& g) {
    return g.karaoke_value > 50000000    ? ass::layout::kKaraokeAfter
           : g.karaoke_value < -50000000 ? ass::layout::kKaraokeBefore
                                         : g.karaoke_value;
  };
  auto e = Event("{\\k50}ab{\\k100}cd");
  e.state.time_ms = 70;
  auto t = e.lay();
  EXPECT_EQ(split(t.glyphs[0]), ass::layout::kKaraokeAfter);
  EXPECT_EQ(split(t.glyphs[2]), ass::layout::kKaraokeBefore);
  // \kf100 after \k50: the split runs across the second syllable from 500 to 1500 ms.
  for (int64_t ms : {400, 1000, 1600}) {
    auto k = Event("{\\k50}ab{\\kf100}cd");
    k.state.time_ms = ms;
    auto tk = k.lay();
    const auto& c = tk.glyphs[2];
    const int32_t span = tk.glyphs[3].parts[0].pos_x - c.parts[0].pos_x + tk.glyphs[3].parts[0].advance_x;
    if (ms == 400) {
      EXPECT_EQ(split(c), ass::layout::kKaraokeBefore);
    }
    if (ms == 1000) {
      EXPECT_NEAR(c.karaoke_value, span / 2, 1);
    }
    if (ms == 1600) {
      EXPECT_EQ(split(c), ass::layout::kKaraokeAfter);
    }
  }
  // Turned round by \frz180 the fill runs backwards and the colours swap.
  auto r = Event("{\\frz180\\kf100}ab");
  r.state.time_ms = 250;
  const auto primary = r.glyphs[0].colors[0];
  auto tr = r.lay();
  const int32_t span = tr.glyphs[1].parts[0].pos_x - tr.glyphs[0].parts[0].pos_x + tr.glyphs[1].parts[0].advance_x;
  EXPECT_NEAR(tr.glyphs[0].karaoke_value, span * 3 / 4, 1);
  EXPECT_EQ(tr.glyphs[0].colors[1], primary);
}

TEST(Lines, VerticalShear) {
  auto t = Event("{\\an7\\pos(0,0)\\fay0.5}abc").lay();
  const auto& g = t.glyphs;
  const double k = 0.5;
  EXPECT_EQ(g[0].parts[0].pos_y, 0);
  EXPECT_NEAR(g[1].parts[0].pos_y, g[0].advance_x * k, 2);
  EXPECT_NEAR(g[2].parts[0].pos_y, (g[0].advance_x + g[1].advance_x) * k, 3);
}

// Line heights and advances at the edge of the 32-bit range add up without
// wrapping: the second line of a 1e9 px font still lies below the first, and
// the whole event renders (a sanitizer build reports any overflow).
TEST(Lines, HugeSizesSaturateInsteadOfWrapping) {
  auto t = Event("{\\fs1e9}A\\NB").lay();
  ASSERT_EQ(t.lines.size(), 2u);
  EXPECT_GT(t.glyphs[2].parts[0].pos_y, t.glyphs[0].parts[0].pos_y);
  const std::string texts[] = {"{\\fs1e9}A\\NB",          "{\\fs1e9}A\\N\\NB\\NC",     "{\\fs1e9\\kf100}AB\\NCD",
                               "{\\fay1e300}abc",          "{\\fs1e9\\fay1e9}A\\NBC",   "{\\fs1e9\\fsp1e9}AB\\NC",
                               "{\\an7\\fs1e9\\fscy1e9}A\\NB"};
  for (const auto& text : texts) {
    ass::AssRenderer r;
    const auto script = std::make_shared<const pa::AssScript>(Event(text).script);
    for (const auto& img : r.render(script, std::vector<size_t>{0}, 100, {1.0, 1.0, 1280, 720, false, 0, 0}))
      EXPECT_LE(int64_t(img.w) * img.h, int64_t(1280) * 720) << text;
  }
}

// Script margins at the ends of their range place the event on the side
// they push it to: the sums are not taken in 32 bits.
TEST(Lines, MarginExtremesPlaceOnTheirSide) {
  constexpr int32_t kMin = std::numeric_limits<int32_t>::min(), kMax = std::numeric_limits<int32_t>::max();
  const struct {
    std::string text;
    int32_t margin_l, margin_r, margin_v;
    int below;  // +1: the event lands below the frame, -1: above it
  } cases[] = {
      {"x", 0, 0, kMin, +1},     {"x", 0, 0, kMax, -1},         {"{\\an8}x", 0, 0, kMax, +1},
      {"{\\an8}x", 0, 0, kMin, -1}, {"x", kMin, kMin, kMin, +1}, {"{\\an1}x", kMax, kMax, kMin, +1},
  };
  for (const auto& c : cases) {
    Event e(c.text);
    e.script.events[0].margin_l = c.margin_l, e.script.events[0].margin_r = c.margin_r;
    e.script.events[0].margin_v = c.margin_v;
    const auto t = e.lay();
    if (c.below > 0) EXPECT_GT(t.place_y, 720.0) << c.text << " " << c.margin_v;
    else EXPECT_LT(t.place_y, 0.0) << c.text << " " << c.margin_v;
  }
}

TEST(Lines, LayOutWholeEventAndProfile) {
  Event e("{\\an7\\pos(10,10)}Hi");
  Event empty("{\\b1}");
  std::optional<ass::layout::LaidOut> got, none;
  std::string err;
  // The switch is read once per thread, so the layout runs on a fresh one.
  setenv("ASS_PROFILE", "", 1);
  std::thread([&] {
    testing::internal::CaptureStderr();
    ass::PhaseClock clock;
    got = ass::layout::lay_out(*e.caches, e.script, 0, 100, e.state.params, clock);
    none = ass::layout::lay_out(*empty.caches, empty.script, 0, 100, empty.state.params, clock);
    err = testing::internal::GetCapturedStderr();
  }).join();
  unsetenv("ASS_PROFILE");
  ASSERT_TRUE(got);
  EXPECT_FALSE(none);
  EXPECT_NEAR(got->text.place_x + got->text.text_left, 20, 1e-9);
  EXPECT_EQ(got->state.clip_rect, (std::array<int32_t, 4>{0, 0, 1280, 720}));
  for (const char* phase : {"parse", "shape", "outlines", "layout"})
    EXPECT_NE(err.find(std::string("  [ass prof] ") + phase + ": "), std::string::npos) << err;
  EXPECT_NE(err.find(" ms\n"), std::string::npos);
}

}  // namespace

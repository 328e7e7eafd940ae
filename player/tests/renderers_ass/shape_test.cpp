#include <gtest/gtest.h>

#include <bit>

#include "renderers/subtitle/ass/bidi.h"
#include "renderers/subtitle/ass/fonts.h"
#include "renderers/subtitle/ass/shape.h"
#include "renderers/subtitle/ass/siphash.h"

namespace ass = player::renderers::subtitle::ass;
using ass::layout::Glyph;
using ass::shape::script_tag;

namespace {

std::vector<Glyph> glyphs_of(std::u32string_view text) {
  std::vector<Glyph> out;
  for (char32_t c : text) {
    Glyph g;
    g.code_point = uint32_t(c);
    out.push_back(g);
  }
  if (!out.empty()) out[0].segment_start = true;
  return out;
}

std::string scripts_of(std::u32string_view text) {
  auto g = glyphs_of(text);
  ass::shape::resolve_scripts(g);
  std::string out;
  for (const auto& x : g) out += ass::shape::tag_text(x.script) + " ";
  return out;
}

TEST(Shape, CharScriptTable) {
  struct Row {
    uint32_t c;
    const char* tag;
  } rows[] = {{'A', "Latn"},   {0x05D0, "Hebr"}, {0x0627, "Arab"}, {0x0416, "Cyrl"}, {0x3042, "Hira"},
              {0x30A2, "Kana"}, {0x4E00, "Hani"}, {'1', "Zyyy"},    {' ', "Zyyy"},    {0x0301, "Zinh"},
              {0xD800, "Zzzz"}, {0x110000, "Zzzz"}};
  for (const auto& r : rows) EXPECT_EQ(ass::shape::tag_text(ass::shape::char_script(r.c)), r.tag) << std::hex << r.c;
}

TEST(Shape, NeutralsInheritForwardThenBackward) {
  // Parenthesis after Hebrew takes Hebrew; a leading one takes the first real script after it.
  EXPECT_EQ(scripts_of(U"\u05D0(a)"), "Hebr Hebr Latn Latn ");
  EXPECT_EQ(scripts_of(U"(ab"), "Latn Latn Latn ");
  EXPECT_EQ(scripts_of(U"12 3"), "Zyyy Zyyy Zyyy Zyyy ");
}

TEST(Shape, Languages) {
  EXPECT_EQ(ass::shape::run_language("EN", script_tag("Cyrl")), "en");
  EXPECT_EQ(ass::shape::run_language("xx", script_tag("Cyrl")), "ru");
  EXPECT_EQ(ass::shape::run_language("", script_tag("Kana")), "ja");
  EXPECT_EQ(ass::shape::run_language("", script_tag("Hani")), std::nullopt);
  EXPECT_EQ(ass::shape::run_language("", ass::shape::kZyyy), std::nullopt);
  EXPECT_EQ(ass::shape::script_language(script_tag("Nkoo")), "nko");
}

TEST(Shape, RunsBreakOnStyleScriptSpacingAndDecoration) {
  auto g = glyphs_of(U"ab\u05D0cd\u200Be");
  for (auto& x : g) x.font = 0;
  g[4].spacing = 2;          // 'd' letter-spaced: its own run
  g[5].face_slot = 3;        // ignorable keeps the run
  g[6].decoration = ass::layout::kDecorUnderline;
  ass::shape::resolve_scripts(g);
  ass::shape::assign_runs(g);
  std::vector<size_t> runs;
  for (const auto& x : g) runs.push_back(x.run_id);
  EXPECT_EQ(runs, (std::vector<size_t>{0, 0, 1, 2, 3, 3, 4}));
}

TEST(Shape, ScaleUsesAscenderToDescender) {
  ass::fonts::Face f;
  f.ascender = 1900;
  f.descender = -500;
  f.units_per_em = 2048;
  EXPECT_EQ(ass::shape::shaping_scale(f, 256), 13981);
  f.ascender = f.descender = 0;
  EXPECT_EQ(ass::shape::shaping_scale(f, 256), 256 * 64);
}

TEST(Shape, ShapesWithPlanCacheAndFallsBack) {
  auto faces = ass::fonts::builtin_faces();
  const auto& dejavu = faces.back();
  const std::u32string text = U"fi AV";
  std::vector<uint32_t> chars(text.begin(), text.end());
  ass::shape::PlanCache plans;
  ass::shape::RunOptions opt;
  opt.script = script_tag("Latn");
  opt.language = "en";
  auto a = ass::shape::shape_run(dejavu, chars, opt, 7, 256, &plans);
  auto b = ass::shape::shape_run(dejavu, chars, opt, 7, 256, nullptr);
  EXPECT_EQ(plans.plans.size(), 1u);
  ASSERT_EQ(a.size(), b.size());
  for (size_t i = 0; i < a.size(); ++i) {
    EXPECT_EQ(a[i].glyph_id, b[i].glyph_id);
    EXPECT_EQ(a[i].x_advance, b[i].x_advance);
  }
  // "fi" forms a ligature with ligatures on and stays two glyphs without.
  EXPECT_EQ(a.size(), 4u);
  opt.ligatures = false;
  EXPECT_EQ(ass::shape::shape_run(dejavu, chars, opt, 7, 256, &plans).size(), 5u);
  EXPECT_EQ(plans.plans.size(), 2u);
  // Kerning pulls A and V together.
  opt.kerning = false;
  auto plain = ass::shape::shape_run(dejavu, chars, opt, 7, 256, &plans);
  opt.kerning = true;
  auto kerned = ass::shape::shape_run(dejavu, chars, opt, 7, 256, &plans);
  EXPECT_LT(kerned[3].x_advance, plain[3].x_advance);

  // Right to left: the shaper returns visual order, clusters descending.
  const std::u32string heb = U"\u05D0\u05D1";
  std::vector<uint32_t> hc(heb.begin(), heb.end());
  ass::shape::RunOptions rtl;
  rtl.rtl = true;
  auto h = ass::shape::shape_run(dejavu, hc, rtl, 7, 256, &plans);
  ASSERT_EQ(h.size(), 2u);
  EXPECT_EQ(h[0].cluster, 1u);

  // The plan cache is emptied above its bound.
  for (size_t i = 0; i <= ass::shape::PlanCache::kMaxPlans; ++i)
    plans.plans[{1000 + i, 0, 0, "", false, false, false}] = nullptr;
  ass::shape::shape_run(dejavu, chars, opt, 7, 256, &plans);
  EXPECT_EQ(plans.plans.size(), 1u);

  // A face the shaper cannot use: one glyph per character from the cmap.
  auto fb = ass::shape::unshaped_run(dejavu, chars, 256);
  ASSERT_EQ(fb.size(), chars.size());
  EXPECT_EQ(fb[0].glyph_id, dejavu.glyph_for('f'));
  EXPECT_GT(fb[0].x_advance, 0);
  EXPECT_EQ(fb[4].cluster, 4u);
}

bool same_glyphs(const std::vector<ass::shape::Shaped>& a, const std::vector<ass::shape::Shaped>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (a[i].cluster != b[i].cluster || a[i].glyph_id != b[i].glyph_id || a[i].x_advance != b[i].x_advance ||
        a[i].y_advance != b[i].y_advance || a[i].x_offset != b[i].x_offset || a[i].y_offset != b[i].y_offset)
      return false;
  return true;
}

// A run shaped before is served from the run cache; a run that differs in
// anything the shaper reads is shaped anew, never served an earlier result.
TEST(Shape, RunCacheServesOnlyEqualRuns) {
  auto faces = ass::fonts::builtin_faces();
  const auto& dejavu = faces.back();
  const auto& roboto = faces.front();
  const std::u32string text = U"fi AV";
  const std::vector<uint32_t> chars(text.begin(), text.end());
  ass::shape::RunOptions base;
  base.script = script_tag("Latn");
  base.language = "en";
  struct Case {
    const char* what;
    std::vector<uint32_t> chars;
    ass::shape::RunOptions opt;
    size_t face_index;
    double size;
  };
  std::vector<Case> cases{{"base", chars, base, 7, 256}};
  const auto with = [&](const char* what, auto change) {
    Case c{what, chars, base, 7, 256};
    change(c);
    cases.push_back(std::move(c));
  };
  with("chars", [](Case& c) { c.chars.back() = 'W'; });
  with("longer", [](Case& c) { c.chars.push_back('A'); });
  with("size", [](Case& c) { c.size = 255.5; });
  with("face", [](Case& c) { c.face_index = 3; });
  with("ligatures", [](Case& c) { c.opt.ligatures = false; });
  with("kerning", [](Case& c) { c.opt.kerning = false; });
  with("rtl", [](Case& c) { c.opt.rtl = true; });
  with("vertical", [](Case& c) { c.opt.vertical = true; });
  with("language", [](Case& c) { c.opt.language = "tr"; });
  with("no language", [](Case& c) { c.opt.language.reset(); });
  with("script", [](Case& c) { c.opt.script = script_tag("Cyrl"); });
  ass::shape::PlanCache plans;
  ass::shape::RunCache runs;
  for (int pass = 0; pass < 2; ++pass)
    for (const auto& c : cases) {
      const auto& face = c.face_index == 3 ? roboto : dejavu;
      const auto want = ass::shape::shape_run(face, c.chars, c.opt, c.face_index, c.size, nullptr);
      const uint64_t hits = runs.hits;
      EXPECT_TRUE(same_glyphs(ass::shape::shape_run_cached(face, c.chars, c.opt, c.face_index, c.size, plans, runs), want))
          << c.what << " pass " << pass;
      EXPECT_EQ(runs.hits, hits + uint64_t(pass)) << c.what << " pass " << pass;
    }
  EXPECT_EQ(runs.runs.size(), cases.size());
  // The changes above do change what the shaper returns.
  EXPECT_FALSE(same_glyphs(runs.runs.at({7, std::bit_cast<uint64_t>(256.0), chars, base.language, base.script}),
                           ass::shape::shape_run(dejavu, cases[5].chars, cases[5].opt, 7, 256, nullptr)));
  // Emptied above its bound.
  for (uint32_t i = 0; runs.runs.size() <= ass::shape::RunCache::kMaxRuns; ++i)
    runs.runs[{9, 0, {i}, std::nullopt, std::nullopt}] = {};
  const std::vector<uint32_t> fresh{'x', 'y'};
  ass::shape::shape_run_cached(dejavu, fresh, base, 7, 256, plans, runs);
  EXPECT_EQ(runs.runs.size(), 1u);
}

struct BidiCase {
  std::u32string text;
  std::vector<uint8_t> levels;
  std::vector<size_t> order;
  std::vector<size_t> style_starts = {};
  std::vector<size_t> breaks = {};
};

TEST(Bidi, LevelsAndVisualOrder) {
  const BidiCase cases[] = {
      {U"abc", {0, 0, 0}, {0, 1, 2}},
      {U"\u05D0\u05D1\u05D2", {1, 1, 1}, {2, 1, 0}},
      {U"a \u05D0\u05D1 b", {0, 0, 1, 1, 0, 0}, {0, 1, 3, 2, 4, 5}},
      // Digits inside RTL text stay left to right (level 2).
      {U"\u05D012\u05D1", {1, 2, 2, 1}, {3, 1, 2, 0}},
      // A style change splits the analysis: each side is reversed on its own.
      {U"\u05D0\u05D1\u05D2\u05D3", {1, 1, 1, 1}, {1, 0, 3, 2}, {2}},
      // A line break ends the reordering segment but not the analysis.
      {U"\u05D0\u05D1\u05D2\u05D3", {1, 1, 1, 1}, {1, 0, 3, 2}, {}, {2}},
  };
  for (const auto& c : cases) {
    auto g = glyphs_of(c.text);
    for (size_t s : c.style_starts) g[s].segment_start = true;
    for (size_t s : c.breaks) g[s].line_break = 2;
    auto lv = ass::bidi::levels(g);
    EXPECT_EQ(lv, c.levels);
    EXPECT_EQ(ass::bidi::visual_order(g, lv), c.order);
  }
  // Letter spacing ends a segment after the spaced glyph.
  auto g = glyphs_of(U"\u05D0\u05D1\u05D2");
  g[0].spacing = 1;
  EXPECT_EQ(ass::bidi::visual_order(g, ass::bidi::levels(g)), (std::vector<size_t>{0, 2, 1}));
}

TEST(SipHash, ReferenceVectorsAndFontHash) {
  // The published SipHash-2-4 vector: key 00..0f, empty and 15-byte messages.
  uint64_t k0 = 0x0706050403020100ULL, k1 = 0x0f0e0d0c0b0a0908ULL;
  EXPECT_EQ(ass::SipHasher(2, 4, k0, k1).finish(), 0x726fdb47dd0e0e31ULL);
  std::vector<uint8_t> msg(15);
  for (size_t i = 0; i < msg.size(); ++i) msg[i] = uint8_t(i);
  ass::SipHasher h(2, 4, k0, k1);
  h.write(std::span(msg).first(3));
  h.write(std::span(msg).subspan(3));
  EXPECT_EQ(h.finish(), 0xa129ca6149be45e5ULL);
  // The font hash is length-prefixed: these differ though a naive hash of the bytes would too.
  EXPECT_NE(ass::font_hash({}), ass::font_hash(std::vector<uint8_t>{0}));
  ass::SipHasher manual(1, 3);
  manual.write_u64(15);
  manual.write(msg);
  EXPECT_EQ(ass::font_hash(msg), manual.finish());
}

}  // namespace

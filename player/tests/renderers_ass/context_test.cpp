/*
 * Checks the state that an event's style, effect and override tags produce at a given time. A
 * fixture parses a small script and loads the built-in fonts, then creates a state for one event
 * and applies its tag blocks in text order, so later blocks see what earlier ones set. The
 * expected values pin which tags overwrite, which count only the first time, and what happens to
 * values that are out of range, not finite or missing. Tests that look at single steps call create
 * and apply_tags themselves.
 */
#include <gtest/gtest.h>

#include "parsers/ass/ass.h"
#include "renderers/subtitle/ass/context.h"

namespace ass = player::renderers::subtitle::ass;
namespace pa = player::parsers::ass;
using ass::context::State;

namespace {

struct Fixture {
  pa::AssScript script;
  ass::fonts::FontDb db;
  ass::fonts::FontCache cache;

  // The extra info lines go inside the script header, before the styles. Default and Big differ in
  // font, size, weight and alignment, so a test can tell which of them a reset took.
  explicit Fixture(const std::string& events, const std::string& info = "") {
    const std::string text = "[Script Info]\nScriptType: v4.00+\nPlayResX: 640\nPlayResY: 360\n" + info +
                             "\n[V4+ Styles]\nFormat: Name, Fontname, Fontsize, PrimaryColour, SecondaryColour, OutlineColour, "
                             "BackColour, Bold, Italic, Underline, StrikeOut, ScaleX, ScaleY, Spacing, Angle, BorderStyle, "
                             "Outline, Shadow, Alignment, MarginL, MarginR, MarginV, Encoding\n"
                             "Style: Default,Roboto,20,&H00112233,&H000000FF,&H00000000,&H80000000,0,0,0,0,100,100,0,0,1,2,"
                             "1,2,10,10,10,1\n"
                             "Style: Big,DejaVu Sans,50,&H00FFFFFF,&H000000FF,&H00000000,&H80000000,-1,0,0,0,100,100,0,0,1,3,"
                             "1,8,10,10,10,1\n"
                             "\n[Events]\nFormat: Layer, Start, End, Style, Name, MarginL, MarginR, MarginV, Effect, Text\n" +
                             events;
    script = *pa::parse(text);
    for (auto& f : ass::fonts::builtin_faces()) db.faces.push_back(std::make_shared<const ass::fonts::Face>(std::move(f)));
  }

  // The state after applying every override block of event 0 at `time_ms`.
  State at(int64_t time_ms, ass::RenderParams params = {1.0, 1.0, 1280, 720, false, 0, 0}, size_t event = 0) {
    const auto& ev = script.events.at(event);
    // Each call builds a new state, so one fixture can be asked about several times. The font
    // cache is shared between calls, and the font index in a state refers to this cache.
    State s = State::create(script, ev, time_ms, params, db, cache);
    for (const auto& item : ev.items)
      if (const auto* tags = std::get_if<pa::item::Tags>(&item.v)) s.apply_tags(tags->tags, false, 1.0, db, cache);
    return s;
  }
};

// The event lasts from 0 to 1000 ms, so times in the tests are also offsets into the event.
std::string line(const std::string& text, const std::string& effect = "", const std::string& style = "Default") {
  return "Dialogue: 0,0:00:00.00,0:00:01.00," + style + ",,0,0,0," + effect + "," + text + "\n";
}

TEST(State, StartsFromTheStyle) {
  Fixture f(line("hello"));
  State s = f.at(0);
  EXPECT_EQ(s.font_size, 20);
  EXPECT_EQ(s.alignment, 2);
  EXPECT_EQ(s.border_x, 2);
  // Script colours are written blue, green, red. &H00112233 therefore becomes red 33, green 22,
  // blue 11, with transparency in the low byte.
  EXPECT_EQ(s.colors[0] >> 8, 0x332211u);
  EXPECT_EQ(s.clip_rect, (std::array<int32_t, 4>{0, 0, 640, 360}));
  EXPECT_EQ(s.play_scale, (std::array<double, 2>{2, 2}));
  ASSERT_TRUE(s.font);
  EXPECT_EQ(f.cache.fonts[*s.font].faces[0], 0u);  // Roboto
  EXPECT_TRUE(s.detect_collisions);
  EXPECT_FALSE(s.hard_overrides);
}

TEST(State, TransitionsAndSizes) {
  struct Case {
    const char* text;
    int64_t time;
    double size;
  };
  // Halfway, size 20 moves to 20 + 20 * 0.5 = 30, and with exponent 2 to 20 + 20 * 0.25 = 25. A
  // signed size is a step in tenths, 20 * (1 + 2 / 10) = 24. A result that is zero or less falls
  // back to the style's 20.
  const Case cases[] = {
      {"{\\t(0,1000,\\fs40)}x", 500, 30},  {"{\\t(0,1000,2,\\fs40)}x", 500, 25}, {"{\\fs+2}x", 0, 24},
      {"{\\fs-20}x", 0, 20},               {"{\\t(500,1000,\\fs40)}x", 100, 20}, {"{\\fs0}x", 0, 20},
      // A factor that is not finite leaves the field as it was.
      {"{\\t(0,1000,-1,\\fs40)}x", 0, 20}, {"{\\t(0,1000,-1e308,\\fs40)}x", 1, 20},
  };
  for (const Case& c : cases) {
    Fixture f(line(c.text));
    EXPECT_DOUBLE_EQ(f.at(c.time).font_size, c.size) << c.text;
  }
}

TEST(State, NonFiniteFactorsLeaveFieldsUnchanged) {
  // At time 0 the progress is 0, and 0 to the power -1 is infinite. Each field must then keep the
  // style's value, including the shadow of 1.
  Fixture f(line("{\\t(0,1000,-1,\\fsp5\\xshad4\\frz30\\c&HFFFFFF&)}x"));
  State s = f.at(0);
  EXPECT_EQ(s.spacing, 0);
  EXPECT_EQ(s.shadow_x, 1);
  EXPECT_EQ(s.rot_z, 0);
  EXPECT_EQ(s.colors[0], 0x33221100u);
}

TEST(State, ClampsAndConversions) {
  // A negative shadow offset is kept, because it only changes direction. A negative blur, border
  // or scale becomes 0.
  Fixture f(line("{\\be300\\blur-3\\xshad-2\\bord-5\\fscx-10}x"));
  State s = f.at(0);
  EXPECT_EQ(s.be, 127);
  EXPECT_EQ(s.blur, 0);
  EXPECT_EQ(s.shadow_x, -2);
  EXPECT_EQ(s.border_x, 0);
  EXPECT_EQ(s.scale_x, 0);
  // A fractional \be is rounded, 2.5 to 3, while \blur is capped at 100.
  Fixture g(line("{\\be2.5\\blur300}x"));
  EXPECT_EQ(g.at(0).be, 3);
  EXPECT_EQ(g.at(0).blur, 100);
}

TEST(State, FirstWinsFields) {
  Fixture f(line("{\\pos(10,10)\\pos(20,20)\\an7\\an3\\org(1,2)\\org(3,4)}x"));
  State s = f.at(0);
  EXPECT_EQ(s.pos_x, 10);
  // Alignment is stored as 1 to 3 for left to right, plus 4 for the top row, so \an7 is 1 + 4 = 5
  // and \an9 is 3 + 4 = 7.
  EXPECT_EQ(s.alignment, 5);  // \an7: top left
  EXPECT_EQ(s.org_x, 1);
  EXPECT_FALSE(s.detect_collisions);
  EXPECT_TRUE(s.hard_overrides);
  // \move and \pos share one slot, so the later \pos is ignored. At 500 of 1000 ms the move is
  // halfway, at 50, 100.
  Fixture m(line("{\\move(0,0,100,200)\\pos(5,5)}x"));
  State ms = m.at(500);
  EXPECT_EQ(ms.pos_x, 50);
  EXPECT_EQ(ms.pos_y, 100);
  // An invalid \an0 still uses up the first-wins slot. The \an7 after it is ignored and the
  // style's alignment 2 stays.
  Fixture a(line("{\\an0\\an7}x"));
  EXPECT_EQ(a.at(0).alignment, 2);
  // A \pos inside a transition takes effect at once, even at time 0, before the transition begins.
  Fixture t(line("{\\t(500,1000,\\pos(5,5))}x"));
  State ts = t.at(0);
  EXPECT_TRUE(ts.positioned);
  EXPECT_EQ(ts.pos_x, 5);
  Fixture leg(line("{\\a4}x"));
  EXPECT_EQ(leg.at(0).alignment, 5);
}

TEST(State, ColoursAndAlphas) {
  Fixture f(line("{\\1a&H80&}x"));
  State s = f.at(0);
  EXPECT_EQ(s.colors[0] & 0xFF, 0x80u);
  EXPECT_EQ(s.colors[1] & 0xFF, 0u);
  // A bare \c brings back the style's colour but leaves the transparency 40 set by \1a.
  Fixture g(line("{\\c&HFFFFFF&\\1a&H40&\\c}x"));
  State gs = g.at(0);
  EXPECT_EQ(gs.colors[0], 0x33221140u);
  // A bare \alpha returns each colour to its own style transparency, which for the fourth colour
  // is 80.
  Fixture h(line("{\\alpha&HFF&\\alpha}x"));
  EXPECT_EQ(h.at(0).colors[3] & 0xFF, 0x80u);
  Fixture half(line("{\\t(0,1000,\\c&HFFFFFF&)}x"));
  EXPECT_EQ(half.at(500).colors[0] >> 24, uint32_t(0x33 + (0xFF - 0x33) * 0.5));
}

TEST(State, ResetKeepsPlacement) {
  // An unknown style name resets to the line's own style, while position and alignment survive the
  // reset.
  Fixture f(line("{\\pos(7,8)\\an9\\fs50\\rNope}x"));
  State s = f.at(0);
  EXPECT_EQ(s.font_size, 20);
  EXPECT_EQ(s.pos_x, 7);
  EXPECT_EQ(s.alignment, 7);
  Fixture g(line("{\\rBig}x"));
  State gs = g.at(0);
  EXPECT_EQ(gs.font_size, 50);
  EXPECT_EQ(gs.bold, 1);
  EXPECT_EQ(gs.alignment, 2);  // alignment is not touched by \r
  EXPECT_EQ(g.cache.fonts[*gs.font].desc.weight, 700);
}

// \r takes the last style of exactly that name; "Default" without a style of
// that name in the file is the built-in one. The names are the reader's map:
// one lookup per \r however many styles the script has.
TEST(State, ResetFindsTheLastStyleOfTheName) {
  std::string styles;
  for (const auto& [name, size] : std::vector<std::pair<std::string, int>>{{"Alt", 30}, {"Alt", 40}, {"alt", 50}, {"Main", 60}})
    styles += "Style: " + name + ",Roboto," + std::to_string(size) +
              ",&H00FFFFFF,&H000000FF,&H00000000,&H80000000,0,0,0,0,100,100,0,0,1,2,1,2,10,10,10,1\n";
  const std::string text = "[Script Info]\nScriptType: v4.00+\n\n[V4+ Styles]\nFormat: Name, Fontname, Fontsize, "
                           "PrimaryColour, SecondaryColour, OutlineColour, BackColour, Bold, Italic, Underline, StrikeOut, "
                           "ScaleX, ScaleY, Spacing, Angle, BorderStyle, Outline, Shadow, Alignment, MarginL, MarginR, "
                           "MarginV, Encoding\n" + styles +
                           "\n[Events]\nFormat: Layer, Start, End, Style, Name, MarginL, MarginR, MarginV, Effect, Text\n";
  // Names match by exact case, so \rALT finds nothing and falls back to the line's style Main at
  // 60. With two resets in a block, the last one decides.
  const struct {
    std::string tags;
    double size;
  } cases[] = {{"\\rAlt", 40}, {"\\ralt", 50}, {"\\rALT", 60}, {"\\rDefault", 18}, {"\\r", 60}, {"\\rAlt\\rMain", 60}};
  for (const auto& c : cases) {
    auto script = std::make_shared<pa::AssScript>(*pa::parse(text + line("{" + c.tags + "}x", "", "Main")));
    ass::fonts::FontDb db;
    ass::fonts::FontCache cache;
    // The lambda reads the script anew on each call, so the second call sees the style list after
    // the rename.
    const auto at = [&] {
      const auto& ev = script->events.at(0);
      State s = State::create(*script, ev, 0, {1.0, 1.0, 1280, 720, false, 0, 0}, db, cache);
      for (const auto& item : ev.items)
        if (const auto* tags = std::get_if<pa::item::Tags>(&item.v)) s.apply_tags(tags->tags, false, 1.0, db, cache);
      return s;
    };
    EXPECT_EQ(at().font_size, c.size) << c.tags;
    // A style renamed behind the map's back is still found by its old name.
    script->styles[2].name = "Renamed";
    if (c.tags == "\\rAlt") {
      EXPECT_EQ(at().font_size, 40) << c.tags;
    }
  }
}

TEST(State, FontRequests) {
  // A leading @ asks for vertical text and is not part of the family name. Any \b value from 100
  // up, such as 300, is taken as a weight.
  Fixture f(line("{\\fn@DejaVu Sans\\b300\\i1}x"));
  State s = f.at(0);
  ASSERT_TRUE(s.font);
  const auto& desc = f.cache.fonts[*s.font].desc;
  EXPECT_EQ(desc.family, "DejaVu Sans");
  EXPECT_TRUE(desc.vertical);
  EXPECT_EQ(desc.weight, 300);
  EXPECT_EQ(desc.italic, 100);
  // 50 is neither an on/off value nor a usable weight, so the style's bold stays.
  Fixture b(line("{\\b50}x"));
  EXPECT_EQ(b.at(0).bold, 0);
}

TEST(State, Effects) {
  Fixture f(line("x", "Banner;10"));
  State s = f.at(1000, {1.0, 1.0, 640, 360, false, 0, 0});
  EXPECT_TRUE(s.hscroll);
  // The effect's number is milliseconds per pixel: 1000 / 10 = 100.
  EXPECT_DOUBLE_EQ(s.scroll_shift, 100);
  EXPECT_EQ(s.wrap_style, 2);
  EXPECT_EQ(s.scroll_direction, 1);
  EXPECT_FALSE(s.detect_collisions);
  Fixture lower(line("x", "banner;10"));
  EXPECT_FALSE(lower.at(1000).hscroll);
  // The two edges may come in either order, and the smaller becomes the top. The delay of 20 gives
  // 1000 / 20 = 50.
  Fixture sc(line("x", "Scroll up;300;100;20;7"));
  State ss = sc.at(1000);
  EXPECT_TRUE(ss.vscroll);
  EXPECT_EQ(ss.scroll_top, 100);
  EXPECT_EQ(ss.scroll_bottom, 300);
  EXPECT_EQ(ss.scroll_direction, 3);
  EXPECT_DOUBLE_EQ(ss.scroll_shift, 50);
  Fixture few(line("x", "Scroll down;1;2"));
  EXPECT_FALSE(few.at(0).vscroll);
  // Spaces and a plus sign are accepted, trailing letters are dropped, large numbers saturate at
  // the 32-bit maximum, and only the first four values are kept.
  EXPECT_EQ(ass::context::effect_params("Banner; +12x;-3;99999999999;4;5"), (std::vector<int32_t>{12, -3, 2147483647, 4}));
}

TEST(State, UserScaleOnlyWithoutHardOverrides) {
  Fixture f(line("x") + line("{\\pos(1,1)}y"));
  ass::RenderParams p{1.0, 1.5, 640, 360, false, 0, 0};
  // The second render parameter is the user's scale. The \pos in event 1 switches it off for that
  // event alone.
  EXPECT_DOUBLE_EQ(f.at(0, p, 0).play_scale[0], 1.5);
  EXPECT_DOUBLE_EQ(f.at(0, p, 1).play_scale[0], 1.0);
  EXPECT_TRUE(ass::context::has_hard_overrides("a{\\b1}{\\pbo2}"));
  // An escaped brace opens no block, so the \pos after it is plain text. The next case shows that
  // a block without a closing brace still counts.
  EXPECT_FALSE(ass::context::has_hard_overrides("a\\{\\pos(1,1)} {\\b1\\fs2}"));
  EXPECT_TRUE(ass::context::has_hard_overrides("{\\b1\\iclip(1,2,3,4)"));
}

TEST(State, LayoutResolution) {
  Fixture f(line("x"), "LayoutResX: 1920\nLayoutResY: 1080\n");
  State s = f.at(0, {1.0, 1.0, 1280, 720, false, 0, 0});
  EXPECT_DOUBLE_EQ(s.layout_scale[0], 1280.0 / 1920);
  Fixture g(line("x"));
  // With no layout size in the script, the one in the parameters is used: 720 / 180 = 4.
  State gs = g.at(0, {1.0, 1.0, 1280, 720, true, 320, 180});
  EXPECT_DOUBLE_EQ(gs.layout_scale[1], 4);
}

TEST(State, FadesAndKaraoke) {
  Fixture f(line("{\\fad(100,200)}x"));
  // 50 ms is half of the 100 ms fade-in, and 255 * 0.5 is cut to 127. The fade-out runs from 800
  // to 1000 ms, so 900 is halfway too.
  EXPECT_EQ(f.at(50).fade_alpha, 127);
  EXPECT_EQ(f.at(500).fade_alpha, 0);
  EXPECT_EQ(f.at(900).fade_alpha, 127);
  Fixture g(line("{\\fade(300,0,300,0,100,200,300)}x"));
  EXPECT_EQ(g.at(400).fade_alpha, 300);  // kept as the integer; the low byte is taken later
  Fixture k(line("{\\k}a{\\k10}b"));
  const auto& ev = k.script.events[0];
  State s = State::create(k.script, ev, 0, {1.0, 1.0, 640, 360}, k.db, k.cache);
  // The blocks are applied one at a time so the first syllable can be read before the second
  // replaces it. A \k without a number lasts 1000 ms, which is where the next syllable starts.
  s.apply_tags(std::get<pa::item::Tags>(ev.items[0].v).tags, false, 1, k.db, k.cache);
  EXPECT_EQ(s.karaoke_duration_ms, 1000);
  s.apply_tags(std::get<pa::item::Tags>(ev.items[2].v).tags, false, 1, k.db, k.cache);
  EXPECT_EQ(s.karaoke_duration_ms, 100);
  EXPECT_EQ(s.karaoke_start_ms, 1000);
  // Large syllables: the start saturates instead of wrapping 32 bits.
  Fixture big(line("{\\k100000000\\k100000000\\k100000000\\k1}x"));
  // Three syllables of 1e9 ms each would start the fourth at 3e9, beyond 2147483647.
  EXPECT_EQ(big.at(0).karaoke_start_ms, 2147483647);
  Fixture kt(line("{\\kt50\\k1e300}x"));
  State kts = kt.at(0);
  EXPECT_EQ(kts.karaoke_start_ms, 500);
  // A duration too large for 32 bits becomes the smallest int. It is written as a subtraction
  // because 2147483648 does not fit an int literal.
  EXPECT_EQ(kts.karaoke_duration_ms, -2147483647 - 1);
}

}  // namespace

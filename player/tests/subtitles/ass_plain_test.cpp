/*
 * Checks the reduction of parsed ASS events to plain cues with WebVTT-style layout. The helpers
 * build a one-style script, evaluate resolves the override tags of one event into text and
 * alignment, and to_cues does this for the whole script and adds times and position. A cue keeps a
 * link to its script and event, so the original styling stays reachable.
 */
#include <gtest/gtest.h>

#include <string>

#include "parsers/ass/plain.h"

namespace player::parsers::ass::plain {
namespace {

using vtt::CueLine;
using vtt::LineAlign;
using vtt::PositionAlign;
using vtt::TextAlign;

// The style has margins left 10, right 30 and vertical 20, which the layout numbers below rely on.
// info and events must end in a newline, or the next header would join their last line.
std::shared_ptr<const AssScript> script(const std::string& info, const std::string& events,
                                        int style_align = 2) {
  std::string text = "[Script Info]\nScriptType: v4.00+\n" + info +
                     "[V4+ Styles]\nStyle: Default,Arial,20,0,0,0,0,0,0,0,0,100,100,0,0,1,2,2," +
                     std::to_string(style_align) + ",10,30,20,1\n[Events]\n" + events;
  auto s = parse(text);
  EXPECT_TRUE(s.has_value());
  return std::make_shared<const AssScript>(s ? std::move(*s) : AssScript{});
}

std::string dialogue(const std::string& text, const std::string& start = "0:00:01.00",
                     const std::string& end = "0:00:02.00") {
  return "Dialogue: 0," + start + "," + end + ",Default,,0,0,0,," + text + "\n";
}

// Events with a zero or negative duration give no cue. The rest are ordered by start time, and
// equal starts keep their file order, so a1 stays before a2.
TEST(AssPlain, CuesSkipEmptySpansAndKeepOrder) {
  auto s = script("", dialogue("b", "0:00:02.00", "0:00:03.00") + dialogue("none", "0:00:02.00", "0:00:02.00") +
                          dialogue("back", "0:00:05.00", "0:00:04.00") + dialogue("a1") + dialogue("a2"));
  auto cues = to_cues(s);
  ASSERT_EQ(cues.size(), 3u);
  EXPECT_EQ(cues[0].text, "a1");
  EXPECT_EQ(cues[1].text, "a2");
  EXPECT_EQ(cues[2].text, "b");
  EXPECT_EQ(cues[2].start_ms, 2000);
  EXPECT_EQ(cues[2].end_ms, 3000);
  EXPECT_EQ(cues[2].settings, "");
  ASSERT_TRUE(cues[0].ass_source);
  EXPECT_EQ(cues[0].ass_source->script, s);
  // The index refers to the script's event list, not to the cue list: a1 is the first cue but the
  // fourth event.
  EXPECT_EQ(cues[0].ass_source->event_index, 3u);
}

// "\n" is a space unless wrap style 2 is in force; "\q" without a number returns to the script's
// own style. Drawing commands after "\p1" are not text. An "e" with a combining accent is composed
// into one character.
TEST(AssPlain, Text) {
  struct Case {
    std::string info, text, want;
  };
  const Case cases[] = {
      {"", "Line one\\NLine two", "Line one\nLine two"},
      {"", "a\\nb", "a b"},
      {"WrapStyle: 2\n", "a\\nb", "a\nb"},
      {"", "{\\q2}a\\nb{\\q}c\\nd", "a\nbc d"},
      {"", "\\N\\NHello\\N\\N", "Hello"},
      {"", "Hi\\N\\NThere", "Hi\n\nThere"},
      {"", "{\\p1}m 0 0 l 10 10{\\p0}Text", "Text"},
      {"", "{\\p1}m 0 0 l 10 10", ""},
      {"", "a\\hb", "a\xC2\xA0" "b"},
      {"", "\\{x\\}", "{x}"},
      {"", "C:\\path", "C:\\path"},
      {"", "a\\\\Nb", "a\\\nb"},
      {"", "end\\", "end\\"},
      {"", "  a\t \\N b  ", "a\nb"},
      {"", "e\xCC\x81", "\xC3\xA9"},
      {"", "{\\t(\\an8)}x", "x"},
  };
  for (const auto& c : cases) {
    auto s = script(c.info, dialogue(c.text));
    EXPECT_EQ(evaluate(*s, s->events[0]).text, c.want) << c.text;
  }
}

// The first alignment tag wins. "\an0" is out of range and gives 2, which is also the style's
// alignment here, yet it still blocks the later "\an8", which alone would give 6.
TEST(AssPlain, AlignmentTags) {
  struct Case {
    std::string text;
    std::optional<int32_t> want;
  };
  const Case cases[] = {
      {"{\\an7\\an3}x", 5}, {"{\\an0\\an8}x", 2}, {"{\\a4}x", 5}, {"{\\a8}x", 5}, {"{\\a9}x", 9},
      {"{\\a12}x", 2},      {"{\\an5}x", 10},     {"x", std::nullopt},
  };
  for (const auto& c : cases) {
    auto s = script("", dialogue(c.text));
    EXPECT_EQ(evaluate(*s, s->events[0]).alignment, c.want) << c.text;
  }
}

TEST(AssPlain, Layout) {
  // play_res 384 x 288; style margins l 10, r 30, v 20.
  auto top = script("PlayResX: 384\nPlayResY: 288\n", dialogue("{\\an8}Top"));
  auto c = to_cues(top);
  ASSERT_EQ(c.size(), 1u);
  EXPECT_EQ(c[0].text, "Top");
  EXPECT_EQ(c[0].layout.line, CueLine::fraction(20.0f / 288.0f));
  EXPECT_EQ(c[0].layout.line_align, LineAlign::Start);
  EXPECT_EQ(c[0].layout.align, TextAlign::Center);
  EXPECT_EQ(c[0].layout.position_align, PositionAlign::Center);
  // Centred text sits midway between the side margins: (10 + 354) / 2 = 182 of 384, not at half
  // the picture.
  EXPECT_FLOAT_EQ(*c[0].layout.position, (10.0f + 384.0f - 30.0f) * 0.5f / 384.0f);

  auto mid = script("PlayResX: 384\nPlayResY: 288\n", dialogue("{\\pos(192,144)}Mid"));
  auto m = to_cues(mid)[0].layout;
  EXPECT_EQ(*m.position, 0.5f);
  EXPECT_EQ(m.line, CueLine::fraction(0.5f));
  // The style is bottom-aligned, so the given point marks the lower edge of the text.
  EXPECT_EQ(m.line_align, LineAlign::End);

  // The start point of the move is used, and the later "\pos" is ignored.
  auto mv = script("PlayResX: 384\nPlayResY: 288\n", dialogue("{\\move(0,0,384,288)\\pos(100,100)}x"));
  auto ml = to_cues(mv)[0].layout;
  EXPECT_EQ(*ml.position, 0.0f);
  EXPECT_EQ(ml.line, CueLine::fraction(0.0f));

  auto left = script("", dialogue("{\\an4}x"));
  auto ll = to_cues(left)[0].layout;
  EXPECT_EQ(ll.position_align, PositionAlign::LineLeft);
  EXPECT_EQ(ll.align, TextAlign::Left);
  EXPECT_FLOAT_EQ(*ll.position, 10.0f / 384.0f);
  // The middle row is placed at half the height; the vertical margin of 20 plays no part.
  EXPECT_EQ(ll.line, CueLine::fraction(0.5f));
  EXPECT_EQ(ll.line_align, LineAlign::Center);

  auto right = script("", dialogue("x"), 3);
  auto rl = to_cues(right)[0].layout;
  EXPECT_EQ(rl.align, TextAlign::Right);
  EXPECT_FLOAT_EQ(*rl.position, 1.0f - 30.0f / 384.0f);
  // Bottom text without an explicit position leaves the line to the renderer.
  EXPECT_EQ(rl.line, CueLine::auto_line());

  // Out of the picture: clamped.
  auto far = script("", dialogue("{\\pos(-50,9999)}x"));
  auto fl = to_cues(far)[0].layout;
  EXPECT_EQ(*fl.position, 0.0f);
  EXPECT_EQ(fl.line, CueLine::fraction(1.0f));

  // The event's own margin wins over the style's.
  auto own = script("", "Dialogue: 0,0:00:01.00,0:00:02.00,Default,,96,0,0,,{\\an1}x\n");
  // 96 / 384 = 0.25. A margin of 0 in the event means that the style's value applies.
  EXPECT_FLOAT_EQ(*to_cues(own)[0].layout.position, 0.25f);
}

// Spaces are trimmed at both ends of a line and empty lines at both ends of the text, but inner
// empty lines stay. A no-break space, which "\h" produces, is not trimmed.
TEST(AssPlain, Tidy) {
  EXPECT_EQ(tidy(""), "");
  EXPECT_EQ(tidy("\n\n"), "");
  EXPECT_EQ(tidy(" a \n\n b\n"), "a\n\nb");
  EXPECT_EQ(tidy("\xC2\xA0x "), "\xC2\xA0x");
}

}  // namespace
}  // namespace player::parsers::ass::plain

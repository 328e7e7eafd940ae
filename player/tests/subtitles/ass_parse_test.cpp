/*
 * Feeds small scripts to parse and checks the AssScript that comes back, along with the helpers
 * for timecodes, colour matrices, tokens and embedded fonts. Many tests join a styles header,
 * style lines and an events header into one string, because a Format line decides what the fields
 * after it mean. styles[0] is a built-in fallback, so the first style in the text lands at index
 * 1, and events refer to styles by index. When the script version cannot be told, parse gives no
 * result; many other defects just fall back to defaults.
 */
#include <gtest/gtest.h>

#include <string>

#include "parsers/ass/ass.h"

namespace player::parsers::ass {
namespace {

// This field list counts as the standard one. Changing it can make the parser treat the format as
// custom, which turns scaled borders on.
const std::string kStylesHeader =
    "[V4+ Styles]\n"
    "Format: Name, Fontname, Fontsize, PrimaryColour, SecondaryColour, OutlineColour, BackColour, Bold, Italic, "
    "Underline, StrikeOut, ScaleX, ScaleY, Spacing, Angle, BorderStyle, Outline, Shadow, Alignment, MarginL, "
    "MarginR, MarginV, Encoding\n";
const std::string kEventsHeader =
    "[Events]\nFormat: Layer, Start, End, Style, Name, MarginL, MarginR, MarginV, Effect, Text\n";

// The alignment is written in numpad form (2 is bottom centre), while the parsed style holds the
// legacy code.
std::string style(std::string name, int alignment = 2) {
  return "Style: " + name + ",Arial,20,&H00FFFFFF,&H000000FF,&H00000000,&H00000000,0,0,0,0,100,100,0,0,1,2,2," +
         std::to_string(alignment) + ",10,10,10,1\n";
}

// EXPECT is used because gtest's ASSERT macros need a function returning void. After a failure the
// caller goes on with an empty script.
AssScript must_parse(const std::string& text) {
  auto s = parse(text);
  EXPECT_TRUE(s.has_value());
  return s ? std::move(*s) : AssScript{};
}

TEST(AssParse, MinimalScriptDefaults) {
  auto s = must_parse(kStylesHeader + style("Main") + kEventsHeader +
                      "Dialogue: 0,0:00:01.00,0:00:02.00,Main,,0,0,0,,Hi\n");
  EXPECT_EQ(s.play_res_x, 384);
  EXPECT_EQ(s.play_res_y, 288);
  EXPECT_EQ(s.wrap_style, 0);
  EXPECT_FALSE(s.scaled_border_and_shadow);
  EXPECT_EQ(s.script_type, ScriptType::V4Plus);
  ASSERT_EQ(s.styles.size(), 2u);
  EXPECT_EQ(s.styles[0].font_size, 18.0);
  // Colours are stored as RRGGBBAA, while the text has AABBGGRR. White with alpha 0 ends in 00,
  // and &H000000FF is red, so it becomes 0xFF000000 below.
  EXPECT_EQ(s.styles[0].primary_colour, 0xFFFFFF00u);
  EXPECT_TRUE(s.styles[0].bold);
  EXPECT_EQ(s.styles[1].name, "Main");
  EXPECT_EQ(s.styles[1].primary_colour, 0xFFFFFF00u);
  EXPECT_EQ(s.styles[1].secondary_colour, 0xFF000000u);
  ASSERT_EQ(s.events.size(), 1u);
  EXPECT_EQ(s.events[0].start_ms, 1000);
  EXPECT_EQ(s.events[0].duration_ms, 1000);
  EXPECT_EQ(s.events[0].style, 1u);
  EXPECT_EQ(s.events[0].text, "Hi");
}

// The version can come from a ScriptType line or from the styles header. This body has neither, so
// it fails although its event is well formed.
TEST(AssParse, StyleVersionIsRequired) {
  const std::string body = "[Script Info]\nTitle: x\n[Events]\nDialogue: 0,0:00:01.00,0:00:02.00,X,,0,0,0,,Hi\n";
  EXPECT_FALSE(parse(body).has_value());
  EXPECT_FALSE(parse("").has_value());
  // The first 14 characters of body are "[Script Info]" and its newline; they are cut so that
  // ScriptType can follow a single header.
  auto s = must_parse("[Script Info]\nScriptType: v4.00+\n" + body.substr(14));
  ASSERT_EQ(s.events.size(), 1u);
  // Style "X" does not exist and the script defines no styles, so the event gets the built-in one.
  EXPECT_EQ(s.events[0].style, 0u);
  EXPECT_EQ(s.events[0].text, "Hi");
  EXPECT_EQ(must_parse("[Script Info]\nScriptType: V4.00  \n").script_type, ScriptType::V4);
  EXPECT_EQ(must_parse("[Script Info]\nScriptType:4.00+\n").script_type, ScriptType::V4Plus);
  // Trailing blanks and a missing "v" are accepted above, but another word after the version makes
  // it unreadable.
  EXPECT_FALSE(parse("[Script Info]\nScriptType: v4.00+ x\n").has_value());
}

// A missing dimension is derived from the other as 4:3, except that 1280 and 1024 pair up. Width
// 640 gives 640 * 3 / 4 = 480. With neither usable, as for -5, the size is 384 x 288.
TEST(AssParse, PlayResFallbacks) {
  struct Case {
    std::string info;
    int32_t x, y;
  };
  // Width 1 would give height 0, which is raised to 1. Hex is recognised only directly after the
  // colon: with a space before it, "0x280" reads as 0 and the default size applies. The largest
  // int32_t as height would need a larger width, so that saturates.
  const Case cases[] = {
      {"PlayResX: 1280\n", 1280, 1024}, {"PlayResX: 640\n", 640, 480},   {"PlayResY: 720\n", 960, 720},
      {"PlayResY: 1024\n", 1280, 1024}, {"PlayResX: -5\n", 384, 288},    {"PlayResX: 1\n", 1, 1},
      {"PlayResX: 0x280\n", 384, 288},  {"PlayResX:0x280\n", 640, 480},  {"PlayResX:&H10\nPlayResY: 9\n", 16, 9},
      {"PlayResY: 2147483647\n", 2147483647, 2147483647},
      {"PlayResX: 2147483647\n", 2147483647, 1610612735},
  };
  for (const auto& c : cases) {
    auto s = must_parse("[Script Info]\nScriptType: v4.00+\n" + c.info);
    EXPECT_EQ(s.play_res_x, c.x) << c.info;
    EXPECT_EQ(s.play_res_y, c.y) << c.info;
  }
}

// Covers a byte order mark before the first header, CRLF line ends and blanks before a key, none
// of which may hide a setting.
TEST(AssParse, ScriptInfoKeys) {
  auto s = must_parse(
      "\xEF\xBB\xBF[Script Info]\r\n"
      "ScriptType: v4.00+\r\n"
      "  LayoutResX: 1920\r\nLayoutResY: 1080\r\nWrapStyle: 2\r\nTimer: 100.0000\r\n"
      "Kerning: yes\r\nYCbCr Matrix: TV.709 \r\nLanguage:  \xC3\xA9n-GB\r\n");
  EXPECT_EQ(s.layout_res_x, 1920);
  EXPECT_EQ(s.layout_res_y, 1080);
  EXPECT_EQ(s.wrap_style, 2);
  EXPECT_EQ(s.timer, 100.0);
  EXPECT_TRUE(s.kerning);
  EXPECT_EQ(s.ycbcr_matrix, YCbCrMatrix::Bt709Tv);
  // The language is cut to two characters, not two bytes: the accented letter takes two bytes, so
  // three remain.
  EXPECT_EQ(s.language, "\xC3\xA9n");
  EXPECT_FALSE(s.scaled_border_and_shadow);
}

// Blank text means Default, the word "None" is a value of its own, and a name that is not
// recognised gives Unknown. Letter case and leading blanks do not matter.
TEST(AssParse, YCbCrMatrix) {
  EXPECT_EQ(parse_ycbcr_matrix(""), YCbCrMatrix::Default);
  EXPECT_EQ(parse_ycbcr_matrix(" \t"), YCbCrMatrix::Default);
  EXPECT_EQ(parse_ycbcr_matrix(" None"), YCbCrMatrix::None);
  EXPECT_EQ(parse_ycbcr_matrix("pc.601"), YCbCrMatrix::Bt601Pc);
  EXPECT_EQ(parse_ycbcr_matrix("tv.240m"), YCbCrMatrix::Smpte240mTv);
  EXPECT_EQ(parse_ycbcr_matrix("PC.FCC"), YCbCrMatrix::FccPc);
  EXPECT_EQ(parse_ycbcr_matrix("tv.2020"), YCbCrMatrix::Unknown);
}

// The part after the dot is a count of hundredths, not a decimal fraction: ".5" adds 5 * 10 = 50
// ms and ".500" adds 5000 ms, giving 6000. If one of the four numbers is missing the result is 0.
// Overflow stops at the int64_t limits.
TEST(AssParse, Timecodes) {
  struct Case {
    std::string text;
    int64_t ms;
  };
  const Case cases[] = {
      {"0:00:01.50", 1500},     {"0:00:01.5", 1050},     {"0:00:01.500", 6000},  {"1:02:03.04", 3723040},
      {" 0:00:01.00", 1000},    {"0:00:-1.00", -1000},   {"0:00:01.00xyz", 1000}, {"0:00:01", 0},
      {"0:00:01.", 0},          {"0:00.01", 0},          {"a:00:01.00", 0},      {"0: 01:02.03", 62030},
      {"99999999999999999999:0:0.0", INT64_MAX},
      {"-99999999999999999999:0:0.0", INT64_MIN},
      {"0:0:0.99999999999999999999", INT64_MAX},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_timecode(c.text), c.ms) << c.text;
}

// The styles land at 1 (Main), 2 (Main again), 3 (Default) and 4 (*Other). A repeated name
// resolves to the later style. Leading stars are ignored on both sides, so "**Main" finds Main and
// "Other" finds "*Other". Case and a trailing blank do count for Main, so "main" and "Main " fall
// back to default_style.
TEST(AssParse, StyleLookup) {
  auto s = must_parse(kStylesHeader + style("Main") + style("Main", 8) + style("Default", 7) + style("*Other") +
                      kEventsHeader +
                      "Dialogue: 0,0:00:01.00,0:00:02.00,Main,,0,0,0,,a\n"
                      "Dialogue: 0,0:00:01.00,0:00:02.00,main,,0,0,0,,b\n"
                      "Dialogue: 0,0:00:01.00,0:00:02.00,Main ,,0,0,0,,c\n"
                      "Dialogue: 0,0:00:01.00,0:00:02.00,*Main,,0,0,0,,d\n"
                      "Dialogue: 0,0:00:01.00,0:00:02.00,**Main,,0,0,0,,e\n"
                      "Dialogue: 0,0:00:01.00,0:00:02.00,DEFAULT,,0,0,0,,f\n"
                      "Dialogue: 0,0:00:01.00,0:00:02.00,Other,,0,0,0,,g\n");
  EXPECT_EQ(s.default_style, 3u);
  std::vector<size_t> got;
  for (const auto& e : s.events) got.push_back(e.style);
  EXPECT_EQ(got, (std::vector<size_t>{2, 3, 3, 2, 2, 3, 4}));
  EXPECT_EQ(s.styles[2].alignment, 6);  // numpad 8 is top centre
}

TEST(AssParse, ManyStylesAndEventsStayLinear) {
  // Every event names a style that does not exist: a scan of all styles per
  // event would be quadratic.
  std::string text = "[V4+ Styles]\n";
  // A style line that holds just a name is enough here; the remaining fields may be absent.
  for (int i = 0; i < 50000; ++i) text += "Style: S" + std::to_string(i) + "\n";
  text += "[Events]\n";
  for (int i = 0; i < 50000; ++i) text += "Dialogue: 0,0:00:01.00,0:00:02.00,X" + std::to_string(i) + ",,0,0,0,,x\n";
  text += "Dialogue: 0,0:00:01.00,0:00:02.00,S7,,0,0,0,,x\n";
  auto s = must_parse(text);
  ASSERT_EQ(s.events.size(), 50001u);
  EXPECT_EQ(s.events[0].style, 0u);
  // S7 is the eighth style read, and the built-in style at index 0 moves it to 8.
  EXPECT_EQ(s.events.back().style, 8u);
  EXPECT_EQ(s.lookup_style("S7"), 8u);
}

// With no Name field the style is called "Default", which also makes it the fallback for events in
// place of the built-in one.
TEST(AssParse, StyleWithoutNameIsDefault) {
  auto s = must_parse("[V4+ Styles]\nFormat: Fontname, Fontsize\nStyle: Comic, 30\n");
  ASSERT_EQ(s.styles.size(), 2u);
  EXPECT_EQ(s.styles[1].name, "Default");
  EXPECT_EQ(s.styles[1].font_name, "Comic");
  EXPECT_EQ(s.styles[1].font_size, 30.0);
  EXPECT_EQ(s.default_style, 1u);
  // A custom Format line turns scaled borders on.
  EXPECT_TRUE(s.scaled_border_and_shadow);
}

// The legacy code is the column 1 to 3, plus 4 for the top row or 8 for the middle row. Numpad 7
// gives 1 + 4 = 5 and numpad 5 gives 2 + 8 = 10. A minus sign is dropped, 0 stays 0, and 10 lands
// in the top left like 7.
TEST(AssParse, NumpadAlignment) {
  struct Case {
    int numpad, legacy;
  };
  const Case cases[] = {{7, 5}, {5, 10}, {0, 0}, {-3, 3}, {10, 5}, {1, 1}, {3, 3}, {4, 9}, {9, 7}};
  for (const auto& c : cases) {
    auto s = must_parse(kStylesHeader + style("S", c.numpad));
    EXPECT_EQ(s.styles[1].alignment, c.legacy) << c.numpad;
  }
}

// In a V4 script the outline takes BackColour rather than TertiaryColour, which is 0 here.
// AlphaLevel 64 becomes alpha 0x40 for the primary and outline colours, while the back colour gets
// 0x80.
TEST(AssParse, SsaStylesAndAlphaLevel) {
  auto s = must_parse(
      "[V4 Styles]\n"
      "Format: Name, Fontname, Fontsize, PrimaryColour, SecondaryColour, TertiaryColour, BackColour, Bold, Italic, "
      "BorderStyle, Outline, Shadow, Alignment, MarginL, MarginR, MarginV, AlphaLevel, Encoding\n"
      "Style: Main,Arial,20,255,&H00FFFF,0,&H00FF0000,-1,0,1,2,2,8,10,10,10,64,0\n"
      "Style: Second,Arial,20,255,0,0,0,0,0,1,2,2,4,10,10,10,999,0\n");
  EXPECT_EQ(s.script_type, ScriptType::V4);
  const auto& a = s.styles[1];
  EXPECT_EQ(a.back_colour, 0x0000FF80u);
  EXPECT_EQ(a.outline_colour, 0x0000FF40u);
  EXPECT_EQ(a.primary_colour, 0xFF000040u);
  EXPECT_TRUE(a.bold);
  // SSA alignment is already in legacy form, but 8 and 4 name no column there; they map to 3 and
  // 11.
  EXPECT_EQ(a.alignment, 3);
  EXPECT_EQ(s.styles[2].alignment, 11);
  // 999 is clamped to 255. Keeping just its low byte would give 0xE7.
  EXPECT_EQ(s.styles[2].primary_colour & 0xFF, 0xFFu);
  EXPECT_FALSE(s.scaled_border_and_shadow);
}

// A style line whose format has no ScaleX/ScaleY keeps 100 %: every SSA
// style, with or without a Format line, and an ASS Format that leaves them out.
TEST(AssParse, StylesWithoutScaleFieldsKeepFullSize) {
  struct Case {
    std::string name, text;
  };
  const Case cases[] = {
      {"ssa without format",
       "[Script Info]\nScriptType: v4.00\n[V4 Styles]\n"
       "Style: Main,Arial,20,&H00FFFFFF,&H00FFFF,0,0,0,0,1,2,2,2,10,10,10,0,0\n"},
      {"ssa with its format",
       "[Script Info]\nScriptType: v4.00\n[V4 Styles]\n"
       "Format: Name, Fontname, Fontsize, PrimaryColour, SecondaryColour, TertiaryColour, BackColour, Bold, "
       "Italic, BorderStyle, Outline, Shadow, Alignment, MarginL, MarginR, MarginV, AlphaLevel, Encoding\n"
       "Style: Main,Arial,20,&H00FFFFFF,&H00FFFF,0,0,0,0,1,2,2,2,10,10,10,0,0\n"},
      {"ass format without scale",
       "[Script Info]\nScriptType: v4.00+\n[V4+ Styles]\nFormat: Name, Fontname, Fontsize, Outline\n"
       "Style: Main,Arial,20,2\n"},
      {"ass line cut short", "[Script Info]\nScriptType: v4.00+\n[V4+ Styles]\nStyle: Main,Arial,20\n"},
  };
  for (const auto& c : cases) {
    auto s = must_parse(c.text);
    ASSERT_EQ(s.styles.size(), 2u) << c.name;
    EXPECT_EQ(s.styles[1].name, "Main") << c.name;
    EXPECT_EQ(s.styles[1].font_size, 20.0) << c.name;
    EXPECT_EQ(s.styles[1].scale_x, 1.0) << c.name;
    EXPECT_EQ(s.styles[1].scale_y, 1.0) << c.name;
  }
  // Only one of the two given: the other stays at 100 %.
  auto one = must_parse("[V4+ Styles]\nFormat: Name, ScaleY\nStyle: Main,50\n");
  EXPECT_EQ(one.styles[1].scale_x, 1.0);
  // Scales are stored as factors, so 50 % is 0.5.
  EXPECT_EQ(one.styles[1].scale_y, 0.5);
}

// Negative scale, spacing, outline and shadow become 0, while a scale above 100 % is kept, as 250
// gives 2.5. There is no Format line, so the fields follow the default order.
TEST(AssParse, StyleNumbersAreClampedAtTheEnd) {
  auto s = must_parse(
      "[V4+ Styles]\nStyle: S,Font,20,0,0,0,0,0,0,0,0,-50,250,-2,45,1,-1,-3,2,1,2,3,1\n"
      "Style: E,,20\n");
  const auto& st = s.styles[1];
  EXPECT_EQ(st.scale_x, 0.0);
  EXPECT_EQ(st.scale_y, 2.5);
  EXPECT_EQ(st.spacing, 0.0);
  EXPECT_EQ(st.angle, 45.0);
  EXPECT_EQ(st.outline, 0.0);
  EXPECT_EQ(st.shadow, 0.0);
  // An empty font name stays empty and is not replaced by the built-in style's font.
  EXPECT_EQ(s.styles[2].font_name, "");
  EXPECT_EQ(s.styles[2].outline, 0.0);
}

// Text is the last field and takes the rest of the line, commas included. Its trailing blanks are
// removed but leading ones stay. A line cut off before Text produces no event, and neither does a
// Comment line.
TEST(AssParse, DialogueFields) {
  auto s = must_parse(kStylesHeader + kEventsHeader +
                      "Dialogue: 0,0:00:01.00,0:00:02.00,Default,,0,0,0,,a, b, c  \t\n"
                      "Dialogue: 3,0:00:05.00,0:00:04.00,Default,Bob,-5,7,0x10,fx, lead\n"
                      "Dialogue: 0,0:00:01.00\n"
                      "Comment: 0,0:00:01.00,0:00:02.00,Default,,0,0,0,,skip\n");
  ASSERT_EQ(s.events.size(), 2u);
  EXPECT_EQ(s.events[0].text, "a, b, c");
  EXPECT_EQ(s.events[1].layer, 3);
  // An end before the start is kept as a negative duration; to_cues leaves such events out later.
  EXPECT_EQ(s.events[1].duration_ms, -1000);
  EXPECT_EQ(s.events[1].name, "Bob");
  EXPECT_EQ(s.events[1].margin_l, -5);
  EXPECT_EQ(s.events[1].margin_v, 16);  // "0x10" right after the comma: base 16
  EXPECT_EQ(s.events[1].effect, "fx");
  EXPECT_EQ(s.events[1].text, " lead");
  EXPECT_EQ(s.events[1].index, 1u);
  // Events format without Text: no events at all.
  auto none = must_parse(kStylesHeader + "[Events]\nFormat: Layer, Start, End\nDialogue: 0,0:00:01.00,0:00:02.00\n");
  EXPECT_TRUE(none.events.empty());
}

// Both times saturate at opposite int64_t limits. Their difference does not fit, and a plain
// signed subtraction would be undefined behaviour.
TEST(AssParse, DurationWrapsWithoutOverflow) {
  auto s = must_parse(kStylesHeader + kEventsHeader +
                      "Dialogue: 0,-99999999999999999999:00:00.00,99999999999999999999:00:00.00,Default,,0,0,0,,x\n");
  ASSERT_EQ(s.events.size(), 1u);
  EXPECT_EQ(s.events[0].start_ms, INT64_MIN);
  EXPECT_EQ(s.events[0].duration_ms, -1);  // INT64_MAX - INT64_MIN modulo 2^64
}

// A Format line that differs from the standard field list turns scaled borders on unless the
// script sets the flag itself.
TEST(AssParse, FormatCompatibilityRules) {
  const std::string events = kEventsHeader + "Dialogue: 0,0:00:01.00,0:00:02.00,Default,,0,0,0,,x\n";
  std::string tight = kStylesHeader;
  // Replaces everything after "Format: " (8 characters) with the same fields without spaces and in
  // other letter case. This must still count as standard.
  tight.replace(tight.find("Format: ") + 8, std::string::npos,
                "name,FONTNAME,Fontsize,PrimaryColour,SecondaryColour,OutlineColour,BackColour,Bold,Italic,"
                "Underline,StrikeOut,ScaleX,ScaleY,Spacing,Angle,BorderStyle,Outline,Shadow,Alignment,MarginL,"
                "MarginR,MarginV,Encoding\n");
  EXPECT_FALSE(must_parse(tight + events).scaled_border_and_shadow);
  const std::string short_format = "[V4+ Styles]\nFormat: Name, Fontname\n";
  EXPECT_TRUE(must_parse(short_format + events).scaled_border_and_shadow);
  // The explicit "no" comes before the custom Format line and must survive it.
  EXPECT_FALSE(must_parse("[Script Info]\nScaledBorderAndShadow: no\n" + short_format + events).scaled_border_and_shadow);
  EXPECT_TRUE(must_parse("[Script Info]\nScaledBorderAndShadow: yes\n" + kStylesHeader).scaled_border_and_shadow);
  // "Actor" stands for "Name".
  EXPECT_FALSE(must_parse(kStylesHeader +
                          "[Events]\nFormat: Layer, Start, End, Style, Actor, MarginL, MarginR, MarginV, Effect, Text\n")
                   .scaled_border_and_shadow);
}

// A script marked as generated by FFmpeg gets scaled borders although its Format is standard. The
// rule stops applying once there is a WrapStyle line, a second style, or a sole style not named
// Default.
TEST(AssParse, FfmpegRule) {
  const std::string info =
      "[Script Info]\n; Script generated by FFmpeg/Lavc59.37.100\nScriptType: v4.00+\nPlayResX: 384\n"
      "PlayResY: 288\n";
  EXPECT_TRUE(must_parse(info + kStylesHeader + style("Default") + kEventsHeader).scaled_border_and_shadow);
  EXPECT_FALSE(must_parse(info + "WrapStyle: 0\n" + kStylesHeader + style("Default") + kEventsHeader)
                   .scaled_border_and_shadow);
  EXPECT_FALSE(must_parse(info + kStylesHeader + style("Default") + style("Default2") + kEventsHeader)
                   .scaled_border_and_shadow);
  EXPECT_FALSE(must_parse(info + kStylesHeader + style("Main") + kEventsHeader).scaled_border_and_shadow);
}

TEST(AssParse, SectionsAndUnknownHeaders) {
  // An unknown header inside script info keeps reading script info.
  auto s = must_parse("[Script Info]\nScriptType: v4.00+\n[Aegisub Project]\nPlayResX: 640\n");
  EXPECT_EQ(s.play_res_x, 640);
  // ...but after [Fonts] it ends the fonts section.
  auto f = must_parse("[V4+ Styles]\n[Fonts]\nfontname: a.ttf\n!!!!\n[Other]\nfontname: b.ttf\n\"\"\n");
  ASSERT_EQ(f.fonts.size(), 1u);
  EXPECT_EQ(f.fonts[0].name, "a.ttf");
  // '!' encodes the value 0, so four of them give three zero bytes. The font after [Other] is not
  // collected.
  EXPECT_EQ(f.fonts[0].data, (std::vector<uint8_t>{0, 0, 0}));
}

TEST(AssParse, EmbeddedFonts) {
  // "0" is value 15: groups of four give 3 bytes, a tail of two gives 1.
  auto s = must_parse(
      "[V4+ Styles]\n[Fonts]\nfontname:  a b.ttf \n0000\n00\n[Fonts]\n00\nfontname: bad.ttf\n00000\n"
      "[Events]\n");
  // The repeated header keeps the first font pending (8 characters, 6 bytes);
  // the second has 4k + 1 characters and is dropped.
  ASSERT_EQ(s.fonts.size(), 1u);
  EXPECT_EQ(s.fonts[0].name, "a b.ttf ");
  // Value 15 is 001111 in six bits. Four in a row regroup as 00111100 11110011 11001111, which is
  // 3C F3 CF.
  EXPECT_EQ(s.fonts[0].data, (std::vector<uint8_t>{0x3C, 0xF3, 0xCF, 0x3C, 0xF3, 0xCF}));
  // One character left over carries six bits, too few for a byte, so the whole input is refused.
  EXPECT_FALSE(fonts::decode("00000").has_value());
  auto d = fonts::decode("000000");
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(d->size(), 4u);
  auto three = fonts::decode("!!!");
  ASSERT_TRUE(three.has_value());
  EXPECT_EQ(*three, (std::vector<uint8_t>{0, 0}));
  // Value 63 ('`') in every place gives all bits set.
  EXPECT_EQ(*fonts::decode("````"), (std::vector<uint8_t>{0xFF, 0xFF, 0xFF}));
}

// The view is passed by reference and moves past the comma, so repeated calls walk the line.
// Leading blanks are dropped in both modes, trailing ones only when the flag is true. A rest made
// up of blanks gives nullopt, not an empty token.
TEST(AssParse, NextToken) {
  std::string_view rest = "  a , b,\t";
  EXPECT_EQ(next_token(rest, true), "a");
  EXPECT_EQ(next_token(rest, false), "b");
  EXPECT_EQ(next_token(rest, false), std::nullopt);
  std::string_view keep = " x  ";
  EXPECT_EQ(next_token(keep, false), "x  ");
}

}  // namespace
}  // namespace player::parsers::ass

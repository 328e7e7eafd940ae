/*
 * Checks how subtitle bytes become timed cues, from single timestamps and cleaned lines up to
 * whole text blocks and MP4 segments. Text goes straight to parse_cue_blocks or through
 * parse_segment, which also accepts fragmented MP4. For the MP4 tests small builders make the
 * boxes: moov declares track and timescale, fragment adds timed samples, and pointing_moof refers
 * to bytes placed elsewhere. Where a segment is dropped for a stated reason, the log is captured
 * around the call and compared too. The last table covers the settings string that places a cue.
 */
#include <gtest/gtest.h>

#include <string>

#include "../parsers/boxes.h"
#include "parsers/vtt/vtt.h"
#include "support/log_capture.h"

namespace player::parsers::vtt {
namespace {

using testing::box;
using testing::Bytes;
using testing::cat;
using testing::put32;

// The span only views the string, so the string has to outlive it. A temporary made in the call's
// argument list lasts until the full expression ends, which is long enough for parse_segment.
std::span<const uint8_t> bytes_of(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

TEST(VttTimestamp, Table) {
  struct Case {
    std::string text;
    std::optional<int64_t> ms;
  };
  // One or two colons are required, and fields are not capped at 59: "1:75.000" is 60 + 75
  // seconds, or 135000 ms. The fraction is read as decimal places and cut after three, so ".4" is
  // 400 ms and ".0005" is 0. The first overflow case fits 64 bits until it is scaled to
  // milliseconds; the second does not fit at all.
  const Case cases[] = {
      {"01:02:03.4", 3723400},  {"1:2", 62000},          {"00:00:01.0005", 1000}, {"00:00:01.x", std::nullopt},
      {"1.5", std::nullopt},    {"1:2:3:4", std::nullopt}, {"-1:00.000", -60000}, {"1:75.000", 135000},
      {"00:00:01,250", 1250},   {"00:01.", 1000},        {"00:01.05", 1050},      {"+1:00", 60000},
      {" 00:01.000", std::nullopt}, {"00::01", std::nullopt}, {"", std::nullopt},
      {"9223372036854775807:00", std::nullopt},  // overflows: no result
      {"99999999999999999999:00", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_timestamp(c.text), c.ms) << c.text;
}

TEST(VttClean, Table) {
  struct Case {
    std::string in, out;
  };
  // Text decoded from an entity is not taken for a tag, so "&lt;b&gt;" survives as "<b>", while a
  // bare "<" without a closing ">" swallows the rest of the line. Numeric entities accept a plus
  // sign and either case of x; surrogates and values above U+10FFFF stay as typed. Direction marks
  // vanish even when written as entities, as "&lrm;" shows.
  const Case cases[] = {
      {"<i>Hi</i> &amp; <b>bye</b>", "Hi & bye"},
      {"a > b", "a > b"},
      {"a < b", "a "},
      {"<v Bob>Hello", "Hello"},
      {"&#x1F600;", "\xF0\x9F\x98\x80"},
      {"&#65;&#X42;&#x+43;&#+68;", "ABCD"},
      {"&#xD800;", "&#xD800;"},
      {"&#x110000;", "&#x110000;"},
      {"&unknown;", "&unknown;"},
      {"&LT;", "&LT;"},
      {"&amp", "&amp"},
      {"&lrm;x&rlm;", "x"},
      {"&lt;b&gt;", "<b>"},
      {"&nbsp;&quot;&apos;", "\xC2\xA0\"'"},
      {"&abcdefghijk;", "&abcdefghijk;"},
      {"&;", "&;"},
      {"a\xE2\x80\x8B" "b\xEF\xBB\xBF" "c\xD8\x9C", "abc"},
      {"{\\an8}Top", "{\\an8}Top"},
  };
  for (const auto& c : cases) EXPECT_EQ(clean_cue_line(c.in), c.out) << c.in;
}

TEST(VttClean, HostileAmpersandsStayLinear) {
  // Every "&" would otherwise look to a far ";".
  std::string s(300000, '&');
  s += ";";
  // No ampersand here begins a known entity, so the whole text has to come back unchanged.
  EXPECT_EQ(clean_cue_line(s), s);
}

TEST(VttBlocks, TextForm) {
  auto one = parse_cue_blocks("1\r\n00:00:01,000 --> 00:00:02,500\r\nHello\r\n");
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one[0].start_ms, 1000);
  EXPECT_EQ(one[0].end_ms, 2500);
  EXPECT_EQ(one[0].text, "Hello");
  EXPECT_EQ(one[0].settings, "");
  EXPECT_FALSE(one[0].ass_source);

  // Without a blank line after the header, the timing line still belongs to the header block and
  // opens no cue.
  EXPECT_TRUE(parse_cue_blocks("WEBVTT\n00:00:01.000 --> 00:00:02.000\nHello").empty());

  auto s = parse_cue_blocks(
      "\xEF\xBB\xBFWEBVTT\n\nNOTE hi\n\nid\n00:00:01.000 --> 00:00:02.000 align:start line:0\n<i>a</i>\n\nb\n"
      "\n00:00:03.000-->00:00:04.000\nc\n00:00:05.000 --> 00:00:06.000\nd\n\n"
      "x\ny\nz\n\n00:00:07.000 --> 00:00:08.000\n\n00:00:09.000 --> 00:00:10.000\n<b></b>\n\n"
      "00:00:11.000 --> 00:00:12.000\n<b></b>\nlate\n\nmid\n\n00:00:13.000 --> 00:00:14.000\none\n\n\ntwo\n");
  // The five are a, c, d, late and one. The cues at 7 and 9 seconds have no text left after
  // cleaning and are not returned, but at 11 seconds the empty first line is skipped and "late" is
  // kept. Blocks without a timing line, such as "x y z" and "mid", give nothing.
  ASSERT_EQ(s.size(), 5u);
  EXPECT_EQ(s[0].text, "a");
  EXPECT_EQ(s[0].settings, "align:start line:0");
  EXPECT_EQ(s[0].layout.align, TextAlign::Start);
  EXPECT_EQ(s[0].layout.line, CueLine::line_number(0));
  EXPECT_EQ(s[1].start_ms, 3000);
  EXPECT_EQ(s[1].text, "c");
  EXPECT_EQ(s[2].start_ms, 5000);
  EXPECT_EQ(s[2].text, "d");
  EXPECT_EQ(s[3].text, "late");
  EXPECT_EQ(s[4].text, "one");  // in WebVTT a blank line ends the cue: "two" is dropped
}

// A timing line opens a cue wherever it stands in a block, with the counter
// or identifier before it; SubRip text parted by a blank line stays with its cue.
TEST(VttBlocks, CuesInsideOneBlock) {
  struct Cue {
    int64_t start_ms, end_ms;
    std::string text;
  };
  struct Case {
    const char* name;
    std::string input;
    std::vector<Cue> cues;
  };
  // The explicit length is needed: built from the literal alone, the string would end at the zero
  // byte and be empty.
  const std::string nul("\0", 1);
  // In "arrows", a line with a stray "-->" ends the text before it, yet the timing line below
  // still opens a cue; the last two blocks have no readable end time and give none. In "newlines",
  // "\n\r" counts as two line ends and so makes a blank line, while "\r\n" is one. Two blank lines
  // inside SubRip text come out as one.
  const Case cases[] = {
      {"subrip without blank lines",
       "1\n00:00:01,000 --> 00:00:02,500\nHello\n2\n00:00:03,000 --> 00:00:04,000\nWorld\n",
       {{1000, 2500, "Hello"}, {3000, 4000, "World"}}},
      {"arrows",
       "WEBVTT\n\n-->\n00:00:00.000 --> 00:00:01.000\none\njunk-->\n00:00:01.000 --> 00:00:02.000\ntwo\n"
       "-->junk\n00:00:02.000 --> 00:00:03.000\nthree\n---->\n00:00:03.000 --> 00:00:04.000\nfour\n-->-->\n"
       "00:00:04.000 --> 00:00:05.000\nfive\n00:00:05.000 --> 00:00:06.000\nsix\n\n00:00:06.000 -x -->\n\n"
       "00:00:07.000 --- -->\nseven\n",
       {{0, 1000, "one"}, {1000, 2000, "two"}, {2000, 3000, "three"}, {3000, 4000, "four"}, {4000, 5000, "five"},
        {5000, 6000, "six"}}},
      {"newlines",
       "WEBVTT\r\n\r\n1\r00:00:00.000 --> 00:00:01.000\rtext1\r2\n00:00:01.000 --> 00:00:02.000\ntext2\r\n3\r\n"
       "00:00:02.000 --> 00:00:03.000\r\ntext3\n\r4\r00:00:03.000 --> 00:00:04.000\r\ntext4\r",
       {{0, 1000, "text1"}, {1000, 2000, "text2"}, {2000, 3000, "text3"}, {3000, 4000, "text4"}}},
      {"a bad webvtt timing line takes its text along",
       "WEBVTT\n\n00:01.000 --> 00:02.000\none\n00:03.000 --> soon\nlost\n00:04.000 --> 00:05.000\nfive\n",
       {{1000, 2000, "one"}, {4000, 5000, "five"}}},
      {"only a number before a timing line is a counter",
       "WEBVTT\n\n00:01.000 --> 00:02.000\ntext1\nlf\n00:03.000 --> 00:04.000\ntext2\n",
       {{1000, 2000, "text1\nlf"}, {3000, 4000, "text2"}}},
      {"lines before the first timing line of a block",
       "WEBVTT\n\nx\ny\n00:01.000 --> 00:02.000\nfound\n", {{1000, 2000, "found"}}},
      {"blank line inside subrip text",
       "1\n00:00:01,000 --> 00:00:03,000\nPart one\n\nPart two\n\n2\n00:00:04,000 --> 00:00:05,000\nNext\n",
       {{1000, 3000, "Part one\n\nPart two"}, {4000, 5000, "Next"}}},
      {"blank line inside subrip text, next cue right after",
       "1\n00:00:01,000 --> 00:00:03,000\nPart one\n\n\nPart two\n2\n00:00:04,000 --> 00:00:05,000\nNext",
       {{1000, 3000, "Part one\n\nPart two"}, {4000, 5000, "Next"}}},
      {"subrip text after a blank line under the timing line",
       "1\n00:00:01,000 --> 00:00:02,000\n\nLate text\n", {{1000, 2000, "Late text"}}},
      {"no text joins a failed subrip cue",
       "1\n00:00:01,000 --> 00:00:02,000\nok\n\n2\n00:00:03,000 --> bad\nx\n\nstray\n", {{1000, 2000, "ok"}}},
      {"a blank line ends a webvtt cue",
       "WEBVTT\n\n00:01.000 --> 00:02.000\nPart one\n\nPart two\n", {{1000, 2000, "Part one"}}},
      {"nul in webvtt cue text",
       "WEBVTT\n\n00:01.000 --> 00:02.000\n" + nul + "te" + nul + "xt\n",
       {{1000, 2000, "\xEF\xBF\xBDte\xEF\xBF\xBDxt"}}},
  };
  for (const auto& c : cases) {
    auto got = parse_cue_blocks(c.input);
    EXPECT_EQ(got.size(), c.cues.size()) << c.name;
    // The size check above does not stop the test, so a wrong count skips the element comparison,
    // which could index past the shorter list, and the remaining cases still run.
    if (got.size() != c.cues.size()) continue;
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].start_ms, c.cues[i].start_ms) << c.name << " cue " << i;
      EXPECT_EQ(got[i].end_ms, c.cues[i].end_ms) << c.name << " cue " << i;
      EXPECT_EQ(got[i].text, c.cues[i].text) << c.name << " cue " << i;
    }
  }
  // A NUL in the cue settings spoils only that setting.
  auto s = parse_cue_blocks("WEBVTT\n\n00:01.000 --> 00:02.000 align:" + nul + "end size:50%\nx\n");
  ASSERT_EQ(s.size(), 1u);
  // The spoiled value is no longer "end", so align keeps its default, and the size that follows is
  // still read as 50 / 100.
  EXPECT_EQ(s[0].layout.align, TextAlign::Center);
  EXPECT_FLOAT_EQ(s[0].layout.size, 0.5f);
}

// "-->" in text: in SubRip only a line whose two times read is a timing
// line, so the text stays with its cue; in WebVTT the line ends the cue text
// and, not being a timing line, drops the rest of its block only.
TEST(VttBlocks, ArrowsInCueText) {
  struct Cue {
    int64_t start_ms, end_ms;
    std::string text;
  };
  struct Case {
    const char* name;
    std::string input;
    std::vector<Cue> cues;
  };
  // In the first SubRip cases "00:03 --> soon" has just one readable time and stays text. In the
  // WebVTT case the first cue's only text line holds an arrow, so the cue ends up empty and is not
  // returned; the second keeps "Hello" and loses both "A --> B" and "World". That leaves two cues
  // out of three.
  const Case cases[] = {
      {"subrip",
       "1\n00:00:01,000 --> 00:00:02,000\nGo left --> then right\n\n"
       "2\n00:00:03,000 --> 00:00:04,000\nHello\nA --> B\nWorld\n\n"
       "3\n00:00:05,000 --> 00:00:06,000\nLast\n",
       {{1000, 2000, "Go left --> then right"}, {3000, 4000, "Hello\nA --> B\nWorld"}, {5000, 6000, "Last"}}},
      {"subrip, arrows and no blank lines",
       "1\n00:00:01,000 --> 00:00:02,000\n-->\n00:03 --> soon\n2\n00:00:03,000 --> 00:00:04,000\nnext\n",
       {{1000, 2000, "-->\n00:03 --> soon"}, {3000, 4000, "next"}}},
      {"subrip text after a blank line that starts with an arrow",
       "1\n00:00:01,000 --> 00:00:02,000\nPart one\n\n--> Part two\n",
       {{1000, 2000, "Part one\n\n--> Part two"}}},
      {"a subrip counter opening a block over a bad timing line is a failed cue",
       "1\n00:00:01,000 --> 00:00:02,000\none\n\n2\n00:00:03,000 --> x\nlost\n\n3\n00:00:05,000 --> 00:00:06,000\n"
       "three\n",
       {{1000, 2000, "one"}, {5000, 6000, "three"}}},
      {"webvtt",
       "WEBVTT\n\n00:00:01.000 --> 00:00:02.000\nGo left --> then right\n\n"
       "00:00:03.000 --> 00:00:04.000\nHello\nA --> B\nWorld\n\n00:00:05.000 --> 00:00:06.000\nLast\n",
       {{3000, 4000, "Hello"}, {5000, 6000, "Last"}}},
  };
  for (const auto& c : cases) {
    auto got = parse_cue_blocks(c.input);
    EXPECT_EQ(got.size(), c.cues.size()) << c.name;
    if (got.size() != c.cues.size()) continue;
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].start_ms, c.cues[i].start_ms) << c.name << " cue " << i;
      EXPECT_EQ(got[i].end_ms, c.cues[i].end_ms) << c.name << " cue " << i;
      EXPECT_EQ(got[i].text, c.cues[i].text) << c.name << " cue " << i;
    }
  }
}

// SubRip cue text whose lines are digits above a line holding "-->": only a
// counter that opens a block can make a failed cue, so inside a cue every
// byte of such text is kept, with either line end.
TEST(VttBlocks, DigitsAboveAnArrowStayCueText) {
  struct Case {
    const char* name;
    std::vector<std::string> text;  // the first cue's text lines
  };
  const Case cases[] = {
      {"a countdown", {"Countdown", "3", "--> go"}},
      {"a year", {"In", "1999", "--> 2000 we moved"}},
      {"the cue's first lines", {"2", "--> 3"}},
      {"digits above a timing line that does not read", {"Then", "2", "00:00:03,000 --> later", "lost?"}},
      {"a lone counter shape", {"7", "-->"}},
  };
  for (const auto& c : cases) {
    for (const char* eol : {"\n", "\r\n"}) {
      SCOPED_TRACE(std::string(c.name) + (eol[0] == '\r' ? ", CRLF" : ", LF"));
      // The tested lines are placed under a good timing line, so the parser is already inside a
      // cue when it meets the digits and the arrow.
      std::string joined, input = std::string("1") + eol + "00:00:01,000 --> 00:00:02,000" + eol;
      for (const auto& line : c.text) {
        input += line + eol;
        // The expected text is joined with a plain line feed for both line ends, because the
        // parser does not carry CRLF into the cue text.
        joined += (joined.empty() ? "" : "\n") + line;
      }
      // The blank line lets the counter "2" open a new block. This second cue shows that keeping
      // odd text in the first one does not swallow what follows.
      input += std::string(eol) + "2" + eol + "00:00:03,000 --> 00:00:04,000" + eol + "next" + eol;
      auto got = parse_cue_blocks(input);
      ASSERT_EQ(got.size(), 2u);
      EXPECT_EQ(got[0].text, joined);
      // The end time must still come from the first timing line, also in the case whose text holds
      // "00:00:03,000 --> later".
      EXPECT_EQ(got[0].end_ms, 2000);
      EXPECT_EQ(got[1].text, "next");
    }
  }
}

TEST(VttBlocks, OldMacLineEndsAndNfc) {
  auto s = parse_cue_blocks("00:01.000 --> 00:02.000\rcafe\xCC\x81\r\r00:03.000 --> 00:04.000\rx");
  // The doubled carriage return acts as the blank line between the cues. In the first, "e"
  // followed by the combining acute accent (CC 81) is composed into the single character C3 A9.
  ASSERT_EQ(s.size(), 2u);
  EXPECT_EQ(s[0].text, "caf\xC3\xA9");
}

TEST(VttSegment, TextSniffing) {
  std::string at63 = std::string(63, ' ') + "WEBVTT\n\n00:01.000 --> 00:02.000\nx\n";
  // The header is found when it starts at offset 63 but not at offset 64, so only the start of the
  // input is searched for it.
  EXPECT_EQ(parse_segment(bytes_of(at63), 0).size(), 1u);
  std::string at64 = std::string(64, ' ') + "WEBVTT\n\n00:01.000 --> 00:02.000\nx\n";
  EXPECT_TRUE(parse_segment(bytes_of(at64), 0).empty());
  EXPECT_TRUE(parse_segment(bytes_of("WEBVT"), 0).empty());
  std::string bad = "WEBVTT\n\n00:01.000 --> 00:02.000\nx\xFFy\n";
  auto c = parse_segment(bytes_of(bad), 0);
  ASSERT_EQ(c.size(), 1u);
  // In the text form a bad byte becomes U+FFFD and the cue survives, whereas a wvtt payload with
  // invalid UTF-8 loses its cue.
  EXPECT_EQ(c[0].text, "x\xEF\xBF\xBDy");
}

// Segmented wvtt: moov (mvhd-less is fine) + moof/mdat with one sample per entry.
Bytes full_box(std::string_view type, uint32_t version_flags, const Bytes& body) {
  Bytes p;
  // Version and flags share one word, with the version in the top byte: 0x01000000 is version 1
  // without flags, and 0x000301 is version 0 with three flags set.
  put32(p, version_flags);
  p.insert(p.end(), body.begin(), body.end());
  return box(type, p);
}

Bytes u32s(std::initializer_list<uint32_t> v) {
  Bytes b;
  for (auto x : v) put32(b, x);
  return b;
}

Bytes moov(uint32_t track_id, uint32_t timescale) {
  // With version 0 the two times before the track id are 32 bits wide. A version 1 header would
  // widen them and shift the id, so these words depend on the version given here. The same holds
  // for the timescale in mdhd.
  Bytes tkhd = full_box("tkhd", 0, u32s({0, 0, track_id, 0, 0}));
  Bytes mdhd = full_box("mdhd", 0, u32s({0, 0, timescale, 0, 0}));
  Bytes hdlr = full_box("hdlr", 0, cat({u32s({0}), Bytes{'t', 'e', 'x', 't'}, u32s({0, 0, 0})}));
  Bytes trex = full_box("trex", 0, u32s({track_id, 1, 0, 0, 0}));
  return box("moov", cat({box("trak", cat({tkhd, box("mdia", cat({mdhd, hdlr}))})), box("mvex", trex)}));
}

Bytes str(std::string_view s) { return Bytes(s.begin(), s.end()); }

Bytes vttc(std::string_view payl, std::string_view sttg = {}) {
  Bytes inner = box("payl", str(payl));
  // The settings box goes before the payload, and without settings no such box is written.
  if (!sttg.empty()) inner = cat({box("sttg", str(sttg)), inner});
  return box("vttc", inner);
}

struct Sample {
  Bytes data;
  // Counted in ticks of the timescale that moov() declares, so it equals milliseconds only at a
  // timescale of 1000.
  uint32_t duration;
};

// moof with tfdt and a trun carrying duration and size; mdat follows.
Bytes fragment(uint32_t track_id, uint64_t base_time, const std::vector<Sample>& samples) {
  auto build = [&](uint32_t data_offset) {
    Bytes entries;
    // Duration before size is the order the trun flags 0x100 and 0x200 call for; swapping them
    // would turn sizes into durations. Flag 0x1 announces the data offset written ahead of the
    // entries.
    for (const auto& s : samples) put32(entries, s.duration), put32(entries, static_cast<uint32_t>(s.data.size()));
    Bytes trun = full_box("trun", 0x000301, cat({u32s({static_cast<uint32_t>(samples.size()), data_offset}), entries}));
    Bytes tfhd = full_box("tfhd", 0x020000, u32s({track_id}));
    // Version 1 of tfdt holds a 64-bit time, written as high word then low word, which lets a test
    // use a base time as large as 1 << 62.
    Bytes tfdt = full_box("tfdt", 0x01000000, u32s({static_cast<uint32_t>(base_time >> 32), static_cast<uint32_t>(base_time)}));
    return box("moof", box("traf", cat({tfhd, tfdt, trun})));
  };
  Bytes mdat_payload;
  // Samples lie back to back in the order of the trun entries, since the sizes there are all that
  // tells where one ends.
  for (const auto& s : samples) mdat_payload.insert(mdat_payload.end(), s.data.begin(), s.data.end());
  // The data offset counts from the start of the moof to the first payload byte, past the 8-byte
  // mdat header. It lies inside the moof whose length it depends on, so a first build with 0
  // measures the length; the value takes four bytes either way, and the second build has the same
  // size.
  size_t moof_size = build(0).size();
  return cat({build(static_cast<uint32_t>(moof_size + 8)), box("mdat", mdat_payload)});
}

TEST(VttSegment, Wvtt) {
  Bytes two = cat({vttc("Hello\r\nworld\n", "  align:left "), vttc("<b>Two</b>")});
  // Both cues of the first sample get its full time, 5000 to 6500. The empty vtte sample makes no
  // cue but still moves the clock, so the third starts at 5000 + 1500 + 500 = 7000.
  Bytes seg = cat({moov(1, 1000), fragment(1, 5000, {{two, 1500}, {box("vtte", {}), 500}, {vttc("Third"), 1000}})});
  auto cues = parse_segment(seg, 0);
  ASSERT_EQ(cues.size(), 3u);
  EXPECT_EQ(cues[0].text, "Hello\nworld");
  EXPECT_EQ(cues[0].settings, "align:left");
  EXPECT_EQ(cues[0].layout.align, TextAlign::Left);
  EXPECT_EQ(cues[0].start_ms, 5000);
  EXPECT_EQ(cues[0].end_ms, 6500);
  EXPECT_EQ(cues[1].text, "Two");
  EXPECT_EQ(cues[1].start_ms, 5000);
  EXPECT_EQ(cues[2].start_ms, 7000);
  EXPECT_EQ(cues[2].end_ms, 8000);
}

TEST(VttSegment, WvttOddCases) {
  // Timescale 0: the fallback start and two seconds.
  auto zero = parse_segment(cat({moov(1, 0), fragment(1, 0, {{vttc("x"), 9}})}), 42000);
  ASSERT_EQ(zero.size(), 1u);
  EXPECT_EQ(zero[0].start_ms, 42000);
  EXPECT_EQ(zero[0].end_ms, 44000);
  // Only a settings box, invalid UTF-8 payload: no cue.
  Bytes settings_only = box("vttc", box("sttg", str("line:0")));
  Bytes bad_utf8 = box("vttc", box("payl", Bytes{0xFF, 0xFE}));
  EXPECT_TRUE(parse_segment(cat({moov(1, 1000), fragment(1, 0, {{settings_only, 9}, {bad_utf8, 9}})}), 0).empty());
  // A time whose milliseconds overflow 64 bits is skipped.
  auto huge = parse_segment(cat({moov(1, 1), fragment(1, uint64_t{1} << 62, {{vttc("x"), 1}})}), 0);
  // At timescale 1 the base time is 2^62 seconds, and multiplying by 1000 leaves the signed 64-bit
  // range.
  EXPECT_TRUE(huge.empty());
}

TEST(VttSegment, FragmentsWithoutMovieBoxAreDropped) {
  ::player::testing::LogCapture logs("player::parsers::vtt");
  EXPECT_TRUE(parse_segment(fragment(1, 0, {{vttc("x"), 1000}}), 0).empty());
  logs.stop();
  const auto lines = logs.messages();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "[vtt] mp4 parse failed: fragment of track 1 that no movie box declares — segment dropped");
}

TEST(VttSegment, RunCountIsBoundedByTheInput) {
  // A trun that claims four billion samples of default size.
  Bytes tfhd = full_box("tfhd", 0x020018, u32s({1, 1000, 20}));
  // Flag 0x1 alone means no per-sample entries follow, so the huge count costs no input bytes.
  // Every sample takes the tfhd defaults, duration 1000 and size 20, which would need about 86 GB
  // of data.
  Bytes trun = full_box("trun", 0x000001, u32s({0xFFFFFFFF, 0}));
  Bytes seg = cat({moov(1, 1000), box("moof", box("traf", cat({tfhd, trun})))});
  EXPECT_TRUE(parse_segment(seg, 0).empty());
}

// The same reader as media segments: zero-sized samples that would take the
// input again in every run drop the segment, with the reader's error.
TEST(VttSegment, SamplesPastTheSegmentsBudgetDropIt) {
  Bytes tfhd = full_box("tfhd", 0x020018, u32s({1, 1000, 0}));
  Bytes runs = tfhd;
  // Zero-sized samples use up no bytes, so a check on the data range alone would not stop these 64
  // runs of 4294967295 samples; the number of samples needs a limit too.
  for (int i = 0; i < 64; ++i) runs = cat({runs, full_box("trun", 0x000001, u32s({0xFFFFFFFF, 0}))});
  // A good fragment comes first on purpose: its cue "kept" must vanish with the rest, because a
  // failing segment gives no partial result.
  Bytes seg = cat({moov(1, 1000), fragment(1, 0, {{vttc("kept"), 1000}}), box("moof", box("traf", runs))});
  ::player::testing::LogCapture logs("player::parsers::vtt");
  EXPECT_TRUE(parse_segment(seg, 0).empty());
  logs.stop();
  const auto lines = logs.messages();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "[vtt] mp4 parse failed: track 1: more samples than the segment can hold — segment dropped");
}

// A moof of track 1 whose one sample, `size` bytes, lies at `offset` of the
// segment (tfhd base data offset, default duration and size).
Bytes pointing_moof(uint32_t offset, uint32_t size) {
  // Flags 0x19 announce a base data offset, a default duration and a default size. The offset is a
  // 64-bit field, hence the 0 before it, and it counts from the start of the segment instead of
  // the moof.
  Bytes tfhd = full_box("tfhd", 0x000019, u32s({1, 0, offset, 1000, size}));
  return box("moof", box("traf", cat({tfhd, full_box("trun", 0, u32s({1}))})));
}

// What a segment makes is bounded by the segment: the samples of all its
// moofs take at most its bytes, and the text of its cues is at most its
// length; past either it is dropped with the reader's line.
TEST(VttSegment, CuesHoldAtMostTheSegmentsBytes) {
  // One big cue in an mdat right after the movie box.
  const Bytes head = moov(1, 1000);
  const Bytes big = vttc(std::string(64 * 1024, 'x'));
  // Skips the movie box and the 8-byte mdat header, so it points at the first byte of the vttc
  // box.
  const auto shared_at = static_cast<uint32_t>(head.size() + 8);
  auto pointing = [&](size_t moofs) {
    Bytes seg = cat({head, box("mdat", big)});
    // Each added moof names the same bytes again. Two already ask for over 128 KiB from a segment
    // of little more than 64 KiB, so the second is past the limit.
    for (size_t i = 0; i < moofs; ++i) seg = cat({seg, pointing_moof(shared_at, static_cast<uint32_t>(big.size()))});
    return seg;
  };
  // U+1D160 takes 4 bytes and 12 once normalised.
  std::string growing;
  // The loop makes 4000 bytes of payload that become 12000 after normalisation, more than the
  // whole segment, although the sample itself fits its budget.
  for (int i = 0; i < 1000; ++i) growing += "\xF0\x9D\x85\xA0";
  Bytes own_fragments = head;
  // Every fragment brings its own mdat, so the samples together stay within the segment, and a
  // hundred moofs are fine as such.
  for (int i = 0; i < 100; ++i) own_fragments = cat({own_fragments, fragment(1, i * 1000, {{vttc("cue " + std::to_string(i)), 1000}})});

  struct Case {
    const char* name;
    Bytes segment;
    size_t cues;      // 0: dropped
    const char* why;  // the reader's error when dropped
  };
  const Case cases[] = {
      {"one cue", pointing(1), 1, nullptr},
      {"100 moofs pointing at one cue", pointing(100), 0, "track 1: more samples than the segment can hold"},
      {"two moofs pointing at one cue", pointing(2), 0, "track 1: more samples than the segment can hold"},
      {"100 moofs, each its own cue", own_fragments, 100, nullptr},
      {"text that normalisation triples", cat({head, fragment(1, 0, {{vttc(growing), 1000}})}), 0,
       "cues hold more text than the segment's"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ::player::testing::LogCapture logs("player::parsers::vtt");
    auto cues = parse_segment(c.segment, 0);
    logs.stop();
    size_t text = 0;
    for (const auto& cue : cues) text += cue.text.size();
    // This bound is checked for dropped segments as well, where the text size is 0.
    EXPECT_LE(text, c.segment.size());
    EXPECT_EQ(cues.size(), c.cues);
    const auto lines = logs.messages();
    // An accepted segment must also be silent: cues together with a logged error would be a
    // failure.
    if (!c.why) {
      EXPECT_TRUE(lines.empty());
      continue;
    }
    ASSERT_EQ(lines.size(), 1u);
    // Just the beginning and the end of the line are compared, so the wording between them may
    // vary.
    EXPECT_TRUE(lines[0].starts_with(std::string("[vtt] mp4 parse failed: ") + c.why)) << lines[0];
    EXPECT_TRUE(lines[0].ends_with(" — segment dropped")) << lines[0];
  }
}

TEST(CueLayoutParse, Table) {
  auto pct = [](float f) { return CueLine::fraction(f); };
  struct Case {
    std::string settings;
    CueLayout want;
  };
  CueLayout d;
  // Applies one change to a default layout, so a case states the fields that should differ and the
  // comparison proves that the others were left alone.
  auto with = [&](auto f) {
    CueLayout l;
    f(l);
    return l;
  };
  // A value that cannot be read normally leaves its field as it was, so "align:bogus" keeps the
  // earlier left; "vertical:x" instead undoes the earlier lr. The number and the alignment after
  // the comma are read apart, so "line:abc,end" still sets End. Line numbers must be whole and fit
  // 32 bits, which admits -2147483648 but not 2147483648, and percentages run from 0 to 100.
  const Case cases[] = {
      {"", d},
      {"align:", d},
      {"align:left line:10% position:20%,line-left size:50%", with([&](CueLayout& l) {
         l.align = TextAlign::Left;
         l.line = pct(0.1f);
         l.position = 0.2f;
         l.position_align = PositionAlign::LineLeft;
         l.size = 0.5f;
       })},
      {"line:-1", with([](CueLayout& l) { l.line = CueLine::line_number(-1); })},
      {"line:+3", with([](CueLayout& l) { l.line = CueLine::line_number(3); })},
      {"line:2.5", d},
      {"line:-", d},
      {"line:2147483648", d},
      {"line:-2147483648", with([](CueLayout& l) { l.line = CueLine::line_number(INT32_MIN); })},
      {"line:101%", d},
      {"line:-5%", d},
      {"line:100%", with([&](CueLayout& l) { l.line = pct(1.0f); })},
      {"line:50%,middle", with([&](CueLayout& l) {
         l.line = pct(0.5f);
         // "middle" is accepted here as another word for center.
         l.line_align = LineAlign::Center;
       })},
      {"line:abc,end", with([](CueLayout& l) { l.line_align = LineAlign::End; })},
      {"position:50", d},
      {"position:,center", with([](CueLayout& l) { l.position_align = PositionAlign::Center; })},
      {"size:50", d},
      {"size:0%", with([](CueLayout& l) { l.size = 0.0f; })},
      {"size:NaN%", d},
      {"size:inf%", d},
      {"vertical:lr", with([](CueLayout& l) { l.vertical = true; })},
      {"vertical:rl", with([](CueLayout& l) { l.vertical = true; })},
      {"vertical:RL", d},
      {"vertical:lr vertical:x", d},
      {"Align:left", d},
      {"align:left align:bogus", with([](CueLayout& l) { l.align = TextAlign::Left; })},
      {"align:right\tline:0\nsize:10%", with([](CueLayout& l) {
         // A tab and a line feed separate settings just as a space does.
         l.align = TextAlign::Right;
         l.line = CueLine::line_number(0);
         l.size = 0.1f;
       })},
      {"align : left", d},
      {"region:r1 align:end", with([](CueLayout& l) { l.align = TextAlign::End; })},
  };
  for (const auto& c : cases) EXPECT_EQ(CueLayout::parse(c.settings), c.want) << c.settings;
  // Pins the number behind the enumerator, so reordering or inserting values cannot change it
  // unnoticed.
  EXPECT_EQ(static_cast<int>(PositionAlign::Auto), 255);
}

}  // namespace
}  // namespace player::parsers::vtt

/*
 * Checks the reader for subtitle files that lie beside a video, from raw bytes to timed cues.
 * Bytes in many encodings are made with the iconv program, so that the decoders are held against
 * an outside converter, and go through run() into parse. The encoding tests cover labels, byte
 * order marks, detection and malformed input; the rest cover format sniffing, blank separator
 * lines, time offsets and cue order. Some tests call encoding::from_label and encoding::decode
 * directly, where parse would hide the detail.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "parsers/sidecar/encoding.h"
#include "parsers/sidecar/sidecar.h"
#include "support/log_capture.h"

namespace player::parsers::sidecar {
namespace {

using Bytes = std::vector<uint8_t>;

Bytes bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

// Encodes UTF-8 text with the iconv command line, an outside converter.
Bytes iconv_cli(const std::string& text, const std::string& to) {
  // mkstemp writes the final name into this buffer, so it must be a writable array and not a
  // pointer to a literal.
  char in_path[] = "/tmp/qm_sidecar_XXXXXX";
  int fd = mkstemp(in_path);
  EXPECT_GE(fd, 0);
  FILE* f = fdopen(fd, "wb");
  fwrite(text.data(), 1, text.size(), f);
  // Closes the descriptor as well and flushes the text, which must be on disk before iconv opens
  // the file.
  fclose(f);
  std::string cmd = "iconv -f UTF-8 -t " + to + " " + in_path;
  FILE* p = popen(cmd.c_str(), "r");
  Bytes out;
  uint8_t buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.insert(out.end(), buf, buf + n);
  // pclose gives the exit status, so a charset that iconv does not know, or a character it cannot
  // convert, fails the test here.
  EXPECT_EQ(pclose(p), 0) << cmd;
  std::remove(in_path);
  return out;
}

// The Czech letters used here all exist in windows-1250, so iconv can convert the whole text.
const std::string kSrt =
    "1\n00:00:01,000 --> 00:00:02,500\nPříliš žluťoučký kůň úpěl ďábelské ódy\n\n"
    "2\n00:00:03,000 --> 00:00:04,000\nČeská řeč, šťastný den, žádné nářky\n\n"
    "3\n00:00:05,000 --> 00:00:06,000\nŘidič zastavil před školou, děti běžely\n";

// The order of arguments differs from parse, so that tests can give a label alone. Without a label
// the encoding comes from a byte order mark or the detector.
Result<ParsedSidecar, SidecarError> run(const Bytes& b, std::optional<std::string_view> label = std::nullopt,
                                        SubtitleFormat hint = SubtitleFormat::Auto, int64_t offset = 0) {
  return parse(b, hint, label, offset);
}

TEST(SidecarEncoding, Matrix) {
  struct Case {
    std::string text, iconv_name;
    std::optional<std::string> label;
    // The name the parser reports, which need not be the label: GB2312 is reported as GBK and sjis
    // as Shift_JIS.
    std::string reported;
  };
  const std::string cyr =
      "1\n00:00:01,000 --> 00:00:02,000\nСъешь же ещё этих мягких французских булок, да выпей чаю\n\n"
      "2\n00:00:03,000 --> 00:00:04,000\nШирокая электрификация южных губерний даст мощный толчок\n";
  const std::string jp = "1\n00:00:01,000 --> 00:00:02,000\n字幕のテストです。日本語の文章をここに書きます。\n";
  const std::string zh = "1\n00:00:01,000 --> 00:00:02,000\n这是一个中文字幕测试，我们在这里写一些中文句子。\n";
  // Labels are matched without regard to case or blanks around them, as " CP1250\t" shows. The
  // last three rows give no label and leave the choice to the detector.
  const Case cases[] = {
      {kSrt, "WINDOWS-1250", "windows-1250", "windows-1250"},
      {kSrt, "WINDOWS-1250", " CP1250\t", "windows-1250"},
      {cyr, "WINDOWS-1251", "cp1251", "windows-1251"},
      {jp, "SHIFT_JIS", "sjis", "Shift_JIS"},
      {zh, "GB18030", "gb18030", "gb18030"},
      {zh, "GB18030", "GB2312", "GBK"},
      {kSrt, "UTF-16LE", "utf-16le", "UTF-16LE"},
      {cyr, "WINDOWS-1251", std::nullopt, "windows-1251"},
      {jp, "SHIFT_JIS", std::nullopt, "Shift_JIS"},
      {zh, "GB18030", std::nullopt, "gb18030"},
  };
  for (const auto& c : cases) {
    Bytes b = iconv_cli(c.text, c.iconv_name);
    auto r = run(b, c.label ? std::optional<std::string_view>(*c.label) : std::nullopt);
    SCOPED_TRACE(c.iconv_name + " / " + c.label.value_or("(detector)"));
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(r->encoding, c.reported);
    EXPECT_EQ(r->format, SubtitleFormat::SubRip);
    // The decoded cue is looked up in the UTF-8 original, so decoding with a wrong table fails
    // even if the timing lines, which are ASCII, parse well.
    EXPECT_NE(c.text.find(r->cues[0].text), std::string::npos) << r->cues[0].text;
  }
}

TEST(SidecarEncoding, ByteOrderMarks) {
  Bytes le = iconv_cli(kSrt, "UTF-16LE");
  // iconv writes no mark when the byte order is part of the charset name, so it is put in front by
  // hand.
  Bytes with_bom = {0xFF, 0xFE};
  with_bom.insert(with_bom.end(), le.begin(), le.end());
  auto r = run(with_bom);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->encoding, "UTF-16LE");
  EXPECT_EQ(r->cues[0].text, "Příliš žluťoučký kůň úpěl ďábelské ódy");

  Bytes be = {0xFE, 0xFF};
  Bytes be_body = iconv_cli(kSrt, "UTF-16BE");
  be.insert(be.end(), be_body.begin(), be_body.end());
  auto rb = run(be);
  ASSERT_TRUE(rb.ok());
  EXPECT_EQ(rb->encoding, "UTF-16BE");

  // A UTF-8 mark wins over the label, yet the label's encoding is reported.
  Bytes u8 = bytes("\xEF\xBB\xBF" + kSrt);
  auto ru = run(u8, "windows-1250");
  ASSERT_TRUE(ru.ok());
  EXPECT_EQ(ru->encoding, "windows-1250");
  EXPECT_EQ(ru->cues[0].text, "Příliš žluťoučký kůň úpěl ďábelské ódy");

  // The two bytes are a mark and nothing else. The file is not empty, but its text is, so the
  // error is NotSubtitleText and not the one for an empty file.
  auto empty16 = run(Bytes{0xFF, 0xFE});
  ASSERT_FALSE(empty16.ok());
  EXPECT_EQ(empty16.error().kind, SidecarError::Kind::NotSubtitleText);
}

// Labels follow the WHATWG Encoding Standard, in which latin1 and ASCII both mean windows-1252 and
// plain utf-16 means little endian.
TEST(SidecarEncoding, Labels) {
  EXPECT_EQ(encoding::from_label("latin1"), "windows-1252");
  EXPECT_EQ(encoding::from_label(" ASCII "), "windows-1252");
  EXPECT_EQ(encoding::from_label("ISO-8859-1"), "windows-1252");
  EXPECT_EQ(encoding::from_label("utf8"), "UTF-8");
  EXPECT_EQ(encoding::from_label("x-sjis"), "Shift_JIS");
  EXPECT_EQ(encoding::from_label("utf-16"), "UTF-16LE");
  EXPECT_EQ(encoding::from_label("iso-2022-kr"), "replacement");
  EXPECT_EQ(encoding::from_label("utf-32"), std::nullopt);
  EXPECT_EQ(encoding::from_label("klingon"), std::nullopt);
  // An unknown label is an error; the parser does not fall back to the detector.
  auto r = run(bytes(kSrt), "klingon");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "unknown character encoding 'klingon'");
}

TEST(SidecarEncoding, DecodersWhereGlibcDiffers) {
  // Bytes 81, 8D, 8F, 90 and 9D have no printable character in windows-1252. They become the
  // control characters of the same number, U+0081 and so on, and do not count as replaced.
  auto d = encoding::decode("windows-1252", Bytes{0x80, 0x81, 0x8D, 0x8F, 0x90, 0x9D, 0x9F, 0xE9});
  EXPECT_EQ(d.text, "\xE2\x82\xAC\xC2\x81\xC2\x8D\xC2\x8F\xC2\x90\xC2\x9D\xC5\xB8\xC3\xA9");
  EXPECT_FALSE(d.replaced);
  // Bytes from 0x80 up move to U+F780 to U+F7FF: 0x80 gives U+F780 and 0xFF gives U+F7FF.
  auto u = encoding::decode("x-user-defined", Bytes{'a', 0x80, 0xFF});
  EXPECT_EQ(u.text, "a\xEF\x9E\x80\xEF\x9F\xBF");
  // This decoder gives one U+FFFD for the whole input, however long, and nothing for empty input.
  EXPECT_EQ(encoding::decode("replacement", Bytes{1, 2, 3}).text, "\xEF\xBF\xBD");
  EXPECT_EQ(encoding::decode("replacement", Bytes{}).text, "");
}

TEST(SidecarEncoding, MalformedInputResyncs) {
  // A ragged Shift_JIS end: one U+FFFD.
  Bytes sj = iconv_cli("日本", "SHIFT_JIS");
  // Each of the two characters takes two bytes, so this leaves the second with its lead byte only.
  sj.pop_back();
  auto d = encoding::decode("Shift_JIS", sj);
  EXPECT_EQ(d.text, "日\xEF\xBF\xBD");
  EXPECT_TRUE(d.replaced);
  // A bad lead byte in the middle; decoding goes on after it.
  Bytes mid = iconv_cli("日", "SHIFT_JIS");
  mid.push_back(0xFF);
  Bytes tail = iconv_cli("本x", "SHIFT_JIS");
  mid.insert(mid.end(), tail.begin(), tail.end());
  EXPECT_EQ(encoding::decode("Shift_JIS", mid).text, "日\xEF\xBF\xBD本x");
  // UTF-16LE with an odd byte count and a lone surrogate.
  auto u16 = encoding::decode("UTF-16LE", Bytes{'a', 0, 0x00, 0xD8, 'b', 0, 'c'});
  // The lone surrogate 00 D8 and the single last byte each give one U+FFFD. The literal is split
  // before b because b is a hex digit and would be read as part of \xBD.
  EXPECT_EQ(u16.text, "a\xEF\xBF\xBD" "b\xEF\xBF\xBD");
  // Malformed UTF-8 under a UTF-8 label.
  EXPECT_EQ(encoding::decode("UTF-8", Bytes{'a', 0xC3}).text, "a\xEF\xBF\xBD");
}

TEST(SidecarEncoding, DetectorReplacementsWarn) {
  ::player::testing::LogCapture logs("player::parsers::sidecar");
  // x-user-defined style junk: the detector guesses, the decode may replace.
  Bytes b = bytes("1\n00:00:01,000 --> 00:00:02,000\n");
  Bytes sj = iconv_cli("日本語の字幕です。日本語の字幕です。", "SHIFT_JIS");
  b.insert(b.end(), sj.begin(), sj.end());
  // 0x81 opens a two-byte character that never comes, which forces one replacement without
  // misleading the detector.
  b.push_back(0x81);  // a ragged end
  auto r = run(b);
  // Capture ends before the lines are read, so the count covers the parse alone.
  logs.stop();
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->encoding, "Shift_JIS");
  const auto lines = logs.messages();
  // The warning comes once per file.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0],
            "[subs] sidecar decoded as Shift_JIS with replacement characters — the host may need to force an encoding");
}

TEST(Sidecar, FormatSniffing) {
  struct Case {
    std::string text;
    std::optional<SubtitleFormat> want;  // nothing: NotSubtitleText
  };
  std::string line64(63, '\n');
  // The section name is matched without regard to case, and blanks or a byte order mark before
  // WEBVTT do no harm. A bare timing line with dots counts as WebVTT even without the header.
  const Case cases[] = {
      {"\n1\n00:00:01,000 --> 00:00:02,000\nx\n", SubtitleFormat::SubRip},
      {"00:00:01.000 --> 00:00:02.000\nx\n", SubtitleFormat::WebVtt},
      {"\xEF\xBB\xBF  \n WEBVTT\n\n00:01.000 --> 00:02.000\nx\n", SubtitleFormat::WebVtt},
      {"[SCRIPT INFO]\nScriptType: v4.00+\n[Events]\nDialogue: 0,0:00:01.00,0:00:02.00,Default,,0,0,0,,x\n",
       SubtitleFormat::Ass},
      {line64 + "00:00:01.000 --> 00:00:02.000\nx\n", SubtitleFormat::WebVtt},
      {line64 + "\n00:00:01.000 --> 00:00:02.000\nx\n", std::nullopt},
      {std::string(70, '\n') + "[Script Info]\nScriptType: v4.00+\n", std::nullopt},
      {"<html><body>hello</body></html>", std::nullopt},
      {"{\"json\": true}", std::nullopt},
  };
  for (const auto& c : cases) {
    auto r = run(bytes(c.text));
    if (c.want) {
      ASSERT_TRUE(r.ok()) << c.text << r.error().message();
      EXPECT_EQ(r->format, *c.want);
    } else {
      ASSERT_FALSE(r.ok()) << c.text;
      EXPECT_EQ(r.error().kind, SidecarError::Kind::NotSubtitleText);
    }
  }
  auto empty = run(Bytes{});
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.error().message(), "subtitle file is empty");
  // The arrow is enough for the sniffer, so the file gets as far as the cue parser and fails there
  // with another error.
  auto nocues = run(bytes("00:00:01.000 --> garbage\n"));
  ASSERT_FALSE(nocues.ok());
  EXPECT_EQ(nocues.error().message(), "no cues could be parsed from the file");
  // Naming the format does not skip the check of the content.
  auto ass_bad = run(bytes("x"), std::nullopt, SubtitleFormat::Ass);
  EXPECT_EQ(ass_bad.error().kind, SidecarError::Kind::NotSubtitleText);
  // A styles section is enough to be taken for ASS, but without events there are no cues.
  auto ass_empty = run(bytes("[V4+ Styles]\n"));
  EXPECT_EQ(ass_empty.error().kind, SidecarError::Kind::NoCues);
}

// SubRip blocks parted by lines of spaces and tabs: each such line is a
// blank line, with either line ending; WebVTT keeps cutting at empty lines only.
TEST(Sidecar, SubRipSeparatorLinesOfBlanks) {
  for (const std::string eol : {"\n", "\r\n"}) {
    // The separators are a mix of blanks and a lone tab, and the last line of blanks has no line
    // end, so the end of the file is covered too.
    const std::string srt = "1" + eol + "00:00:01,000 --> 00:00:02,000" + eol + "first" + eol + " \t " + eol +
                            "2" + eol + "00:00:03,000 --> 00:00:04,000" + eol + "second  line" + eol + "\t" + eol +
                            "3" + eol + "00:00:05,000 --> 00:00:06,000" + eol + "  third" + eol + "   ";
    auto r = run(bytes(srt));
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(r->format, SubtitleFormat::SubRip);
    ASSERT_EQ(r->cues.size(), 3u);
    EXPECT_EQ(r->cues[0].text, "first");
    EXPECT_EQ(r->cues[1].text, "second  line");
    EXPECT_EQ(r->cues[1].start_ms, 3000);
    EXPECT_EQ(r->cues[2].text, "  third");  // blanks before text are kept
    EXPECT_EQ(r->cues[2].end_ms, 6000);
  }
  const std::string vtt = "WEBVTT\n\n00:01.000 --> 00:02.000\nfirst\n \n00:03.000 --> 00:04.000\nsecond\n";
  auto v = run(bytes(vtt));
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(v->format, SubtitleFormat::WebVtt);
  // No empty line parts the two cues; the second starts because its line holds the arrow.
  ASSERT_EQ(v->cues.size(), 2u);
  EXPECT_EQ(v->cues[0].text, "first\n ");  // the line of blanks is text
  EXPECT_EQ(v->cues[1].start_ms, 3000);
}

TEST(Sidecar, OffsetsAndOrder) {
  // With -5000 the late cue moves from 6000-9000 to 1000-4000. The early one would be -2000 to
  // -1000, and both ends stop at 0. The file lists the late cue first, so the result also shows
  // the sort by start time.
  auto r = run(bytes("00:00:06.000 --> 00:00:09.000\nlate\n\n00:00:03.000 --> 00:00:04.000\nearly\n"),
               std::nullopt, SubtitleFormat::Auto, -5000);
  ASSERT_TRUE(r.ok());
  ASSERT_EQ(r->cues.size(), 2u);
  EXPECT_EQ(r->cues[0].text, "early");
  EXPECT_EQ(r->cues[0].start_ms, 0);
  EXPECT_EQ(r->cues[0].end_ms, 0);
  EXPECT_EQ(r->cues[1].start_ms, 1000);
  EXPECT_EQ(r->cues[1].end_ms, 4000);
  EXPECT_FALSE(r->script);

  const std::string ass =
      "[Script Info]\nScriptType: v4.00+\n[Events]\n"
      "Dialogue: 0,0:00:06.00,0:00:09.00,Default,,0,0,0,,late\n"
      "Dialogue: 0,0:00:03.00,0:00:04.00,Default,,0,0,0,,early\n";
  auto a = run(bytes(ass), std::nullopt, SubtitleFormat::Auto, -5000);
  ASSERT_TRUE(a.ok());
  ASSERT_TRUE(a->script);
  EXPECT_EQ(a->format, SubtitleFormat::Ass);
  ASSERT_EQ(a->cues.size(), 1u);  // "early" shrank to 0-0 and makes no cue
  EXPECT_EQ(a->cues[0].text, "late");
  EXPECT_EQ(a->cues[0].start_ms, 1000);
  EXPECT_EQ(a->cues[0].end_ms, 4000);
  // The cue points at the same script object as the result, not at a copy of it.
  EXPECT_EQ(a->cues[0].ass_source->script, a->script);
  ASSERT_TRUE(a->script->source);
  // The script keeps its source text unchanged and the offset beside it, so the shift can be
  // worked out again from the source.
  EXPECT_EQ(*a->script->source->text, ass);
  EXPECT_EQ(a->script->source->offset_ms, -5000);
  // Events stay in file order, so the early one is at index 1; it remains in the script with no
  // duration, although it makes no cue.
  EXPECT_EQ(a->script->events[1].duration_ms, 0);

  // Shifts never overflow.
  auto big = run(bytes("00:00:01.000 --> 00:00:02.000\nx\n"), std::nullopt, SubtitleFormat::Auto, INT64_MAX);
  ASSERT_TRUE(big.ok());
  // 1000 ms plus the largest offset stops at INT64_MAX and does not wrap to a negative time.
  EXPECT_EQ(big->cues[0].start_ms, INT64_MAX);
}

}  // namespace
}  // namespace player::parsers::sidecar

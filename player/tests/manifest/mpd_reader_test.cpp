/*
 * Tests manifest reading from the inside out. read_mpd turns XML text into the model or a message
 * naming the field at fault, Manifest::from_content adds logging and normalisation on top, and
 * Manifest::from_download also demands valid UTF-8. Most inputs come from mpd(), which gives a
 * valid document that a test spoils in one place, so a failure points at that change. The last
 * test feeds randomly edited manifests through the download path.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "support/log_capture.h"
#include "manifest/mpd.h"

namespace player::manifest {
namespace {

using player::testing::LogCapture;

// A valid one-period manifest; `set` and `rep` splice into the first set.
std::string mpd(std::string_view set_attrs = R"(id="1" contentType="video")", std::string_view set_body = "",
                std::string_view rep_attrs = R"(id="1" bandwidth="1000")",
                std::string_view rep_body = "<BaseURL>v.mp4</BaseURL>", std::string_view extra_sets = "") {
  // The XML declaration must be the first thing in the document, so the raw string starts with it
  // and not with a line break. The arguments fill the five slots in order and are not escaped, so
  // they have to be XML already.
  return fmt::format(R"(<?xml version="1.0" encoding="UTF-8"?>
<MPD xmlns="urn:mpeg:dash:schema:mpd:2011" mediaPresentationDuration="PT10S" type="static">
 <Period id="p0">
  <AdaptationSet {}>{}
   <Representation {}>{}</Representation>
  </AdaptationSet>{}
 </Period>
</MPD>)",
                     set_attrs, set_body, rep_attrs, rep_body, extra_sets);
}

// A successful read comes back as "<ok>", so a test that expects an error fails with a readable
// mismatch instead of asking a good result for its error.
std::string read_error(const std::string& text) {
  auto r = read_mpd(text);
  return r ? std::string("<ok>") : r.error();
}

TEST(MpdReader, ReadsTheModelWithPrefixesAndSkipsUnknownElements) {
  // Prefixed and plain element names are mixed on purpose, since both must match. The
  // Representation inside v:Vendor lacks a bandwidth and a BaseURL, so the read would fail if
  // skipping an unknown element did not skip its children too.
  std::string text = R"(<dash:MPD xmlns:dash="urn:mpeg:dash:schema:mpd:2011" xmlns:v="urn:vendor"
      mediaPresentationDuration="PT1H2M3.5S" minBufferTime="PT2S">
  <dash:BaseURL>ignored/</dash:BaseURL>
  <dash:Period>
    <dash:AdaptationSet id=" 7 " contentType="video" subsegmentAlignment="true" maxWidth="1920"
        frameRate="30000/1001" par="16:9" lang="" mimeType="video/mp4" codecs="avc1.64001f" xml:lang="cs">
      <dash:Role schemeIdUri="urn:mpeg:dash:role:2011" value="main"/>
      <dash:Role schemeIdUri="urn:mpeg:dash:role:2011"/>
      <v:Vendor><Representation id="never"/></v:Vendor>
      <dash:SegmentTemplate media="x"/>
      <dash:Representation id="a&amp;b" bandwidth="+500" width="1280" height="720" sar="1:1"
          audioSamplingRate="48000" audioChannelConfiguration="2">
        <dash:BaseURL>
          v&#x2F;720.mp4
        </dash:BaseURL>
        <SegmentBase indexRange="100-199"><Initialization range="0-99"/></SegmentBase>
      </dash:Representation>
    </dash:AdaptationSet>
  </dash:Period>
</dash:MPD>)";
  auto r = read_mpd(text);
  ASSERT_TRUE(r) << r.error();
  const MPD& m = *r;
  EXPECT_EQ(m.media_presentation_duration, "PT1H2M3.5S");
  ASSERT_EQ(m.periods.size(), 1u);
  const auto& set = m.periods[0].adaptation_sets.at(0);
  // The attribute is " 7 ": white space around a number is trimmed.
  EXPECT_EQ(set.id, 7u);
  EXPECT_EQ(set.subsegment_alignment, true);
  EXPECT_EQ(set.max_width, 1920u);
  EXPECT_FALSE(set.max_height);
  EXPECT_EQ(set.frame_rate, "30000/1001");
  EXPECT_EQ(set.lang, "");  // present but empty is not absent; xml:lang never matches
  ASSERT_EQ(set.roles.size(), 2u);
  EXPECT_EQ(set.roles[0].value, "main");
  EXPECT_FALSE(set.roles[1].value);
  ASSERT_EQ(set.representations.size(), 1u);
  const auto& rep = set.representations[0];
  EXPECT_EQ(rep.id, "a&b");
  EXPECT_EQ(rep.bandwidth, 500u);
  EXPECT_EQ(rep.width, 1280u);
  EXPECT_EQ(rep.audio_sampling_rate, 48000u);
  EXPECT_EQ(rep.audio_channel_configuration, "2");
  // The character reference &#x2F; becomes a slash, and the line breaks and indent around the text
  // are dropped.
  EXPECT_EQ(rep.base_url.text, "v/720.mp4");
  ASSERT_TRUE(rep.segment_base);
  EXPECT_EQ(rep.segment_base->index_range, "100-199");
  EXPECT_EQ(rep.segment_base->initialization.range, "0-99");
  EXPECT_FALSE(rep.codecs);  // inheritance is normalisation's job
}

TEST(MpdReader, RejectsWithTheFieldNamed) {
  struct Case {
    const char* name;
    std::string text;
    const char* error;
  };
  // Elements that may repeat must stand next to each other: the skipped Label ends the run of
  // Roles, so the second Role counts as a duplicate. The live manifest also has an empty Period,
  // yet the missing duration is what gets reported. A prefixed x:id counts as a second id, unlike
  // xml:lang in the test above, which is ignored beside lang.
  const Case cases[] = {
      {"set without id", mpd(R"(contentType="video")"), "missing field `@id`"},
      {"rep without bandwidth", mpd(R"(id="1")", "", R"(id="1")"), "missing field `@bandwidth`"},
      {"rep without BaseURL", mpd(R"(id="1")", "", R"(id="1" bandwidth="1")", ""), "missing field `BaseURL`"},
      {"empty BaseURL", mpd(R"(id="1")", "", R"(id="1" bandwidth="1")", "<BaseURL>  </BaseURL>"),
       "missing field `$text`"},
      {"two BaseURLs", mpd(R"(id="1")", "", R"(id="1" bandwidth="1")", "<BaseURL>a</BaseURL><BaseURL>b</BaseURL>"),
       "duplicate field `BaseURL`"},
      {"two SegmentBases",
       mpd(R"(id="1")", "", R"(id="1" bandwidth="1")",
           R"(<BaseURL>a</BaseURL><SegmentBase indexRange="1-2"><Initialization range="0-1"/></SegmentBase>)"
           R"(<SegmentBase indexRange="1-2"><Initialization range="0-1"/></SegmentBase>)"),
       "duplicate field `SegmentBase`"},
      {"SegmentBase without Initialization",
       mpd(R"(id="1")", "", R"(id="1" bandwidth="1")", R"(<BaseURL>a</BaseURL><SegmentBase indexRange="1-2"/>)"),
       "missing field `Initialization`"},
      {"Role without scheme", mpd(R"(id="1")", R"(<Role value="main"/>)"), "missing field `@schemeIdUri`"},
      {"Role run interrupted by a skipped element",
       mpd(R"(id="1")", R"(<Role schemeIdUri="a"/><Label>x</Label><Role schemeIdUri="b"/>)"),
       "duplicate field `Role`"},
      {"set without Representation",
       R"(<MPD mediaPresentationDuration="PT1S"><Period><AdaptationSet id="1"/></Period></MPD>)",
       "missing field `Representation`"},
      {"period without set", R"(<MPD mediaPresentationDuration="PT1S"><Period/></MPD>)",
       "missing field `AdaptationSet`"},
      {"no period", R"(<MPD mediaPresentationDuration="PT1S"/>)", "missing field `Period`"},
      {"live manifest", R"(<MPD type="dynamic"><Period/></MPD>)", "missing field `@mediaPresentationDuration`"},
      {"prefixed duplicate attribute", mpd(R"(id="1" x:id="2" xmlns:x="urn:x")"), "duplicate field `@id`"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_error(c.text), c.error) << c.name;
}

TEST(MpdReader, InterruptedRepresentationAndPeriodRunsFail) {
  // The first two Representations form one run despite the comment between them. SegmentTemplate
  // is not part of the model but still ends the run, so the third one is refused.
  std::string reps = R"(<MPD mediaPresentationDuration="PT1S"><Period><AdaptationSet id="1">
    <Representation id="1" bandwidth="1"><BaseURL>a</BaseURL></Representation>
    <!-- comments and white space do not break a run -->
    <Representation id="2" bandwidth="1"><BaseURL>a</BaseURL></Representation>
    <SegmentTemplate/>
    <Representation id="3" bandwidth="1"><BaseURL>a</BaseURL></Representation>
  </AdaptationSet></Period></MPD>)";
  EXPECT_EQ(read_error(reps), "duplicate field `Representation`");
  // Adjacent Periods are one run with only white space between them, so both are kept.
  std::string periods = R"(<MPD mediaPresentationDuration="PT1S">
    <Period><AdaptationSet id="1"><Representation id="1" bandwidth="1"><BaseURL>a</BaseURL></Representation></AdaptationSet></Period>
    <Period><AdaptationSet id="1"><Representation id="1" bandwidth="1"><BaseURL>a</BaseURL></Representation></AdaptationSet></Period>
  </MPD>)";
  auto ok = read_mpd(periods);
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(ok->periods.size(), 2u);
}

TEST(MpdReader, NumbersAndBooleansMustReadExactly) {
  struct Case {
    const char* attrs;
    bool ok;
  };
  // Set ids are 32-bit: 4294967295 is the last that fits and 4294967296 fails. A leading plus is
  // allowed; a minus sign, a fraction or an empty value is not, and an empty maxWidth is an error
  // rather than an absent one. Booleans are true, false, 1 or 0 in lower case. The maxHeight row
  // spells 12 in character references, which are resolved before the number is read.
  const Case cases[] = {
      {R"(id="1" subsegmentAlignment="true")", true},  {R"(id="1" subsegmentAlignment="1")", true},
      {R"(id="1" subsegmentAlignment="false")", true}, {R"(id="1" subsegmentAlignment=" 0 ")", true},
      {R"(id="1" subsegmentAlignment="2")", false},    {R"(id="1" subsegmentAlignment="True")", false},
      {R"(id="abc")", false},                          {R"(id="-1")", false},
      {R"(id="+4294967295")", true},                   {R"(id="4294967296")", false},
      {R"(id="1.5")", false},                          {R"(id="")", false},
      {R"(id="1" maxWidth="")", false},                {R"(id="1" maxHeight="&#x31;&#x32;")", true},
  };
  for (const auto& c : cases) {
    auto r = read_mpd(mpd(c.attrs));
    EXPECT_EQ(r.ok(), c.ok) << c.attrs << " -> " << (r ? "" : r.error());
  }
  // Bandwidth is 64-bit, so the same edge is tried at the largest uint64_t and one above it.
  auto big = read_mpd(mpd(R"(id="1")", "", R"(id="1" bandwidth="18446744073709551615")"));
  ASSERT_TRUE(big);
  EXPECT_EQ(big->periods[0].adaptation_sets[0].representations[0].bandwidth, UINT64_MAX);
  EXPECT_FALSE(read_mpd(mpd(R"(id="1")", "", R"(id="1" bandwidth="18446744073709551616")")));
}

TEST(MpdReader, MalformedXmlAndDoctypeFailWithoutCrashing) {
  // Only the failure is checked here, not the message, so the wording for broken XML may change
  // without touching this test.
  const std::string cases[] = {
      "",
      "not xml",
      "<MPD mediaPresentationDuration=\"PT1S\"><Period>",
      "<MPD><a></b></MPD>",
      "<!DOCTYPE MPD [<!ENTITY x \"y\">]><MPD mediaPresentationDuration=\"&x;\"/>",
      "<!DOCTYPE lol [<!ENTITY a \"aaaaaaaa\"><!ENTITY b \"&a;&a;&a;&a;&a;&a;\">]><MPD x=\"&b;\"/>",
      std::string("<MPD mediaPresentationDuration=\"\xff\"/>"),
  };
  for (const auto& text : cases) EXPECT_FALSE(read_mpd(text)) << text;
  // This manifest also lacks its duration, but the DOCTYPE is reported, even though it declares no
  // entities.
  EXPECT_EQ(read_error("<!DOCTYPE MPD><MPD/>"), "DOCTYPE is not allowed");
}

// The caller gets one fixed text, while the detail goes to the log alone. The capture must exist
// before the call, or the line is missed.
TEST(Manifest, FromContentLogsTheReasonAndReturnsTheFixedText) {
  LogCapture logs;
  auto r = Manifest::from_content(mpd(R"(contentType="video")"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().full(), "Failed to parse MPD");
  EXPECT_TRUE(logs.has(log::Level::Error, "player::manifest", "Failed to parse MPD: missing field `@id`"));
}

// The set has no contentType, so "video" is derived from its mime type, and the representation
// takes over the set's mime type and codecs. The stored text stays exactly as it was passed in.
TEST(Manifest, FromContentKeepsTheTextAndNormalises) {
  std::string text = mpd(R"(id="1" mimeType="video/mp4" codecs="avc1")");
  auto r = Manifest::from_content(text);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->content, text);
  const auto& set = r->mpd.periods[0].adaptation_sets[0];
  EXPECT_EQ(set.content_type, "video");
  EXPECT_EQ(set.representations[0].mime_type, "video/mp4");
  EXPECT_EQ(set.representations[0].codecs, "avc1");
}

TEST(Manifest, DownloadBodyMustBeUtf8) {
  std::string body = mpd();
  // 0xC3 opens a two-byte character, but 0x28 cannot continue it. The document is otherwise valid,
  // as the unmodified one below shows.
  body.insert(body.find("v.mp4"), "\xc3\x28");
  auto r = Manifest::from_download(body);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().full().starts_with("manifest download: response not utf-8: invalid utf-8 sequence"))
      << r.error().full();
  EXPECT_TRUE(Manifest::from_download(mpd()));
  // The index is where the bad character begins, and the length covers the bytes that were still
  // acceptable. In a, E2, 82, x the first two bytes of a three-byte character fit and x does not,
  // so 2 bytes from index 1 are invalid. If the text ends at that point instead, the sequence is
  // called incomplete and no length is given.
  const std::pair<std::string, std::string> texts[] = {
      {"ab\xFF", "invalid utf-8 sequence of 1 bytes from index 2"},
      {"a\xE2\x82x", "invalid utf-8 sequence of 2 bytes from index 1"},
      {"a\xED\xA0\x80", "invalid utf-8 sequence of 1 bytes from index 1"},  // a surrogate
      {"a\xE2\x82", "incomplete utf-8 byte sequence from index 1"},
      {"a\xF0\x9F\x98", "incomplete utf-8 byte sequence from index 1"},
  };
  for (const auto& [bytes, text] : texts) {
    auto bad = Manifest::from_download(bytes);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().full(), "manifest download: response not utf-8: " + text) << text;
  }
}

TEST(Utf8, RejectsOverlongSurrogatesAndTruncation) {
  // Valid text yields no error; this one holds characters of one, two, three and four bytes.
  EXPECT_FALSE(utf8_error("plain ascii, \xc5\xbe\xe2\x82\xac\xf0\x9f\x8e\xac"));
  EXPECT_TRUE(utf8_error("\xc0\xaf"));          // overlong
  EXPECT_TRUE(utf8_error("\xed\xa0\x80"));      // surrogate
  EXPECT_TRUE(utf8_error("\xf4\x90\x80\x80"));  // above U+10FFFF
  EXPECT_TRUE(utf8_error("ok\xe2\x82"));        // truncated
  // A continuation byte with no lead byte before it.
  EXPECT_TRUE(utf8_error("\x80"));
}

}  // namespace
}  // namespace player::manifest

namespace player::manifest {
namespace {

// Deterministic mutations of a valid manifest: every outcome is a model or
// the fixed error, never a crash (the fuzz target explores further).
TEST(MpdReader, SurvivesMutatedInput) {
  // Refused manifests are logged as errors, which would flood the output over 3000 rounds. The
  // loop uses EXPECT and not ASSERT, so a failed check cannot return before the filter is reset at
  // the end.
  log::set_filter([](log::Level, std::string_view) { return false; });
  const std::string base = mpd(R"(id="1" contentType="video" mimeType="video/mp4")",
                               R"(<Role schemeIdUri="r" value="main"/>)", R"(id="v" bandwidth="1000" codecs="avc1")",
                               R"(<BaseURL>v.mp4</BaseURL><SegmentBase indexRange="1-2"><Initialization range="0-1"/></SegmentBase>)");
  uint64_t state = 0x9E3779B97F4A7C15ull;
  // The multiplication wraps modulo 2^64, which is well defined for unsigned values. The low bits
  // of such a generator repeat after short periods, so only the upper 31 are used.
  auto next = [&] { return state = state * 6364136223846793005ull + 1442695040888963407ull, state >> 33; };
  const char alphabet[] = "<>/=\"' &;#x:!-[]?abcdefAZ019\xc3\xa9\xff\n";
  for (int i = 0; i < 3000; ++i) {
    std::string text = base;
    int edits = 1 + static_cast<int>(next() % 4);
    // An erase can leave the text empty, and the modulo by its size would then divide by zero.
    for (int e = 0; e < edits && !text.empty(); ++e) {
      size_t at = next() % text.size();
      switch (next() % 3) {
        // The size is reduced by one to leave out the terminating zero. Some of the bytes are
        // above 0x7F, so an edit can break the UTF-8 as well as the XML.
        case 0: text[at] = alphabet[next() % (sizeof alphabet - 1)]; break;
        case 1: text.erase(at, 1 + next() % 8); break;
        // Copies up to 39 bytes from elsewhere in the text, which can duplicate attributes or
        // tags. Both substr and erase stop at the end of the text, so the lengths need no check.
        default: text.insert(at, text.substr(next() % text.size(), next() % 40)); break;
      }
    }
    auto r = Manifest::from_download(text);
    // An edited text may still be a valid manifest, so success is accepted as well.
    if (!r) {
      EXPECT_TRUE(r.error().full() == "Failed to parse MPD" ||
                  r.error().full().starts_with("manifest download: response not utf-8: "))
          << r.error().full();
    }
  }
  log::set_filter(nullptr);
}

}  // namespace
}  // namespace player::manifest

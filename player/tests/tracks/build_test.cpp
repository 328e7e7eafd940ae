/*
 * Builds small MPD texts from string helpers, runs them through build_tracks with index downloads
 * answered from memory, and checks the resulting Tracks or the exact error text. The helpers nest:
 * vrep makes a Representation, set wraps some in an AdaptationSet, manifest_of parses the whole,
 * and run_build drives the build with a fetcher. The fetcher's counters (started, cancelled,
 * in_flight, max_in_flight) are how the tests see ordering, limits and cancellation, and
 * LogCapture shows what was only warned about. The last tests call the smaller functions behind
 * the build directly, without a download.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/thread_pool.hpp>
#include <atomic>
#include <future>

#include "support/log_capture.h"
#include "fetchers.h"
#include "sidx_bytes.h"

namespace player::tracks {
namespace {

using namespace std::chrono_literals;
using player::testing::CannedFetcher;
using player::testing::LogCapture;
using player::testing::run_build;
using player::testing::sidx_box;

// Relative URLs are resolved by putting this text in front of them, so the trailing slash is
// needed. The fetchers' bodies, delays and errors are keyed by the same joined string, for example
// kBase + "v1.mp4".
const std::string kBase = "https://media.test/t/";

// With the default ranges the initialization is bytes 0 to 99 and the index bytes 100 to 163, so
// media offsets count from 164, the byte after the index range. The 64 bytes leave room for two
// references in a version 0 sidx: 32 bytes of header and 12 for each reference.
std::string seg_base(std::string_view index = "100-163", std::string_view init = "0-99") {
  return fmt::format(R"(<SegmentBase indexRange="{}"><Initialization range="{}"/></SegmentBase>)", index, init);
}

// The attributes are pasted in as raw text, so a case can leave one out or override what its set
// gives. Passing "" as the body leaves out SegmentBase, which makes a video fail and a text
// representation a single file.
std::string vrep(std::string_view id, std::string_view attrs, std::string_view url,
                 std::string body = seg_base()) {
  return fmt::format(R"(<Representation id="{}" {}><BaseURL>{}</BaseURL>{}</Representation>)", id, attrs, url,
                     body);
}

std::string set(uint32_t id, std::string_view attrs, std::string_view body) {
  return fmt::format(R"(<AdaptationSet id="{}" {}>{}</AdaptationSet>)", id, attrs, body);
}

// The check is an EXPECT because gtest's ASSERT macros return from the function without a value,
// which a function returning a Manifest can't do.
manifest::Manifest manifest_of(std::vector<std::string> sets, std::string_view duration = "PT6S") {
  std::string body;
  for (auto& s : sets) body += s + "\n";
  auto m = manifest::Manifest::from_content(
      fmt::format(R"(<MPD mediaPresentationDuration="{}"><Period>{}</Period></MPD>)", duration, body));
  EXPECT_TRUE(m) << "test manifest must parse";
  return std::move(m).value();
}

// Two 2-second references at timescale 1000.
std::vector<uint8_t> two_refs() { return sidx_box(0, 1000, 0, 0, {{1000, 2000}, {1500, 2000}}); }

// Each listed file answers with the same two-reference index. A file that isn't listed fails with
// "http 404", so the tests leave a name out to get a download error.
CannedFetcher serving(std::initializer_list<std::string> files) {
  CannedFetcher f;
  for (const auto& file : files) f.bodies[kBase + file] = two_refs();
  return f;
}

// One manifest covers the kinds together because ids are handed out across the whole presentation
// and linked video sets are merged. Splitting it by kind would lose both effects.
TEST(BuildTracks, BuildsEveryKindFromTheManifest) {
  LogCapture logs;
  auto m = manifest_of({
      set(1, R"(contentType="video" mimeType="video/mp4" subsegmentAlignment="1")",
          R"(<Role schemeIdUri="r" value="main"/><Role schemeIdUri="r"/>
             <SupplementalProperty schemeIdUri="urn:mpeg:dash:adaptation-set-switching:2016" value="2"/>)" +
              vrep("v1", R"(bandwidth="1000000" codecs="avc1.64001f" width="640" height="360" frameRate="24")",
                   "v1.mp4") +
              vrep("7", R"(bandwidth="2000000" codecs="avc1.64001f" width="1280" frameRate="25" sar="4:3")",
                   "v2.mp4")),
      set(2, R"(contentType="video" mimeType="video/mp4" maxWidth="3840")",
          R"(<SupplementalProperty schemeIdUri="urn:mpeg:mpegB:cicp:TransferCharacteristics" value="16"/>)" +
              vrep("hdr", R"(bandwidth="1500000" codecs="hvc1.1.6.L93.90" height="1080")", "h.mp4") +
              vrep("dv", R"(bandwidth="900000" codecs="dvh1.08.06")", "dv.mp4")),
      set(3, R"(contentType="audio" mimeType="audio/mp4" lang="en")",
          vrep("a1", R"(bandwidth="128000" codecs="ec+3" audioSamplingRate="48000")", "a1.mp4",
               R"(<AudioChannelConfiguration schemeIdUri="urn:mpeg:dash:23003:3:audio_channel_configuration:2011" value="6"/>)" +
                   seg_base()) +
              vrep("a2", R"(bandwidth="96000" codecs="ec+3" audioSamplingRate="48000")", "41:ref",
                   R"(<AudioChannelConfiguration schemeIdUri="urn:mpeg:dash:23003:3:audio_channel_configuration:2011" value="2"/>)" +
                       seg_base())),
      set(4, R"(contentType="audio" mimeType="audio/mp4")",
          R"(<SupplementalProperty schemeIdUri="tag:dolby.com,2018:dash:EC3_ExtensionType:2018" value="JOC"/>)" +
              vrep("a3", R"(bandwidth="640000" codecs="ec-3" audioSamplingRate="48000")", "a3.mp4")),
      set(5, R"(contentType="image")", vrep("i", R"(bandwidth="1")", "i.jpg")),
      set(6, R"(contentType="text" mimeType="text/vtt" lang="cs")",
          R"(<EssentialProperty schemeIdUri="urn:dvb:dash:fontdownload:2014" value="1" dvb:url="fonts/a.ttf" dvb:fontFamily="A"/>
             <SupplementalProperty schemeIdUri="urn:dvb:dash:fontdownload:2014" value="1" url="https://cdn.test/b.ttf"/>)" +
              vrep("s1", R"(bandwidth="0" codecs="wvtt")", "s1.vtt", "") +
              vrep("s2", R"(bandwidth="0" mimeType="application/mp4" codecs="wvtt")", "s2.mp4")),
  });
  // Two files are deliberately not served. s1.vtt has no SegmentBase and so no index to read, and
  // i.jpg belongs to an image set, which is skipped with a warning.
  auto f = serving({"v1.mp4", "v2.mp4", "h.mp4", "dv.mp4", "a1.mp4", "41:ref", "a3.mp4", "s2.mp4"});
  auto r = run_build(m, kBase, f);
  ASSERT_TRUE(r) << r.error().full();
  const Tracks& t = *r;
  EXPECT_EQ(t.duration, 6s);

  // Sets 1 and 2 are linked and merge into one ladder at set 1's place.
  ASSERT_EQ(t.video_adaptations.size(), 1u);
  const auto& v = t.video_adaptations[0];
  EXPECT_EQ(v.id, 1u);
  // The merged fields draw on both sets: 25 is the higher of the frame rates 24 and 25, 3840 is
  // set 2's maxWidth over the 1280 found in set 1, and 1080 is a representation's height, since
  // neither set gives a maximum.
  EXPECT_EQ(v.frame_rate, "25");
  EXPECT_EQ(v.max_width, 3840u);
  EXPECT_EQ(v.max_height, 1080u);
  // Only set 1 declares subsegmentAlignment, so the merged ladder can't claim it.
  EXPECT_FALSE(v.subsegment_alignment);
  // Set 1 has two Role elements, and the one without a value adds no entry.
  EXPECT_EQ(v.roles, (std::vector<std::string>{"main"}));
  // The ladder is in ascending bandwidth, not document order: dv at 900000, v1 at 1000000, hdr at
  // 1500000, then "7" at 2000000.
  std::vector<uint32_t> order;
  for (auto& rep : v.representations) order.push_back(rep.id);
  // numeric ids: "7" is numeric, the others count on from 8 in document order.
  EXPECT_EQ(order, (std::vector<uint32_t>{10, 8, 9, 7}));
  const auto& low = v.representations[1];
  EXPECT_EQ(low.media_url, "v1.mp4");
  EXPECT_EQ(low.base_url, kBase);
  EXPECT_EQ(low.mime_type, "video/mp4");
  EXPECT_EQ(low.sar, "1:1");
  EXPECT_EQ(low.width, 640u);
  // HDR is judged by the text of the set a representation came from, before the merge. The
  // descriptor in set 2 marks "hdr" but not this one, though both end up in the same ladder.
  EXPECT_FALSE(low.hdr);
  EXPECT_FALSE(low.dolby_vision);
  EXPECT_EQ(low.initialization.range_end, 99u);
  EXPECT_EQ(low.index.range_start, 100u);
  ASSERT_EQ(low.segments.size(), 2u);
  // The offsets add up from the end of the index range: the first segment takes 1000 bytes from
  // 164, the second 1500 bytes from 1164, so the last byte is 2663. Each lasts 2000 ticks at
  // timescale 1000, which puts the second one's end at 4 s.
  EXPECT_EQ(low.segments[0].range_start, 164u);
  EXPECT_EQ(low.segments[1].range_end, 164u + 2500 - 1);
  EXPECT_EQ(low.segments[1].end, 4s);
  // A missing sar reads as "1:1", as seen on v1 above, and a missing height as 0.
  EXPECT_EQ(v.representations[3].sar, "4:3");
  EXPECT_EQ(v.representations[3].height, 0u);
  EXPECT_TRUE(v.representations[2].hdr);  // TransferCharacteristics 16 in its set
  EXPECT_TRUE(v.representations[0].dolby_vision);

  ASSERT_EQ(t.audio_adaptations.size(), 2u);
  // Audio keeps document order where video is sorted: a1 at 128000 stays ahead of a2 at 96000.
  const auto& en = t.audio_adaptations[0];
  EXPECT_EQ(en.lang, "en");
  // The manifest spells the codec "ec+3", which is stored as "ec-3" and taken as a sign of Atmos.
  // With 6 channels the label holds; a2 has the same codec with 2 channels, so it is refused the
  // label and a warning is logged.
  EXPECT_EQ(en.representations[0].codecs, "ec-3");
  EXPECT_EQ(en.representations[0].channels, 6u);
  EXPECT_TRUE(en.representations[0].atmos);
  EXPECT_EQ(en.representations[1].channels, 2u);
  EXPECT_FALSE(en.representations[1].atmos);
  // "41:ref" has a colon where an absolute URL would have one after its scheme. It must still be
  // treated as relative and get the base in front.
  EXPECT_EQ(en.representations[1].index.url(), kBase + "41:ref");
  EXPECT_TRUE(logs.has(log::Level::Warn, "player::tracks",
                       fmt::format("[tracks] audio rep {} signals Atmos (JOC) but is ec-3 Some(2)ch; not labelled Atmos",
                                   en.representations[1].id)));
  EXPECT_TRUE(t.audio_adaptations[1].representations[0].atmos);  // JOC in the set header, no channel count
  EXPECT_FALSE(t.audio_adaptations[1].representations[0].channels);
  EXPECT_TRUE(logs.has(log::Level::Warn, "player::tracks", "AdaptationSet content_type image ignored"));

  ASSERT_EQ(t.text_adaptations.size(), 1u);
  const auto& text = t.text_adaptations[0];
  EXPECT_EQ(text.language, "cs");
  ASSERT_EQ(text.representations.size(), 2u);
  // Without a SegmentBase a text representation carries one full URL and no init segment, index or
  // segments. The one with a SegmentBase below is the reverse.
  const auto& single = text.representations[0];
  EXPECT_EQ(single.single_file_url, kBase + "s1.vtt");
  EXPECT_EQ(single.mime_type, "text/vtt");
  EXPECT_FALSE(single.init_segment);
  EXPECT_TRUE(single.segments.empty());
  // The font descriptors sit in the set header, and both spellings of the attribute, dvb:url and
  // url, are read. The relative address gets the base while the absolute one is kept, and each
  // representation of the set receives the same list.
  ASSERT_EQ(single.font_downloads.size(), 2u);
  EXPECT_EQ(single.font_downloads[0], (FontDownload{kBase + "fonts/a.ttf", "A", std::nullopt, true}));
  EXPECT_EQ(single.font_downloads[1].url, "https://cdn.test/b.ttf");
  const auto& indexed = text.representations[1];
  EXPECT_FALSE(indexed.single_file_url);
  EXPECT_TRUE(indexed.init_segment && indexed.index_segment);
  EXPECT_EQ(indexed.segments.size(), 2u);
  EXPECT_EQ(indexed.font_downloads, single.font_downloads);
}

// One failing build: set is the complete AdaptationSet text that goes into the manifest, and error
// is the whole message expected, compared for equality.
struct ErrorCase {
  const char* name;
  std::string set;
  std::string error;
};

// The cases also pin which check comes first: with neither codecs nor SegmentBase, the codecs
// error is the one reported. The id "x" isn't a number, so its representation is numbered from 0
// and the message names 0. A malformed range fails the build even in a text set, unlike a text
// index that can't be downloaded or parsed.
TEST(BuildTracks, RepresentationErrorsFailTheWholeBuild) {
  // The mimeType given here is only the set's default. The webm cases put their own on the
  // representation, which takes precedence.
  auto video = [](std::string rep) { return set(1, R"(contentType="video" mimeType="video/mp4")", rep); };
  auto audio = [](std::string rep) { return set(2, R"(contentType="audio" mimeType="audio/mp4")", rep); };
  const ErrorCase cases[] = {
      {"no codecs, no SegmentBase", video(vrep("3", R"(bandwidth="1")", "v.mp4", "")),
       "Cannot get codecs from Representation Id: 3"},
      {"no SegmentBase", video(vrep("x", R"(bandwidth="1" codecs="avc1")", "v.mp4", "")),
       "Cannot get segmentBase from Representation Id: 0"},
      {"bad init range", video(vrep("3", R"(bandwidth="1" codecs="avc1")", "v.mp4", seg_base("100-163", "12"))),
       "Missing end number"},
      {"bad index range", video(vrep("3", R"(bandwidth="1" codecs="avc1")", "v.mp4", seg_base("x-1"))),
       "invalid digit found in string"},
      {"webm", video(vrep("3", R"(bandwidth="1" codecs="vp9" mimeType="video/webm")", "v.mp4")),
       "Representation with type video/webm not supported"},
      {"download", video(vrep("3", R"(bandwidth="1" codecs="avc1")", "missing.mp4")),
       "video sidx download: http 404"},
      {"not a sidx", video(vrep("3", R"(bandwidth="1" codecs="avc1")", "junk.mp4")), "Not a valid sidx box!"},
      {"index times past 2^64", video(vrep("3", R"(bandwidth="1" codecs="avc1")", "wrap_time.mp4")),
       "sidx corrupt: its times pass 2^64 ticks"},
      {"index offsets past 2^64", audio(vrep("4", R"(bandwidth="1" codecs="mp4a.40.2" audioSamplingRate="48000")", "wrap_offset.mp4")),
       "sidx corrupt: its byte offsets pass 2^64"},
      {"no sampling rate", audio(vrep("4", R"(bandwidth="1" codecs="mp4a.40.2")", "a.mp4")),
       "Cannot get audioSamplingRate from Representation Id: 4"},
      {"audio mime", audio(vrep("4", R"(bandwidth="1" codecs="mp4a.40.2" audioSamplingRate="48000" mimeType="audio/webm")", "a.mp4")),
       "Representation with type audio/webm not supported"},
      {"audio download", audio(vrep("4", R"(bandwidth="1" codecs="mp4a.40.2" audioSamplingRate="48000")", "missing.mp4")),
       "audio sidx download: http 404"},
      {"text range", set(3, R"(contentType="text")", vrep("5", R"(bandwidth="1")", "s.mp4", seg_base("5-"))),
       "cannot parse integer from empty string"},
  };
  for (const auto& c : cases) {
    auto f = serving({"v.mp4", "a.mp4", "s.mp4"});
    f.bodies[kBase + "junk.mp4"] = {0, 0, 0, 8, 'm', 'o', 'o', 'f'};
    // The version 1 box has 64-bit fields, which these two cases need. The first starts at tick
    // 2^64 - 1, so adding 2000 ticks passes the end.
    f.bodies[kBase + "wrap_time.mp4"] = sidx_box(1, 1000, UINT64_MAX, 0, {{1000, 2000}});
    // The byte position overflows on the first reference already: 164 + (2^64 - 1001) + 1000 is
    // 2^64 + 163.
    f.bodies[kBase + "wrap_offset.mp4"] = sidx_box(1, 1000, 0, UINT64_MAX - 1000, {{1000, 2000}, {1000, 2000}});
    auto m = manifest_of({c.set});
    auto r = run_build(m, kBase, f);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().full(), c.error) << c.name;
  }
}

// The duration is parsed before any index is requested, so a bad one costs no network traffic. The
// log holds the parser's detail, while the returned error stays general.
TEST(BuildTracks, BadDurationFailsBeforeAnyDownload) {
  LogCapture logs;
  auto f = serving({"v.mp4"});
  auto m = manifest_of({set(1, R"(contentType="video" mimeType="video/mp4")",
                            vrep("1", R"(bandwidth="1" codecs="avc1")", "v.mp4"))},
                       "3 hours");
  auto r = run_build(m, kBase, f);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().full(), "Failed to parse media presentation duration");
  EXPECT_EQ(f.started, 0u);
  EXPECT_TRUE(logs.has(log::Level::Error, "player::tracks",
                       "Failed to parse media presentation duration: expected 'P' at position 0"));
}

TEST(BuildTracks, DayLongDurationKeepsItsDays) {
  auto f = serving({"v.mp4"});
  auto m = manifest_of({set(1, R"(contentType="video" mimeType="video/mp4")",
                            vrep("1", R"(bandwidth="1" codecs="avc1")", "v.mp4"))},
                       "P1DT2H0.5S");
  auto r = run_build(m, kBase, f);
  ASSERT_TRUE(r) << r.error().full();
  // One day and two hours make 26 h, and the fractional seconds survive as 500 ms.
  EXPECT_EQ(r->duration, 26h + 500ms);
}

// Subtitles are optional to the build: an index that can't be fetched or parsed leaves the
// representation in place with its init segment, an empty segment list and a warning. The ids
// aren't numeric, so t1, t2 and t3 appear in the log as 0, 1 and 2.
TEST(BuildTracks, TextIndexFailuresOnlyEmptyTheSegments) {
  LogCapture logs;
  auto f = serving({});
  f.bodies[kBase + "bad.mp4"] = {1, 2, 3};
  f.bodies[kBase + "wrap.mp4"] = sidx_box(1, 1000, UINT64_MAX - 1000, 0, {{1000, 2000}});
  auto m = manifest_of({set(3, R"(contentType="text" mimeType="application/mp4")",
                            vrep("t1", R"(bandwidth="1" codecs="wvtt")", "gone.mp4") +
                                vrep("t2", R"(bandwidth="1")", "bad.mp4") + vrep("t3", R"(bandwidth="1")", "wrap.mp4"))});
  auto r = run_build(m, kBase, f);
  ASSERT_TRUE(r) << r.error().full();
  const auto& reps = r->text_adaptations.at(0).representations;
  EXPECT_TRUE(reps[0].segments.empty());
  EXPECT_TRUE(reps[0].init_segment);
  EXPECT_TRUE(reps[1].segments.empty());
  EXPECT_TRUE(reps[2].segments.empty());
  EXPECT_TRUE(logs.has(log::Level::Warn, "player::tracks",
                       "[text] sidx parse failed for repr 2: sidx corrupt: its times pass 2^64 ticks"));
  EXPECT_TRUE(logs.has(log::Level::Warn, "player::tracks", "[text] sidx download failed for repr 0: http 404"));
  EXPECT_TRUE(logs.has(log::Level::Warn, "player::tracks",
                       "[text] sidx parse failed for repr 1: sidx truncated: need 4 more bytes, have 3"));
}

TEST(BuildTracks, FirstErrorInManifestOrderWins) {
  auto f = serving({});
  // The first set's download fails 60 ms after the second's, so taking whichever error arrives
  // first would report the wrong one.
  f.delays[kBase + "late.mp4"] = 60ms;
  auto m = manifest_of({
      set(1, R"(contentType="video" mimeType="video/mp4")", vrep("1", R"(bandwidth="1" codecs="avc1")", "late.mp4")),
      set(2, R"(contentType="video" mimeType="video/mp4")", vrep("2", R"(bandwidth="1" codecs="avc1")", "early.mp4")),
  });
  auto r = run_build(m, kBase, f);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().full(), "video sidx download: http 404");
  // In the first run both failures read the same and can't be told apart. Giving the slow one its
  // own text shows that the build held back the early 404 until the set before it had its result.
  f.errors[kBase + "late.mp4"] = "late";
  auto r2 = run_build(m, kBase, f);
  EXPECT_EQ(r2.error().full(), "video sidx download: late");
}

// Makes 5 sets of 6 representations with consecutive set ids. Bandwidth rises with the position, 1
// to 6, so a test can read a representation's place in the manifest from its bandwidth.
std::string many_sets(const char* kind, const char* mime, const char* extra, uint32_t first_id) {
  std::string out;
  for (uint32_t s = 0; s < 5; ++s) {
    std::string reps;
    for (int r = 0; r < 6; ++r)
      reps += vrep(fmt::format("{}-{}-{}", kind, s, r), fmt::format(R"(bandwidth="{}" codecs="c" {})", r + 1, extra),
                   "f.mp4");
    out += set(first_id + s, fmt::format(R"(contentType="{}" mimeType="{}")", kind, mime), reps);
  }
  return out;
}

TEST(BuildTracks, ConcurrencyIsBoundedAndResultsKeepManifestOrder) {
  auto f = serving({"f.mp4"});
  // The delay keeps downloads open long enough to overlap. Without it they could finish before the
  // next ones start, and the peak of 36 might not be reached.
  f.delay = 15ms;
  auto m = manifest_of({many_sets("video", "video/mp4", "", 1),
                        many_sets("audio", "audio/mp4", R"(audioSamplingRate="48000")", 100),
                        many_sets("text", "text/vtt", "", 200)});
  auto r = run_build(m, kBase, f);
  ASSERT_TRUE(r) << r.error().full();
  // 3 kinds of 5 sets of 6 representations. The text sets count too, since their representations
  // have a SegmentBase although the mime type is text/vtt.
  EXPECT_EQ(f.started, 90u);
  EXPECT_EQ(f.max_in_flight, 36u);  // 3 kinds x 3 sets x 4 representations, never more
  ASSERT_EQ(r->audio_adaptations.size(), 5u);
  for (size_t s = 0; s < 5; ++s) {
    EXPECT_EQ(r->audio_adaptations[s].id, 100 + s);
    for (size_t i = 0; i < 6; ++i) EXPECT_EQ(r->audio_adaptations[s].representations[i].bandwidth, i + 1);
  }
}

// Between kinds an error doesn't wait its turn: the video set comes first in the manifest and is
// still downloading when the audio set is found to lack a sampling rate. That check needs no
// download, so the video fetch is the only one started, and it is cancelled long before its 5 s
// are over.
TEST(BuildTracks, AFailingKindCancelsTheOthersDownloads) {
  auto f = serving({"slow.mp4"});
  f.delays[kBase + "slow.mp4"] = 5s;
  auto m = manifest_of({
      set(1, R"(contentType="video" mimeType="video/mp4")", vrep("1", R"(bandwidth="1" codecs="avc1")", "slow.mp4")),
      set(2, R"(contentType="audio" mimeType="audio/mp4")", vrep("2", R"(bandwidth="1" codecs="mp4a")", "a.mp4")),
  });
  auto t0 = std::chrono::steady_clock::now();
  auto r = run_build(m, kBase, f);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().full(), "Cannot get audioSamplingRate from Representation Id: 2");
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
  EXPECT_EQ(f.cancelled, 1u);
  EXPECT_EQ(f.in_flight, 0u);
}

TEST(BuildTracks, FirstErrorInOrderEndsTheBuildAtOnce) {
  // Representation 0 fails at once while the others of its set, and another
  // kind, are still downloading: the build ends now and cancels them.
  auto f = serving({"slow.mp4"});
  f.errors[kBase + "bad.mp4"] = "http 404";
  // The short delay lets the other three downloads start before this one fails, so the counts of 4
  // started and 3 cancelled are fixed.
  f.delays[kBase + "bad.mp4"] = 1ms;
  f.delays[kBase + "slow.mp4"] = 5s;
  auto m = manifest_of({
      set(1, R"(contentType="video" mimeType="video/mp4")",
          vrep("1", R"(bandwidth="1" codecs="avc1")", "bad.mp4") + vrep("2", R"(bandwidth="2" codecs="avc1")", "slow.mp4") +
              vrep("3", R"(bandwidth="3" codecs="avc1")", "slow.mp4")),
      set(2, R"(contentType="audio" mimeType="audio/mp4")",
          vrep("4", R"(bandwidth="1" codecs="mp4a" audioSamplingRate="48000")", "slow.mp4")),
  });
  auto t0 = std::chrono::steady_clock::now();
  auto r = run_build(m, kBase, f);
  auto took = std::chrono::steady_clock::now() - t0;
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().full(), "video sidx download: http 404");
  EXPECT_LT(took, 1s);
  EXPECT_EQ(f.started, 4u);
  EXPECT_EQ(f.cancelled, 3u);
  EXPECT_EQ(f.in_flight, 0u);
}

TEST(BuildTracks, StreamKeepsTheLimitWhileLaterJobsFinishFirst) {
  // One slow head: at most 4 representations are started and not yet taken.
  auto f = serving({"f.mp4", "slow.mp4"});
  // While this head is pending, the fast ones behind it finish but can't be taken yet, because
  // results are taken in order. They still occupy places, so finishing early must not let more
  // start.
  f.delays[kBase + "slow.mp4"] = 80ms;
  std::string reps = vrep("r0", R"(bandwidth="1" codecs="c")", "slow.mp4");
  for (int i = 1; i < 8; ++i) reps += vrep(fmt::format("r{}", i), R"(bandwidth="1" codecs="c")", "f.mp4");
  auto m = manifest_of({set(1, R"(contentType="video" mimeType="video/mp4")", reps)});
  auto r = run_build(m, kBase, f);
  ASSERT_TRUE(r) << r.error().full();
  EXPECT_EQ(f.started, 8u);
  EXPECT_LE(f.max_in_flight, 4u);
  ASSERT_EQ(r->video_adaptations[0].representations.size(), 8u);
  // The bandwidths are all equal, so sorting the ladder must leave them in manifest order, with
  // the slow one first.
  EXPECT_EQ(r->video_adaptations[0].representations[0].media_url, "slow.mp4");
}

TEST(BuildTracks, CancelledByTheCallerDropsEveryDownload) {
  auto f = serving({"slow.mp4"});
  f.delay = 5s;
  auto m = manifest_of({
      set(1, R"(contentType="video" mimeType="video/mp4")",
          vrep("1", R"(bandwidth="1" codecs="avc1")", "slow.mp4") + vrep("2", R"(bandwidth="2" codecs="avc1")", "slow.mp4")),
      set(2, R"(contentType="audio" mimeType="audio/mp4")",
          vrep("3", R"(bandwidth="1" codecs="mp4a" audioSamplingRate="48000")", "slow.mp4")),
  });
  boost::asio::io_context io;
  bool cancelled = false;
  auto t0 = std::chrono::steady_clock::now();
  boost::asio::co_spawn(
      io,
      [&]() -> boost::asio::awaitable<void> {
        using namespace boost::asio::experimental::awaitable_operators;
        // The || operator finishes with whichever side is done first and cancels the other. Index
        // 1 is the timer, so it means the build was still running at 50 ms and was cancelled from
        // outside.
        boost::asio::steady_timer give_up(io, 50ms);
        auto r = co_await (build_tracks(m, kBase, f) || give_up.async_wait(boost::asio::use_awaitable));
        cancelled = r.index() == 1;
      },
      boost::asio::detached);
  // run returns only when no work is left on the context. A download that ignored the cancellation
  // would keep its 5 s timer alive here, which is what the 1 s bound below would catch.
  io.run();
  EXPECT_TRUE(cancelled);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);
  EXPECT_EQ(f.started, 3u);
  EXPECT_EQ(f.cancelled, 3u);
  EXPECT_EQ(f.in_flight, 0u);
}

// Fetches that complete on whichever thread of a pool their timer fires on.
class PoolFetcher : public IndexFetcher {
 public:
  explicit PoolFetcher(std::vector<uint8_t> body) : body_(std::move(body)) {}
  // The URL and range are ignored, and each call gets its own copy of the same body.
  boost::asio::awaitable<Result<SharedBytes, std::string>> fetch_range(std::string, uint64_t, uint64_t) override {
    // Successive calls wait 0, 150, 300 and so on up to 900 microseconds, then start again at 0,
    // so completions arrive close together and out of order. The counter is atomic because calls
    // can come from several pool threads at once.
    const auto wait = std::chrono::microseconds(n_.fetch_add(1) % 7 * 150);
    // The timer uses the executor of the calling coroutine, so the resumption lands wherever the
    // build put its work. If that is the bare pool, two fetches can resume at the same moment on
    // different threads.
    boost::asio::steady_timer t(co_await boost::asio::this_coro::executor, wait);
    co_await t.async_wait(boost::asio::use_awaitable);
    co_return std::make_shared<const std::vector<uint8_t>>(body_);
  }

 private:
  std::vector<uint8_t> body_;
  std::atomic<unsigned> n_{0};
};

// The player starts the build from a task on the runtime's thread pool, not
// from a single-threaded context: the build must not take its caller's
// executor for one that runs a handler at a time.
TEST(BuildTracks, FinishesWhenStartedOnAThreadPool) {
  std::string video, audio;
  for (int i = 0; i < 6; ++i)
    video += vrep(fmt::format("v{}", i), fmt::format(R"(bandwidth="{}" codecs="avc1")", 1000 + i), "v.mp4");
  for (int i = 0; i < 3; ++i)
    audio += vrep(fmt::format("a{}", i), R"(bandwidth="1" codecs="mp4a" audioSamplingRate="48000")", "a.mp4");
  auto m = manifest_of({set(1, R"(contentType="video" mimeType="video/mp4")", video),
                        set(2, R"(contentType="video" mimeType="video/mp4")", video),
                        set(3, R"(contentType="audio" mimeType="audio/mp4")", audio),
                        set(4, R"(contentType="audio" mimeType="audio/mp4" lang="de")", audio)});
  boost::asio::thread_pool pool(4);
  PoolFetcher f(two_refs());
  // Trouble between threads depends on timing, so one pass would prove little. Many short rounds
  // on four threads give the completions many chances to collide.
  for (int round = 0; round < 150; ++round) {
    std::promise<size_t> reps;
    boost::asio::co_spawn(
        pool, [&]() -> boost::asio::awaitable<size_t> {
          auto r = co_await build_tracks(m, kBase, f);
          // A failed build yields 0, so it shows up as a wrong count. A good one yields 4: the two
          // video sets aren't linked and stay separate, and there are two audio sets.
          co_return r ? r->video_adaptations.size() + r->audio_adaptations.size() : 0;
        },
        [&](std::exception_ptr e, size_t n) {
          // An exception travels through the promise and is thrown again by done.get() on the
          // test's thread, rather than being lost on a pool thread.
          if (e) reps.set_exception(e);
          else reps.set_value(n);
        });
    auto done = reps.get_future();
    // The wait is bounded so that a build that never completes fails with its round number instead
    // of hanging the test run.
    ASSERT_EQ(done.wait_for(10s), std::future_status::ready) << "round " << round << " never finished";
    EXPECT_EQ(done.get(), 4u) << "round " << round;
  }
  // The fetcher is declared after the pool and so is destroyed before it. Joining here makes sure
  // no pool thread is still using it by then.
  pool.join();
}

TEST(Tracks, CopiesShareSegmentsButStayIndependent) {
  auto f = serving({"v.mp4"});
  auto m = manifest_of({set(1, R"(contentType="video" mimeType="video/mp4")",
                            vrep("1", R"(bandwidth="1" codecs="avc1")", "v.mp4"))});
  auto r = run_build(m, kBase, f);
  ASSERT_TRUE(r);
  Tracks copy = *r;
  auto& rep = copy.video_adaptations[0].representations[0];
  // Equal addresses show that copying Tracks doesn't duplicate the segment lists. Replacing the
  // list in the copy must then detach only the copy and leave the original with its 2 segments.
  EXPECT_EQ(&rep.segments[0], &r->video_adaptations[0].representations[0].segments[0]);
  rep.segments = {};
  EXPECT_TRUE(rep.segments.empty());
  EXPECT_EQ(r->video_adaptations[0].representations[0].segments.size(), 2u);
}

// Every representation of a wide set reads its own text: channel counts
// from its own configuration, ids that prefix one another kept apart, a
// repeated id taking its first text, the set's count for one without any.
TEST(BuildTracks, WideSetKeepsEachRepresentationsOwnText) {
  auto channels = [](uint32_t n) {
    return fmt::format(
        R"(<AudioChannelConfiguration schemeIdUri="urn:mpeg:dash:23003:3:audio_channel_configuration:2011" value="{}"/>)",
        n);
  };
  std::string reps;
  // The set is filled exactly to its limit of 4096: ids "1" to "4094" with channel counts cycling
  // from 1 to 7, then one without a count, then a second "1" whose own text says 8.
  const size_t n = kMaxRepresentationsPerSet;
  for (size_t i = 0; i < n - 2; ++i)
    reps += vrep(std::to_string(i + 1), R"(bandwidth="1" codecs="mp4a.40.2" audioSamplingRate="48000")", "a.mp4",
                 channels(static_cast<uint32_t>(i % 7 + 1)) + seg_base());
  reps += vrep("none", R"(bandwidth="1" codecs="mp4a.40.2" audioSamplingRate="48000")", "a.mp4");
  reps += vrep("1", R"(bandwidth="1" codecs="mp4a.40.2" audioSamplingRate="48000")", "a.mp4",
               channels(8) + seg_base());
  auto m = manifest_of({set(1, R"(contentType="audio" mimeType="audio/mp4")", reps),
                        set(2, R"(contentType="video" mimeType="video/mp4")",
                            vrep("v", R"(bandwidth="1" codecs="avc1")", "v.mp4"))});
  auto f = serving({"a.mp4", "v.mp4"});
  auto r = run_build(m, kBase, f);
  ASSERT_TRUE(r) << r.error().full();
  const auto& got = r->audio_adaptations.at(0).representations;
  ASSERT_EQ(got.size(), n);
  size_t wrong = 0;
  // Mismatches are tallied instead of checked one by one, so a broken lookup gives one failure and
  // not thousands.
  for (size_t i = 0; i < n - 2; ++i) wrong += got[i].channels != std::optional<uint32_t>(i % 7 + 1);
  EXPECT_EQ(wrong, 0u);
  // Index 9 has id "10" and the count 9 % 7 + 1 = 3. A lookup matching only the start of the id
  // would find "1" and give 1.
  EXPECT_EQ(got[9].channels, 3u);  // "10", not "1"'s text
  EXPECT_EQ(got[n - 2].channels, 1u);  // the set's first count
  EXPECT_EQ(got[n - 1].channels, 1u);  // the first text of id "1"
}

TEST(BuildTracks, SetAboveTheRepresentationLimitIsRefusedBeforeAnyDownload) {
  for (const char* kind : {"video", "audio", "text"}) {
    SCOPED_TRACE(kind);
    std::string reps;
    // The <= makes one more than the limit, 4097. The limit applies to each kind alike, which is
    // why the loop runs the same set as video, audio and text.
    for (size_t i = 0; i <= kMaxRepresentationsPerSet; ++i)
      reps += vrep(std::to_string(i), R"(bandwidth="1" codecs="c" audioSamplingRate="48000")", "f.mp4");
    const std::string mime = std::string(kind) + (std::string_view(kind) == "text" ? "/vtt" : "/mp4");
    auto m = manifest_of({set(7, fmt::format(R"(contentType="{}" mimeType="{}")", kind, mime), reps)});
    auto f = serving({"f.mp4"});
    auto r = run_build(m, kBase, f);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().full(), "AdaptationSet 7 has 4097 representations; at most 4096 are supported");
    EXPECT_EQ(f.started, 0u);
  }
}

// Counts around the presentation's limit, spread over sets each within its
// own: only video, audio and text sets count.
TEST(BuildTracks, PresentationLimitCountsEveryBuiltSet) {
  // The expected messages below contain this number as text. If the constant changes, the build
  // stops here and points at what needs updating.
  static_assert(kMaxRepresentationsPerPresentation == 8192);
  struct Case {
    std::vector<std::pair<const char*, size_t>> sets;  // content type, representations
    size_t refused_count;                               // 0: within the limit
  };
  // The limit is inclusive: in the second case video and audio make exactly 8192, while the image
  // set and the one with no type add nothing. The message gives the full total, such as 8 x 4000 =
  // 32000, and not the count at which the limit was passed.
  const Case cases[] = {
      {{{"video", 4096}, {"audio", 4095}}, 0},
      {{{"video", 4096}, {"audio", 4096}, {"image", 4096}, {"", 50}}, 0},
      {{{"video", 4096}, {"audio", 4096}, {"text", 1}}, 8193},
      {{{"video", 1}, {"audio", 4096}, {"audio", 4096}}, 8193},
      {std::vector<std::pair<const char*, size_t>>(8, {"video", 4000}), 32000},
      {std::vector<std::pair<const char*, size_t>>(16, {"audio", 4000}), 64000},
  };
  for (const auto& c : cases) {
    manifest::Period period;
    size_t total = 0;
    for (const auto& [kind, n] : c.sets) {
      // The period is filled with empty representations directly, since only their number matters
      // here and no manifest text has to be parsed.
      manifest::AdaptationSet set;
      set.content_type = kind;
      set.representations.resize(n);
      period.adaptation_sets.push_back(std::move(set));
      total += n;
    }
    SCOPED_TRACE(total);
    auto refused = oversized_presentation(period);
    if (c.refused_count == 0) {
      EXPECT_FALSE(refused) << *refused;
    } else {
      ASSERT_TRUE(refused);
      EXPECT_EQ(*refused, fmt::format("the presentation has {} representations; at most 8192 are supported",
                                      c.refused_count));
    }
  }
}

// The representation cap does not bound what their indexes hold: the build
// keeps at most kMaxSegmentsPerPresentation segments over every kind, and
// refuses the presentation once its indexes hold more.
TEST(BuildTracks, SegmentsPastThePresentationsBudgetAreRefused) {
  static_assert(kMaxSegmentsPerPresentation == 1 << 20);
  // 65535 is the most references one sidx can declare, as its count field has 16 bits. Sixteen
  // such indexes hold 1048560, just 16 short of the budget, and a seventeenth passes it.
  const std::vector<player::testing::SidxRef> full(65535, {1000, 2000});
  struct Case {
    const char* name;
    size_t video, text;
    bool nested_first;
    bool refused;
  };
  // The third case passes the budget only when video and text are added together. The fourth meets
  // it exactly, 1048560 + 16 = 1048576, which must still be accepted.
  const Case cases[] = {
      {"16 full video indexes", 16, 0, false, false},
      {"17 full video indexes", 17, 0, false, true},
      {"15 video and 2 text indexes", 15, 2, false, true},
      {"16 full video indexes, a text index to the last reference", 16, 1, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string v, t;
    for (size_t i = 0; i < c.video; ++i) v += vrep("v" + std::to_string(i), R"(bandwidth="1" codecs="avc1")", "v.mp4");
    for (size_t i = 0; i < c.text; ++i) t += vrep("t" + std::to_string(i), R"(bandwidth="1")", "t.mp4");
    std::vector<std::string> sets = {set(1, R"(contentType="video" mimeType="video/mp4")", v)};
    if (c.text) sets.push_back(set(2, R"(contentType="text" mimeType="application/mp4")", t));
    auto m = manifest_of(sets);
    CannedFetcher f;
    // The representations declare the default 64-byte index range, far too small for this many
    // references. The refusal must therefore come from counting what the downloaded indexes really
    // contain, not from the declared range.
    f.bodies[kBase + "v.mp4"] = sidx_box(0, 1000, 0, 0, full);
    // 16 references of which the first points at a nested index: it counts
    // as well, so they fill the budget to the last one with 15 segments.
    auto text_refs = full;
    if (c.nested_first) {
      text_refs.resize(16);
      text_refs[0].nested = true;
    }
    f.bodies[kBase + "t.mp4"] = sidx_box(0, 1000, 0, 0, text_refs);
    auto r = run_build(m, kBase, f);
    if (c.refused) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().full(), "the presentation has more segment references than the 1048576 supported");
      continue;
    }
    ASSERT_TRUE(r) << r.error().full();
    size_t kept = 0;
    for (const auto& a : r->video_adaptations)
      for (const auto& rep : a.representations) kept += rep.segments.size();
    for (const auto& a : r->text_adaptations)
      for (const auto& rep : a.representations) kept += rep.segments.size();
    // The nested reference used up budget but isn't a segment, so the last case keeps 1048575
    // segments, one less than it was charged for.
    EXPECT_EQ(kept, 16 * 65535 + (c.text ? 15 : 0));
  }
}

// What indexes cost before they are read: every reference counts toward the
// presentation's budget, nested ones too, and each index is given the
// references its byte range can hold before it is downloaded, so a refused
// presentation stops downloading. An index range is at most kMaxIndexBytes.
TEST(BuildTracks, IndexesAreCountedBeforeTheyAreDownloaded) {
  static_assert(kMaxIndexBytes == 1 << 20);
  const std::vector<player::testing::SidxRef> full(65535, {1000, 2000});
  std::vector<player::testing::SidxRef> nested = full;
  for (auto& r : nested) r.nested = true;
  const auto full_box = sidx_box(0, 1000, 0, 0, full);
  // Gives the range that covers the box exactly from byte 100. The end is inclusive, hence the -
  // 1: a box of 56 bytes gives "100-155".
  const auto exact = [](const std::vector<uint8_t>& box) { return fmt::format("100-{}", 100 + box.size() - 1); };
  const std::string budget = "the presentation has more segment references than the 1048576 supported";
  struct Case {
    const char* name;
    size_t video;
    std::vector<uint8_t> index;  // served for every video representation
    std::string range;           // their indexRange
    std::string error;           // empty: built
    // An upper bound, since the build may stop before it has started them all. It is 0 for ranges
    // that must be refused by their numbers alone.
    size_t most_downloads;
  };
  // A range of 1048576 bytes has room for (1048576 - 32) / 12 = 87378 references, so 12 fit the
  // budget and the 13th doesn't. The indexes turn out empty, yet the build is refused, so what was
  // set aside for a range isn't given back after reading. The range 0-18446744073709551615 is 2^64
  // bytes long, a length that would wrap to 0 in 64 bits.
  const Case cases[] = {
      {"64 indexes of 65,535 nested references", 64, sidx_box(0, 1000, 0, 0, nested),
       exact(sidx_box(0, 1000, 0, 0, nested)), budget, 16},
      {"64 index ranges of a megabyte holding no reference", 64, sidx_box(0, 1000, 0, 0, {}), "100-1048675", budget,
       12},
      {"16 full indexes", 16, full_box, exact(full_box), "", 16},
      {"an index range past the cap", 4, full_box, "100-1048676",
       "video sidx download: index range 100-1048676 is longer than the 1048576 bytes an index may take", 0},
      {"a whole file as the index range", 4, full_box, "0-18446744073709551615",
       "video sidx download: index range 0-18446744073709551615 is longer than the 1048576 bytes an index may take",
       0},
      {"an index range that runs backwards", 4, full_box, "200-100",
       "video sidx download: index range 200-100 runs backwards", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string v;
    for (size_t i = 0; i < c.video; ++i)
      v += vrep("v" + std::to_string(i), R"(bandwidth="1" codecs="avc1")", "v.mp4", seg_base(c.range));
    auto m = manifest_of({set(1, R"(contentType="video" mimeType="video/mp4")", v)});
    CannedFetcher f;
    f.bodies[kBase + "v.mp4"] = c.index;
    auto r = run_build(m, kBase, f);
    if (c.error.empty()) {
      EXPECT_TRUE(r) << r.error().full();
    } else {
      // Not an ASSERT, so the download and byte counts below are still checked when the build
      // wrongly succeeds.
      EXPECT_FALSE(r);
      if (!r) {
        EXPECT_EQ(r.error().full(), c.error);
      }
    }
    EXPECT_LE(f.started, c.most_downloads);
    EXPECT_LE(f.served_bytes, c.most_downloads * c.index.size());
  }

  // A subtitle index past the cap is not downloaded and only empties its list.
  LogCapture logs;
  auto m = manifest_of({set(1, R"(contentType="video" mimeType="video/mp4")",
                            vrep("v", R"(bandwidth="1" codecs="avc1")", "v.mp4")),
                        set(2, R"(contentType="text" mimeType="application/mp4")",
                            vrep("t", R"(bandwidth="1")", "t.mp4", seg_base("100-2000000")))});
  auto f = serving({"v.mp4", "t.mp4"});
  auto r = run_build(m, kBase, f);
  ASSERT_TRUE(r) << r.error().full();
  EXPECT_TRUE(r->text_adaptations.at(0).representations.at(0).segments.empty());
  // Only the video index was fetched. The ids are numbered across both sets, v as 0 and t as 1,
  // which is why the warning names repr 1.
  EXPECT_EQ(f.started, 1u);
  EXPECT_TRUE(logs.has(log::Level::Warn, "player::tracks",
                       "[text] sidx download failed for repr 1: index range 100-2000000 is longer than the 1048576 "
                       "bytes an index may take"));
}

// The build refuses such a presentation before its first download; one at
// the limit builds whole.
TEST(BuildTracks, PresentationAboveTheLimitIsRefusedBeforeAnyDownload) {
  // Besides the video and audio asked for, there is always one text representation. It counts
  // toward the limit, but without a SegmentBase it needs no download.
  auto sets_of = [](size_t video, size_t audio) {
    std::string v, a;
    for (size_t i = 0; i < video; ++i)
      v += vrep("v" + std::to_string(i), R"(bandwidth="1" codecs="hvc1.1.6.L93.90" width="320" height="180")",
                "v.mp4");
    for (size_t i = 0; i < audio; ++i)
      a += vrep("a" + std::to_string(i), R"(bandwidth="1" codecs="mp4a.40.2" audioSamplingRate="48000")", "a.mp4");
    return manifest_of({set(1, R"(contentType="video" mimeType="video/mp4")", v),
                        set(2, R"(contentType="audio" mimeType="audio/mp4")", a),
                        set(3, R"(contentType="text" mimeType="text/vtt")", vrep("t", R"(bandwidth="1")", "t.vtt", ""))});
  };
  {
    // 4096 + 4096 + 1 is 8193, one too many, although each set is within its own limit.
    auto m = sets_of(4096, 4096);
    auto f = serving({"v.mp4", "a.mp4"});
    auto r = run_build(m, kBase, f);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().full(), "the presentation has 8193 representations; at most 8192 are supported");
    EXPECT_EQ(f.started, 0u);
  }
  {
    auto m = sets_of(4096, 4095);
    auto f = serving({"v.mp4", "a.mp4"});
    auto r = run_build(m, kBase, f);
    ASSERT_TRUE(r) << r.error().full();
    EXPECT_EQ(r->video_adaptations.at(0).representations.size(), 4096u);
    EXPECT_EQ(r->audio_adaptations.at(0).representations.size(), 4095u);
    // The presentation holds 4096 + 4095 + 1 = 8192 representations, exactly the limit, and the
    // text one starts no download.
    EXPECT_EQ(f.started, 8191u);
  }
}

// The pair is HDR first, Dolby Vision second, and the two are independent: a dvhe codec sets only
// the second. An empty SetText leaves the codec string as the only evidence. "hvc1.2" is enough
// without further fields, while "dvh" is too short to match.
TEST(HdrFlags, CodecAndDescriptorRules) {
  const std::string set_text = R"(<AdaptationSet id="1"><Representation id="a">
<SupplementalProperty schemeIdUri="urn:mpeg:mpegB:cicp:ColourPrimaries" value="9"/></Representation>
<Representation id="b"></Representation>)";
  EXPECT_EQ(video_hdr_flags("hvc1.2.4.L150", SetText()), std::pair(true, false));
  EXPECT_EQ(video_hdr_flags("hvc1.1.6", SetText()), std::pair(false, false));
  EXPECT_EQ(video_hdr_flags("hvc1.2", SetText()), std::pair(true, false));
  EXPECT_EQ(video_hdr_flags("vp09.2", SetText()), std::pair(true, false));
  EXPECT_EQ(video_hdr_flags("dvhe.05.09", SetText()), std::pair(false, true));
  EXPECT_EQ(video_hdr_flags("dvh", SetText()), std::pair(false, false));
  // A descriptor anywhere in the set counts for every representation.
  EXPECT_EQ(video_hdr_flags("hvc1.1.6", SetText(set_text)), std::pair(true, false));
  EXPECT_EQ(video_hdr_flags("avc1", SetText(R"(<AdaptationSet id="1">)")), std::pair(false, false));
  // The scheme is recognised by a part of its name and is enough to set the Dolby Vision flag,
  // even when the codec says nothing about it.
  const std::string dv = R"(<SupplementalProperty schemeIdUri="tag:dolby_vision" value=""/>)";
  EXPECT_EQ(video_hdr_flags("hvc1.1.6", SetText(dv)), std::pair(false, true));
  // The value 1 after the 18 must not undo the match. The bare scheme name here works as well as
  // the full URN used in the manifest test above.
  const std::string tc = R"(<SupplementalProperty schemeIdUri="TransferCharacteristics" value="18"/>
<SupplementalProperty schemeIdUri="TransferCharacteristics" value="1"/>)";
  EXPECT_EQ(video_hdr_flags("avc1", SetText(tc)), std::pair(true, false));
}

// Width and height are taken independently, here from different representations. The third has the
// highest bandwidth but none of the fields, and it must not blank out what the others give.
TEST(SetFields, FrameRateAndSizeFallbacks) {
  auto parsed = manifest_of({set(1, R"(contentType="video")",
                                 vrep("1", R"(bandwidth="5" frameRate="25" width="100")", "a") +
                                     vrep("2", R"(bandwidth="5" frameRate="50" height="80")", "b") +
                                     vrep("3", R"(bandwidth="9")", "c"))});
  auto a = video_set_fields(parsed.mpd.periods[0].adaptation_sets[0]);
  EXPECT_EQ(a.frame_rate, "50");
  EXPECT_EQ(a.max_width, 100u);
  EXPECT_EQ(a.max_height, 80u);
  auto none = manifest_of({set(1, R"(contentType="video")", vrep("1", R"(bandwidth="5")", "a"))});
  auto b = video_set_fields(none.mpd.periods[0].adaptation_sets[0]);
  // With nothing to go by, the frame rate is an empty string and the sizes are 0.
  EXPECT_EQ(b.frame_rate, "");
  EXPECT_EQ(b.max_width, 0u);
}

TEST(FontUrls, RelativeOnesGetTheBase) {
  const std::string text = R"(<SupplementalProperty schemeIdUri="urn:dvb:dash:fontdownload:2014" url="HTTPS://x/f.ttf"/>
<SupplementalProperty schemeIdUri="urn:dvb:dash:fontdownload:2014" url="http://x/g.ttf"/>)";
  auto fonts = resolve_font_downloads(text, kBase);
  ASSERT_EQ(fonts.size(), 2u);
  EXPECT_EQ(fonts[0].url, kBase + "HTTPS://x/f.ttf");
  EXPECT_EQ(fonts[1].url, "http://x/g.ttf");
  EXPECT_TRUE(resolve_font_downloads(std::nullopt, kBase).empty());
}

}  // namespace
}  // namespace player::tracks

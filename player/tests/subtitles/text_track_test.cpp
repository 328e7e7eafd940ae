/*
 * Checks the text-track model with tables and small hand-built values. Codec and MIME strings go
 * in through rep() and come out as format flags, a short name and a label; role lists decide
 * whether a track is forced; error text is sorted into kinds. The last test follows a parsed
 * sidecar into an adaptation and its representation.
 */
#include <gtest/gtest.h>

#include <string>

#include "parsers/vtt/cue.h"
#include "player/text/text.h"

namespace player::text {
namespace {

TextRepresenation rep(std::string codecs, std::string mime, uint64_t bandwidth = 0) {
  TextRepresenation r;
  r.codecs = std::move(codecs);
  r.mime_type = std::move(mime);
  r.bandwidth = bandwidth;
  return r;
}

TEST(TextModel, FormatTestsAndShortCodec) {
  struct Case {
    std::string codecs, mime;
    bool ass, webvtt;
    std::string short_codec;
  };
  // "SSA" and "Text/X-Ass" match whatever their case, but "WVTT" does not count as WebVTT and is
  // shown as it stands. The charset parameter defeats the match on "text/vtt", because the MIME
  // type is compared whole.
  const Case cases[] = {
      {"SSA", "", true, false, "ASS"},
      {"ass", "", true, false, "ASS"},
      {"", "Text/X-Ass", true, false, "ASS"},
      {"", "application/x-ssa", true, false, "ASS"},
      {"wvtt", "", false, true, "WebVTT"},
      {"WVTT", "", false, false, "WVTT"},
      {"", "text/vtt", false, true, "WebVTT"},
      {"", "text/vtt; charset=utf-8", false, false, "text/vtt; charset=utf-8"},
      {"", "application/x-mpegurl", false, true, "application/x-mpegurl"},
      {"stpp.ttml.im1t", "application/mp4", false, false, "TTML"},
      {"", "application/ttml+xml", false, false, "TTML"},
      {"", "", false, false, ""},
  };
  for (const auto& c : cases) {
    auto r = rep(c.codecs, c.mime);
    EXPECT_EQ(r.is_ass(), c.ass) << c.codecs << "|" << c.mime;
    EXPECT_EQ(r.is_webvtt(), c.webvtt) << c.codecs << "|" << c.mime;
    EXPECT_EQ(r.codec_short(), c.short_codec) << c.codecs << "|" << c.mime;
  }
}

TEST(TextModel, Labels) {
  struct Case {
    uint64_t bandwidth;
    std::string want;
  };
  // Bits are rounded to the nearest kbps, halves up: 1500 gives 2 and 2499 still gives 2. At 499
  // the result is 0 and the rate is left out.
  const Case cases[] = {{499, "WebVTT"}, {500, "WebVTT \u00B7 1 kbps"}, {1500, "WebVTT \u00B7 2 kbps"},
                        {2499, "WebVTT \u00B7 2 kbps"}, {0, "WebVTT"}};
  for (const auto& c : cases) EXPECT_EQ(rep("wvtt", "", c.bandwidth).label(), c.want) << c.bandwidth;
  EXPECT_EQ(rep("", "", 5000).label(), " \u00B7 5 kbps");
  auto side = rep("ass", "text/x-ssa", 999999);
  // The cue count replaces the bitrate, which would otherwise read 1000 kbps.
  side.sideloaded_cues = std::make_shared<const std::vector<parsers::vtt::VttCue>>(812);
  EXPECT_EQ(side.label(), "ASS \u00B7 812 cues");
}

TEST(TextModel, Forced) {
  auto forced = [](std::vector<std::string> roles) {
    TextAdaptation a;
    a.roles = std::move(roles);
    return a.is_forced();
  };
  EXPECT_TRUE(forced({"subtitle", "forced-subtitle"}));
  EXPECT_TRUE(forced({"forced_subtitle"}));
  // Roles are compared exactly, so neither capitals nor a space will do.
  EXPECT_FALSE(forced({"Forced-Subtitle"}));
  EXPECT_FALSE(forced({"forced subtitle"}));
  EXPECT_FALSE(forced({}));
}

TEST(TextModel, RequestErrorKind) {
  struct Case {
    std::string text;
    LoadErrorKind want;
  };
  // A status is a lower-case "http " directly followed by three digits: "xhttp 5031" yields 503,
  // and "4x4" is passed over for the later 500. Without a status the word "interceptor" decides,
  // and network is the fallback.
  const Case cases[] = {
      {"font download: http 404", LoadErrorKind::http(404)},
      {"http 40", LoadErrorKind::network()},
      {"HTTP 404", LoadErrorKind::network()},
      {"interceptor timeout (250ms)", LoadErrorKind::interceptor()},
      {"http x then interceptor: no", LoadErrorKind::interceptor()},
      {"xhttp 5031", LoadErrorKind::http(503)},
      {"http 4x4 http 500", LoadErrorKind::http(500)},
      {"connection refused", LoadErrorKind::network()},
  };
  for (const auto& c : cases) EXPECT_EQ(request_error_kind(c.text), c.want) << c.text;
  auto e = SubtitleLoadError::fetch("subtitle file", std::string("http 503"));
  EXPECT_EQ(e->detail, "subtitle file: http 503");
  EXPECT_EQ(e->kind, LoadErrorKind::http(503));
  EXPECT_EQ(SubtitleLoadError::other("no cues")->kind, LoadErrorKind::other());
  // Context goes in front of the message, so the status has to be found anywhere in the chain.
  auto chained = SubtitleLoadError::fetch("font", Error("http 404").context("GET f.ttf"));
  EXPECT_EQ(chained->detail, "font: GET f.ttf: http 404");
  EXPECT_EQ(chained->kind, LoadErrorKind::http(404));
}

TEST(TextModel, SettingsSummary) {
  auto cue = [](std::string s) {
    parsers::vtt::VttCue c;
    c.settings = std::move(s);
    return c;
  };
  EXPECT_EQ(settings_summary({}), "no cue settings (default placement)");
  EXPECT_EQ(settings_summary({cue(""), cue("")}), "no cue settings (default placement)");
  // The total is 2 + 2 + 1 + 3 = 8, but just the three most frequent values are named. The tie
  // between "a" and "b" goes by text, not by first appearance.
  EXPECT_EQ(settings_summary({cue("b"), cue("a"), cue(""), cue("b"), cue("a"), cue("c\"q"), cue("d"), cue("d"),
                              cue("d")}),
            "8 with settings, most common \"d\"\u00D73, \"a\"\u00D72, \"b\"\u00D72");
  EXPECT_EQ(settings_summary({cue("x\ty")}), "1 with settings, most common \"x\\ty\"\u00D71");
}

TEST(TextModel, ExternalTrack) {
  parsers::sidecar::ParsedSidecar p;
  p.cues.resize(3);
  p.format = parsers::sidecar::SubtitleFormat::SubRip;
  ExternalSubtitleOptions o;
  o.forced = true;
  o.language = "de";
  auto [a, r] = external_track(7, std::move(p), o);
  EXPECT_EQ(r.id, 7u);
  // SubRip cues are presented as WebVTT, so the codec says wvtt while the MIME type still names
  // the source format.
  EXPECT_EQ(r.codecs, "wvtt");
  EXPECT_EQ(r.mime_type, "application/x-subrip");
  ASSERT_TRUE(r.sideloaded_cues);
  EXPECT_EQ(r.sideloaded_cues->size(), 3u);
  EXPECT_EQ(a.id, 7u);
  EXPECT_EQ(a.language, "de");
  EXPECT_EQ(a.roles, (std::vector<std::string>{"subtitle", "forced-subtitle"}));
  EXPECT_TRUE(a.is_forced());
  ASSERT_EQ(a.representations.size(), 1u);
  // A copy shares the cue list.
  EXPECT_EQ(a.representations[0].sideloaded_cues, r.sideloaded_cues);
  EXPECT_EQ(r.label(), "WebVTT \u00B7 3 cues");

  parsers::sidecar::ParsedSidecar ass;
  ass.format = parsers::sidecar::SubtitleFormat::Ass;
  auto [a2, r2] = external_track(1, std::move(ass), {});
  // Ass keeps a codec of its own instead of being mapped to wvtt.
  EXPECT_EQ(r2.codecs, "ass");
  EXPECT_EQ(r2.mime_type, "text/x-ssa");
  EXPECT_EQ(a2.roles, (std::vector<std::string>{"subtitle"}));
  EXPECT_EQ(a2.language, "");
}

}  // namespace
}  // namespace player::text

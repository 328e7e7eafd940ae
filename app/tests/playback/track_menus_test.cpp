// The three track menus and the forced subtitle that follows the audio.
#include <gtest/gtest.h>

#include <memory>

#include "parsers/vtt/cue.h"
#include "playback/track_menus.h"

namespace {

namespace pt = player::tracks;

// All but the id is fixed, so every representation made here has the same label(), and a test can
// build the expected text from any one of them.
pt::AudioRepresentation audio_rep(uint32_t id) {
  pt::AudioRepresentation r;
  r.id = id;
  r.codecs = "mp4a.40.2";
  r.bandwidth = 128'000;
  r.channels = 2;
  return r;
}

// The width follows from 16:9 in whole numbers, 720 giving 1280. Height and rate are separate
// arguments so that rows can tie on one and differ on the other.
pt::VideoRepresenation video_rep(uint32_t id, uint32_t height, uint64_t bw) {
  pt::VideoRepresenation r;
  r.id = id;
  r.height = height;
  r.width = height * 16 / 9;
  r.bandwidth = bw;
  return r;
}

// Codec and rate are the same for every representation, which leaves the language, the id and the
// role to tell rows apart.
pt::TextAdaptation text_set(std::string lang, std::vector<uint32_t> ids, bool forced = false) {
  pt::TextAdaptation a;
  a.language = std::move(lang);
  if (forced) a.roles.push_back("forced-subtitle");
  for (uint32_t id : ids) {
    pt::TextRepresenation r;
    r.id = id;
    r.codecs = "wvtt";
    r.bandwidth = 2000;
    a.representations.push_back(r);
  }
  return a;
}

struct Recorder : tracks::SubtitleControl {
  // Clearing and setting go into one list, so the tests can see that the old track is cleared
  // before the forced one is set.
  std::vector<std::string> calls;
  void clear_subtitle_track() override { calls.push_back("clear"); }
  void set_subtitle_track(const pt::TextRepresenation& r) override { calls.push_back("set " + std::to_string(r.id)); }
};

// The separator between the parts of a row. Rows are compared as whole strings, so its spaces
// count too.
const std::string kDot = "   \u00b7   ";

TEST(TrackMenus, AudioRowsKeepManifestOrderAndNameMissingLanguage) {
  pt::Tracks t;
  // The third set gets no language, and its row must read "UND". The other two are listed "en"
  // before "cs", so sorting by language would break the expected order.
  t.audio_adaptations.resize(3);
  t.audio_adaptations[0].lang = "en";
  t.audio_adaptations[0].representations = {audio_rep(1), audio_rep(2)};
  t.audio_adaptations[1].lang = "cs";
  t.audio_adaptations[1].representations = {audio_rep(3), audio_rep(4)};
  t.audio_adaptations[2].representations = {audio_rep(5)};
  auto rows = tracks::build_audio_opts(t);
  ASSERT_EQ(rows.size(), 5u);
  const std::string label = audio_rep(1).label();
  EXPECT_EQ(rows[0], (tracks::Opt{1, "EN" + kDot + label}));
  EXPECT_EQ(rows[1].first, 2);
  EXPECT_EQ(rows[2], (tracks::Opt{3, "CS" + kDot + label}));
  EXPECT_EQ(rows[3].first, 4);
  EXPECT_EQ(rows[4], (tracks::Opt{5, "UND" + kDot + label}));
}

TEST(TrackMenus, QualityRowsByHeightThenRateStable) {
  pt::Tracks t;
  t.video_adaptations.resize(2);
  // The heights are spread over two sets to show that the menu merges them before sorting. Ids 11
  // and 13 tie on height and rate, so only a stable sort keeps 11 first.
  t.video_adaptations[0].representations = {video_rep(10, 1080, 5'000'000), video_rep(11, 720, 3'000'000)};
  t.video_adaptations[1].representations = {video_rep(12, 1080, 8'000'000), video_rep(13, 720, 3'000'000),
                                            video_rep(14, 2160, 15'650'000)};
  auto en = tracks::build_video_opts(t, false);
  // The automatic row has id -1 and stays on top whatever the sort does. Rates are rounded to one
  // decimal: 15,650,000 b/s reads 15.7 Mb/s.
  const tracks::Opts want = {{-1, "Automatic (ABR)"},
                             {14, "2160p" + kDot + "15.7 Mb/s"},
                             {12, "1080p" + kDot + "8.0 Mb/s"},
                             {10, "1080p" + kDot + "5.0 Mb/s"},
                             {11, "720p" + kDot + "3.0 Mb/s"},
                             {13, "720p" + kDot + "3.0 Mb/s"}};
  EXPECT_EQ(en, want);
  EXPECT_EQ(tracks::build_video_opts(t, true).front(), (tracks::Opt{-1, "Automaticky (ABR)"}));
}

TEST(TrackMenus, SubtitleRowsHideForcedAndMapSideLoadedIds) {
  pt::Tracks t;
  t.text_adaptations = {text_set("en", {7}, true), text_set("en", {8}), text_set("", {9})};
  // Read as signed numbers these ids are -1 and -2, and -1 already means "Off" in the menu. They
  // are therefore moved up to 1000000 and 1000001.
  auto side = text_set("TEST", {0xFFFFFFFFu, 0xFFFFFFFEu});
  // The cue list is empty but the pointer is set: having the pointer, not having cues, is what
  // marks a representation as side-loaded.
  side.representations[0].sideloaded_cues = std::make_shared<const std::vector<player::parsers::vtt::VttCue>>();
  t.text_adaptations.push_back(side);
  auto rows = tracks::build_subtitle_opts(t, false, std::string("movie.srt"));
  // Off, the ordinary English row, the one without a language and the two from "TEST"; the forced
  // id 7 gets no row.
  ASSERT_EQ(rows.size(), 5u);
  EXPECT_EQ(rows[0], (tracks::Opt{-1, "Off"}));
  EXPECT_EQ(rows[1].first, 8);
  EXPECT_TRUE(rows[1].second.starts_with("EN" + kDot));
  EXPECT_TRUE(rows[2].second.starts_with("UND" + kDot));
  EXPECT_EQ(rows[3], (tracks::Opt{1000000, "TEST" + kDot + "movie.srt"}));
  // Only a representation with side-loaded cues takes the file's name.
  EXPECT_EQ(rows[4].first, 1000001);
  EXPECT_NE(rows[4].second, "TEST" + kDot + "movie.srt");
  EXPECT_EQ(tracks::build_subtitle_opts(t, true, std::nullopt).front(), (tracks::Opt{-1, "Vypnuto"}));
}

// Ids up to 0x7FFFFFFF pass through unchanged. Above that the id is read as a negative n and
// becomes 999999 - n, so -1 gives 1000000 and -2 gives 1000001.
TEST(TrackMenus, SubtitleMenuIdsMapNegativeIdsWithoutOverflow) {
  struct Row {
    uint32_t id;
    int32_t want;
  } rows[] = {{0, 0}, {42, 42}, {0x7FFFFFFFu, 0x7FFFFFFF}, {0xFFFFFFFFu, 1000000}, {0xFFFFFFFEu, 1000001},
              // 999999 + 2^31 does not fit: the row id saturates.
              {0x80000000u, 0x7FFFFFFF}};
  for (const auto& r : rows) EXPECT_EQ(tracks::subtitle_menu_id(r.id), r.want) << r.id;
}

TEST(TrackMenus, ForcedTrackFollowsTheAudioLanguage) {
  pt::Tracks t;
  // Each set before id 3 must be passed over for its own reason: the first is not forced, the
  // second is forced but empty. "eng" checks that a longer tag is not taken for "en".
  t.text_adaptations = {text_set("en", {1}), text_set("en", {}, true), text_set("en", {3}, true),
                        text_set("eng", {4}, true), text_set("cs", {5}, true)};
  struct Row {
    std::optional<std::string> lang;
    // The id of the track and its label, which is in upper case however the audio language was
    // spelled.
    std::optional<tracks::ForcedSub> want;
  } rows[] = {
      {std::nullopt, std::nullopt},
      {std::string(""), std::nullopt},
      // The set without representations is skipped; case is ignored.
      {std::string("EN"), tracks::ForcedSub{3, "EN"}},
      {std::string("en"), tracks::ForcedSub{3, "EN"}},
      {std::string("Cs"), tracks::ForcedSub{5, "CS"}},
      {std::string("de"), std::nullopt},
      {std::string("e"), std::nullopt},
  };
  for (const auto& r : rows) EXPECT_EQ(tracks::forced_sub_for_lang(t, r.lang), r.want) << r.lang.value_or("(none)");

  Recorder rec;
  // The return value is the label to show, empty when no forced track was switched on.
  EXPECT_EQ(tracks::engage_forced_subs(rec, &t, std::string("en")), "EN");
  EXPECT_EQ(rec.calls, (std::vector<std::string>{"clear", "set 3"}));
  rec.calls.clear();
  // `calls` is not cleared between this call and the next, so the last check covers both: no match
  // and no track list each leave a single "clear".
  EXPECT_EQ(tracks::engage_forced_subs(rec, &t, std::string("de")), "");
  EXPECT_EQ(tracks::engage_forced_subs(rec, nullptr, std::string("en")), "");
  // Subtitles go off in every case.
  EXPECT_EQ(rec.calls, (std::vector<std::string>{"clear", "clear"}));
}

}  // namespace

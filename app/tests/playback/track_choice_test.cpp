// The start-of-playback rules: which tracks a title starts with, where it
// starts, its title line. Each case lists the player calls in order.
#include <gtest/gtest.h>

#include <cmath>

#include <fmt/format.h>

#include "playback/open.h"
#include "playback/track_choice.h"

namespace {

namespace pt = player::tracks;
using namespace std::chrono_literals;
using playback::start::StartPrefs;

// Builds one video set from id and height pairs. The rate is derived as height times 1000, so 2160
// gets 2,160,000 and a taller representation also has the higher rate; a test that needs the two
// to disagree cannot use this helper.
pt::VideoAdaptation video_set(std::vector<std::pair<uint32_t, uint32_t>> id_height) {
  pt::VideoAdaptation a;
  for (auto [id, h] : id_height) {
    pt::VideoRepresenation r;
    r.id = id;
    r.height = h;
    r.bandwidth = uint64_t(h) * 1000;
    a.representations.push_back(r);
  }
  return a;
}

// Fills in nothing but the ids, so representations of one set are equal in all else. The table's
// "audio en 11" out of {10, 11} therefore pins that the later of two equals is taken.
pt::AudioAdaptation audio_set(std::string lang, std::vector<uint32_t> ids) {
  pt::AudioAdaptation a;
  a.lang = std::move(lang);
  for (uint32_t id : ids) {
    pt::AudioRepresentation r;
    r.id = id;
    a.representations.push_back(r);
  }
  return a;
}

// A set counts as forced through its role string alone, not through its language or its place in
// the list. An empty `ids` gives a set that names a language but has nothing to play.
pt::TextAdaptation text_set(std::string lang, std::vector<uint32_t> ids, bool forced = false) {
  pt::TextAdaptation a;
  a.language = std::move(lang);
  if (forced) a.roles.push_back("forced-subtitle");
  for (uint32_t id : ids) {
    pt::TextRepresenation r;
    r.id = id;
    a.representations.push_back(r);
  }
  return a;
}

// Writes each call as one short line.
struct Recorder final : playback::start::StartTrackSink {
  // One list for all kinds of call, so comparing it checks the order between video, strategy,
  // audio and subtitles as well as the values.
  std::vector<std::string> calls;
  // The set is ignored and the id alone is written, which is enough because ids are unique across
  // the sets of model().
  void set_video_track(const pt::VideoAdaptation&, const pt::VideoRepresenation& r) override {
    calls.push_back(fmt::format("video {}", r.id));
  }
  void set_abr_strategy(player::abr::AbrStrategy s) override { calls.push_back("abr " + s.to_string()); }
  // Writes the set's language beside the id, so a representation passed with the wrong set would
  // show up.
  void set_audio_track(const pt::AudioAdaptation& a, const pt::AudioRepresentation& r) override {
    calls.push_back(fmt::format("audio {} {}", a.lang, r.id));
  }
  void set_subtitle_track(const pt::TextRepresenation& r) override { calls.push_back(fmt::format("sub {}", r.id)); }
};

// The shared title of the table. Each set is there for a rule: 1080 sits in another video set than
// 2160, the forced English subtitles come before the ordinary ones, German has no representation,
// and French has a forced set only. Changing an id or the order here changes the expected calls of
// many rows.
pt::Tracks model() {
  pt::Tracks t;
  t.video_adaptations = {video_set({{1, 360}, {2, 720}, {3, 2160}}), video_set({{4, 1080}})};
  t.audio_adaptations = {audio_set("en", {10, 11}), audio_set("cs", {12})};
  t.text_adaptations = {text_set("en", {20}, true), text_set("en", {21}), text_set("cs", {22}, true),
                        text_set("de", {}), text_set("fr", {23}, true)};
  return t;
}

// One row: the preferences, the calls they must cause and the result that must come back. Fields a
// row leaves out of `prefs` keep the defaults of StartPrefs; rows without prefer_abr expect the
// automatic strategy, so they rely on that default being on.
struct ChoiceCase {
  const char* name;
  StartPrefs prefs;
  std::vector<std::string> calls;
  // -1 stands for automatic quality or for no chosen track. A forced subtitle also leaves
  // `subtitle` at -1 even though a "sub" call was made, because it follows the audio and is not
  // the user's choice.
  int32_t video, audio, subtitle;
  // The upper-case language of the forced track that was switched on, or empty. Track 23 is forced
  // too, but the row that picks it by preference expects no label and subtitle 23.
  std::string label;
  // The language as the manifest spells it, not as the preference does: a preferred "EN" gives
  // "en".
  std::optional<std::string> audio_lang;
};

TEST(StartTracks, ChoiceTable) {
  const std::string ewma = "abr BandwidthEwma { safety_factor: 1.25 }";
  // Every row begins with video 3, the tallest, before the strategy is set; a manual row then adds
  // a second video call for the wanted height. Height 0 must give 360: an unsigned 0 - 360 would
  // wrap to 4294966936 and 0 - 2160 to 4294965136, making 2160 look nearer.
  const std::vector<ChoiceCase> cases = {
      {"abr preferred: height ignored, last audio set, its forced subs",
       {.prefer_abr = true, .preferred_video_height = 1080},
       {"video 3", ewma, "audio cs 12", "sub 22"}, -1, 12, -1, "CS", "cs"},
      {"height 1080 exact across sets",
       {.prefer_abr = false, .preferred_video_height = 1080, .preferred_audio_lang = "EN"},
       {"video 3", "abr Manual", "video 4", "audio en 11", "sub 20"}, 4, 11, -1, "EN", "en"},
      {"height 0: nearest without wrap is 360",
       {.prefer_abr = false, .preferred_video_height = 0, .preferred_audio_lang = "xx"},
       {"video 3", "abr Manual", "video 1", "audio cs 12", "sub 22"}, 1, 12, -1, "CS", "cs"},
      {"huge height: 2160",
       {.prefer_abr = false, .preferred_video_height = 4'000'000'000u},
       {"video 3", "abr Manual", "video 3", "audio cs 12", "sub 22"}, 3, 12, -1, "CS", "cs"},
      {"ordinary English subtitles before forced ones",
       {.preferred_audio_lang = "cs", .preferred_subtitle_lang = "En"},
       {"video 3", ewma, "audio cs 12", "sub 21"}, -1, 12, 21, "", "cs"},
      {"only a forced set in the language: chosen by preference",
       {.preferred_subtitle_lang = "fr"},
       {"video 3", ewma, "audio cs 12", "sub 23"}, -1, 12, 23, "", "cs"},
      {"a set without representations: no subtitles, no forced ones",
       {.preferred_audio_lang = "en", .preferred_subtitle_lang = "de"},
       {"video 3", ewma, "audio en 11"}, -1, 11, -1, "", "en"},
      {"subtitles off: forced ones of the audio language still on",
       {.preferred_audio_lang = "en", .prefer_subtitles_off = true, .preferred_subtitle_lang = "en"},
       {"video 3", ewma, "audio en 11", "sub 20"}, -1, 11, -1, "EN", "en"},
      {"no set in the preferred language: forced ones",
       {.preferred_audio_lang = "en", .preferred_subtitle_lang = "ja"},
       {"video 3", ewma, "audio en 11", "sub 20"}, -1, 11, -1, "EN", "en"},
      {"\"e\" is not \"en\"",
       {.preferred_audio_lang = "e"},
       {"video 3", ewma, "audio cs 12", "sub 22"}, -1, 12, -1, "CS", "cs"},
  };
  for (const auto& c : cases) {
    // A new recorder for each row, so no calls carry over and the whole list can be compared; an
    // extra call fails as surely as a missing one.
    Recorder rec;
    const auto got = playback::start::choose_start_tracks(model(), c.prefs, rec);
    EXPECT_EQ(rec.calls, c.calls) << c.name;
    EXPECT_EQ(got.selected_video, c.video) << c.name;
    EXPECT_EQ(got.selected_audio, c.audio) << c.name;
    EXPECT_EQ(got.selected_subtitle, c.subtitle) << c.name;
    EXPECT_EQ(got.subtitle_label, c.label) << c.name;
    EXPECT_EQ(got.audio_lang, c.audio_lang) << c.name;
  }
}

TEST(StartTracks, SparseModels) {
  // Equally near heights: the first listed wins.
  pt::Tracks t;
  t.video_adaptations = {video_set({{5, 1260}, {6, 900}})};
  // The pair is the index of the set, then the index of the representation within it. 1260 and 900
  // are both 180 away from 1080, so {0, 0} shows that a later equal distance does not replace the
  // first.
  EXPECT_EQ(playback::start::nearest_height(t, 1080), (std::pair<size_t, size_t>{0, 0}));

  // No video representations: automatic quality; no audio: none chosen.
  pt::Tracks empty;
  empty.video_adaptations = {video_set({})};
  Recorder rec;
  // Manual quality is asked for, but with no height to match the choice falls back to the
  // automatic strategy and makes no video call.
  auto got = playback::start::choose_start_tracks(empty, {.prefer_abr = false, .preferred_video_height = 720}, rec);
  EXPECT_EQ(rec.calls, (std::vector<std::string>{"abr BandwidthEwma { safety_factor: 1.25 }"}));
  EXPECT_EQ(got.selected_video, -1);
  EXPECT_EQ(got.selected_audio, -1);
  EXPECT_FALSE(got.audio_lang);

  // An audio set without representations still gives the language.
  pt::Tracks silent;
  silent.audio_adaptations = {audio_set("de", {})};
  // The text set is spelled "DE" and the audio "de", so the forced track is found only if the
  // comparison ignores case.
  silent.text_adaptations = {text_set("DE", {7}, true)};
  Recorder rec2;
  got = playback::start::choose_start_tracks(silent, {}, rec2);
  EXPECT_EQ(got.audio_lang, "de");
  EXPECT_EQ(got.selected_audio, -1);
  // Only the last call is checked, since the strategy call comes before it.
  EXPECT_EQ(rec2.calls.back(), "sub 7");
  EXPECT_EQ(got.subtitle_label, "DE");
}

TEST(StartTracks, SubtitleLookAndLanguageRule) {
  using Rgba = player::renderers::SubtitleStyle::Rgba;
  EXPECT_EQ(playback::start::start_subtitle_style("yellow").fill, (Rgba{255, 204, 0, 255}));
  EXPECT_EQ(playback::start::start_subtitle_style("green").fill, (Rgba{64, 255, 64, 255}));
  // An absent colour, an unknown one and a known one in other capitals all give the white default,
  // so colour names are matched exactly, unlike languages.
  for (const std::optional<std::string>& other : {std::optional<std::string>(), std::optional<std::string>("Yellow"),
                                                  std::optional<std::string>("red")}) {
    const auto s = playback::start::start_subtitle_style(other);
    EXPECT_EQ(s.fill, (Rgba{255, 255, 255, 255}));
    EXPECT_EQ(s.shadow, (Rgba{0, 0, 0, 255}));
    EXPECT_EQ(s.size_scale, 1.0f);
    EXPECT_EQ(s.placement, 0);
  }
  EXPECT_TRUE(playback::start::same_language("pt-BR", "PT-br"));
  // Whole tags are compared, so a shared prefix is no match.
  EXPECT_FALSE(playback::start::same_language("en", "eng"));
  EXPECT_FALSE(playback::start::same_language("\xc3\x89", "\xc3\xa9"));  // É/é: ASCII only
  // These two differ only in bit 0x20, the same bit that separates "A" from "a". Folding case by
  // that bit without first checking for a letter would make them equal.
  EXPECT_FALSE(playback::start::same_language("[", "{"));
}

TEST(StartPosition, ResumeRules) {
  using playback::open::resume_position;
  // `at` is the expected start within a title of 7200 s, or empty for a start from the beginning.
  struct Case {
    float percent;
    bool finished;
    std::optional<std::chrono::nanoseconds> at;
  };
  // 50 % of 7200 s is 3600 s and 25 % is 1800 s. Nothing at or below 0, nothing from 100 up and no
  // NaN gives a position, and `finished` overrides a percentage that would otherwise do.
  const std::vector<Case> cases = {
      {50, false, 3600s}, {0, false, std::nullopt},   {100, false, std::nullopt}, {150, false, std::nullopt},
      {50, true, std::nullopt}, {-3, false, std::nullopt}, {std::nanf(""), false, std::nullopt},
      {25, false, 1800s},
  };
  for (const auto& c : cases) EXPECT_EQ(resume_position(c.percent, c.finished, 7200s), c.at) << c.percent;
  // Just under the limit still resumes, at about 7199.28 s. The exact value depends on float
  // rounding, so the test asks only that it stays before the end.
  const auto near_end = resume_position(99.99f, false, 7200s);
  ASSERT_TRUE(near_end);
  EXPECT_LT(*near_end, 7200s);

  // Whole seconds lose the fraction, and a duration below one second is written in milliseconds.
  EXPECT_EQ(playback::open::duration_text(3600s), "3600s");
  EXPECT_EQ(playback::open::duration_text(12500ms), "12.5s");
  EXPECT_EQ(playback::open::duration_text(250ms), "250ms");
}

TEST(TitleLine, EpisodeNumbers) {
  using playback::open::episode_line;
  EXPECT_EQ(episode_line(3, "Pilot"), "3. Pilot");
  EXPECT_EQ(episode_line(std::nullopt, "Pilot"), "Pilot");
  // Zero and negative numbers count as no number, so the title stands alone; a missing title keeps
  // the number and its separator.
  EXPECT_EQ(episode_line(0, "Pilot"), "Pilot");
  EXPECT_EQ(episode_line(-2, "Pilot"), "Pilot");
  EXPECT_EQ(episode_line(4, std::nullopt), "4. ");
}

}  // namespace

// The track menus' handlers over a recording player; preferences through the
// ordered writer.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "parsers/vtt/cue.h"
#include "playback/track_select.h"
#include "support/run_io.h"

namespace {

namespace pt = player::tracks;

struct RecordingTracks : tracks::TrackPlayer {
  std::vector<std::string> calls;
  // Acts as the player's memory of what is playing. It is empty until a video is set, and it lets
  // a second choice of the same row be recognised.
  std::optional<uint32_t> video;
  void clear_subtitle_track() override { calls.push_back("subs off"); }
  void set_subtitle_track(const pt::TextRepresenation& r) override { calls.push_back("subs " + std::to_string(r.id)); }
  void set_audio_track(const pt::AudioAdaptation&, const pt::AudioRepresentation& r) override {
    calls.push_back("audio " + std::to_string(r.id));
  }
  void set_abr_strategy(player::abr::AbrStrategy s) override { calls.push_back("abr " + s.to_string()); }
  std::optional<uint32_t> current_video_id() const override { return video; }
  // Updates `video` as well as the log; without that, choosing the same quality twice would look
  // like two switches.
  void set_video_representation(const pt::VideoAdaptation&, const pt::VideoRepresenation& r) override {
    video = r.id;
    calls.push_back("video " + std::to_string(r.id));
  }
  // Logged like the rest, so the tests can require that a restart comes after the new track has
  // been set.
  void restart_for_track_switch() override { calls.push_back("restart"); }
};

// One title for all tests here. The English ordinary and forced tracks (20 and 21) share a
// language, so a wrong pick between them shows in the id. The second audio set has no language on
// purpose.
pt::Tracks sample() {
  pt::Tracks t;
  t.audio_adaptations.resize(2);
  t.audio_adaptations[0].lang = "en";
  t.audio_adaptations[0].representations.resize(1);
  t.audio_adaptations[0].representations[0].id = 1;
  t.audio_adaptations[1].representations.resize(1);  // no language
  t.audio_adaptations[1].representations[0].id = 2;
  t.video_adaptations.resize(1);
  for (uint32_t id : {10u, 11u}) {
    pt::VideoRepresenation v;
    v.id = id;
    v.height = id == 10 ? 1080 : 720;
    t.video_adaptations[0].representations.push_back(v);
  }
  // The role is spelled with an underscore here, and the track must still be found as the forced
  // one.
  auto text = [](std::string lang, uint32_t id, bool forced) {
    pt::TextAdaptation a;
    a.language = std::move(lang);
    if (forced) a.roles = {"forced_subtitle"};
    a.representations.resize(1);
    a.representations[0].id = id;
    return a;
  };
  t.text_adaptations = {text("en", 20, false), text("en", 21, true), text("cs", 22, false)};
  // This id is -1 when read as signed, so its row in the menu is 1000000, the number the subtitle
  // test selects.
  auto side = text("TEST", 0xFFFFFFFFu, false);
  side.representations[0].sideloaded_cues = std::make_shared<const std::vector<player::parsers::vtt::VttCue>>();
  t.text_adaptations.push_back(side);
  return t;
}

struct Fixture {
  // The save callback only reports success, so nothing is written to disk. The stored height
  // starts at 480, which no video in sample() has, so a later 720 can only come from the handler.
  Fixture() : writer(io.get_executor(), state, [](const AppState&) { return player::ok_status(); }) {
    (*state->try_lock())->preferred_video_height = 480;
    b.current_tracks.set(sample());
  }
  backend::Backend& fields() { return b; }
  // Runs the loop until the queued preference changes are applied, then copies the state. Reading
  // without the flush could show old values. The result of try_lock() is used unchecked, so
  // nothing may hold the lock at that point.
  AppState saved() {
    run_task(io, writer.flush());
    return **state->try_lock();
  }
  // `io` and `state` must stay declared before `writer`: members are built in declaration order,
  // and the writer is constructed from both.
  boost::asio::io_context io;
  std::shared_ptr<player::rt::AsyncLocked<AppState>> state = std::make_shared<player::rt::AsyncLocked<AppState>>();
  backend::Backend b;
  prefs_io::PrefWriter writer;
  RecordingTracks p;
};

TEST(TrackSelect, AudioChoiceMovesTheForcedTrack) {
  Fixture f;
  // The last argument tells whether subtitles are off: true lets the forced track follow the new
  // audio, false keeps the chosen subtitle, and no value means there is no window to ask.
  auto s = tracks::select_audio(f.p, f.fields(), &f.writer, 1, true);
  EXPECT_EQ(s.selected, 1);
  EXPECT_EQ(s.subtitle_label, "EN");
  // The restart belongs to the audio switch and comes before the subtitle calls. Track 21 is the
  // forced English one.
  EXPECT_EQ(f.p.calls, (std::vector<std::string>{"audio 1", "restart", "subs off", "subs 21"}));
  EXPECT_EQ(f.b.audio_lang.get(), "en");
  EXPECT_EQ(f.saved().preferred_audio_lang, "en");

  // No language: nothing stored, no forced track.
  f.p.calls.clear();
  s = tracks::select_audio(f.p, f.fields(), &f.writer, 2, true);
  // An empty label clears what is shown, whereas no label at all, as further down, leaves it as it
  // is.
  EXPECT_EQ(s.subtitle_label, "");
  EXPECT_FALSE(f.b.audio_lang.get());
  EXPECT_EQ(f.p.calls, (std::vector<std::string>{"audio 2", "restart", "subs off"}));
  // Still "en" from the first choice: a track without a language does not erase the stored
  // preference.
  EXPECT_EQ(f.saved().preferred_audio_lang, "en");

  // A regular subtitle row stays; a gone window leaves the label alone.
  f.p.calls.clear();
  EXPECT_EQ(tracks::select_audio(f.p, f.fields(), &f.writer, 1, false).subtitle_label, std::nullopt);
  EXPECT_EQ(tracks::select_audio(f.p, f.fields(), &f.writer, 1, std::nullopt).subtitle_label, std::nullopt);
  EXPECT_EQ(f.p.calls, (std::vector<std::string>{"audio 1", "restart", "audio 1", "restart"}));
  // An id that matches nothing changes nothing in the player.
  f.p.calls.clear();
  // The chosen id is handed back even though no track has it.
  EXPECT_EQ(tracks::select_audio(f.p, f.fields(), &f.writer, 99, false).selected, 99);
  EXPECT_TRUE(f.p.calls.empty());
}

TEST(TrackSelect, QualityChoice) {
  Fixture f;
  tracks::select_video(f.p, f.fields(), &f.writer, 11);
  // The strategy turns manual before the representation is set, and the restart comes last.
  EXPECT_EQ(f.p.calls, (std::vector<std::string>{"abr Manual", "video 11", "restart"}));
  auto st = f.saved();
  EXPECT_FALSE(st.prefer_abr);
  // The height of the row is stored, not its id.
  EXPECT_EQ(st.preferred_video_height, 720u);
  // The row already playing: manual, no restart, no event.
  f.p.calls.clear();
  tracks::select_video(f.p, f.fields(), &f.writer, 11);
  EXPECT_EQ(f.p.calls, (std::vector<std::string>{"abr Manual"}));
  // Automatic keeps the stored height.
  f.p.calls.clear();
  tracks::select_video(f.p, f.fields(), &f.writer, -1);
  // Going back to automatic changes the strategy alone; the video that is playing stays and there
  // is no restart.
  EXPECT_EQ(f.p.calls, (std::vector<std::string>{"abr BandwidthEwma { safety_factor: 1.25 }"}));
  st = f.saved();
  EXPECT_TRUE(st.prefer_abr);
  EXPECT_EQ(st.preferred_video_height, 720u);
}

TEST(TrackSelect, SubtitleChoice) {
  Fixture f;
  // Upper case here against "en" in the sample, so the forced track below is found only when case
  // is ignored.
  f.b.audio_lang.set("EN");
  auto s = tracks::select_subtitle(f.p, f.fields(), &f.writer, 22);
  EXPECT_EQ(s.subtitle_label, "");
  // An ordinary track is set directly, with no "subs off" before it.
  EXPECT_EQ(f.p.calls, (std::vector<std::string>{"subs 22"}));
  auto st = f.saved();
  EXPECT_FALSE(st.prefer_subtitles_off);
  EXPECT_EQ(st.preferred_subtitle_lang, "cs");
  // Off engages the forced track of the audio language.
  f.p.calls.clear();
  s = tracks::select_subtitle(f.p, f.fields(), &f.writer, -1);
  EXPECT_EQ(s.subtitle_label, "EN");
  EXPECT_EQ(f.p.calls, (std::vector<std::string>{"subs off", "subs 21"}));
  EXPECT_TRUE(f.saved().prefer_subtitles_off);
  // A side-loaded row: not off, and no language stored.
  f.p.calls.clear();
  tracks::select_subtitle(f.p, f.fields(), &f.writer, 1000000);
  // The menu id 1000000 is turned back into the track's own id, 0xFFFFFFFF, before the player sees
  // it.
  EXPECT_EQ(f.p.calls, (std::vector<std::string>{"subs 4294967295"}));
  st = f.saved();
  EXPECT_FALSE(st.prefer_subtitles_off);
  // "TEST" is not a language to remember, so the "cs" of the first choice stays.
  EXPECT_EQ(st.preferred_subtitle_lang, "cs");
}

}  // namespace

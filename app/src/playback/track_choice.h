// The tracks a title starts with: quality, audio and subtitles chosen from
// the saved preferences over a prepared track model, then the subtitle look,
// the volume and the three menus. Runs inside the open task, between the
// start position and play; nothing is saved.
//
// Languages compare by one rule: equal length and equal bytes with ASCII
// letters taken without regard to case.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "abr/abr.h"
#include "playback/track_menus.h"
#include "subtitle_style.h"
#include "tracks/tracks.h"

namespace playback::start {

// The preferences the choice reads, copied out of the state.
struct StartPrefs {
  bool prefer_abr = true;
  std::optional<uint32_t> preferred_video_height;
  std::optional<std::string> preferred_audio_lang;
  bool prefer_subtitles_off = false;
  std::optional<std::string> preferred_subtitle_lang;
  std::optional<std::string> preferred_subtitle_color;
};

// The player's switches the choice drives, in the order it calls them.
class StartTrackSink {
 public:
  virtual ~StartTrackSink() = default;
  virtual void set_video_track(const player::tracks::VideoAdaptation& a, const player::tracks::VideoRepresenation& r) = 0;
  virtual void set_abr_strategy(player::abr::AbrStrategy s) = 0;
  virtual void set_audio_track(const player::tracks::AudioAdaptation& a, const player::tracks::AudioRepresentation& r) = 0;
  virtual void set_subtitle_track(const player::tracks::TextRepresenation& r) = 0;
};

// What the window shows and the back end keeps of the choice.
struct StartChoice {
  int32_t selected_video = -1;     // -1: automatic quality
  int32_t selected_audio = -1;     // -1: none
  int32_t selected_subtitle = -1;  // -1: off; else the subtitle menu id
  std::string subtitle_label;      // the forced track's language, or ""
  std::optional<std::string> audio_lang;  // the chosen audio set's language
};

bool same_language(std::string_view a, std::string_view b);

// Position (set, representation) of the representation whose height is
// nearest `height` over all sets in order; the first of equally near wins.
std::optional<std::pair<size_t, size_t>> nearest_height(const player::tracks::Tracks& t, uint32_t height);

// Steps 1-6 of the choice: default video, preferred quality or automatic
// quality (BandwidthEwma 1.25), audio, subtitles by preference, else the
// forced subtitles of the audio language.
StartChoice choose_start_tracks(const player::tracks::Tracks& t, const StartPrefs& prefs, StartTrackSink& sink);

// The look of the saved colour: "yellow" and "green", else white; black
// shadow, scale 1.0, placement 0; sanitised.
player::renderers::SubtitleStyle start_subtitle_style(const std::optional<std::string>& colour);

// The three menus of a title.
struct StartMenus {
  tracks::Opts audio, subtitles, video;
};
StartMenus start_menus(const player::tracks::Tracks& t, bool cs);

}  // namespace playback::start

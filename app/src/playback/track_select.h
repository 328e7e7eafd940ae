// The track menus' handlers: audio, quality and subtitle choices applied to
// the player at once, the page's selection returned, the preference stored
// through the ordered writer.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "abr/abr.h"
#include "backend/backend.h"
#include "prefs/pref_writer.h"
#include "playback/track_menus.h"
#include "tracks/tracks.h"

namespace tracks {

// What the choices need of the player besides the subtitle switch.
class TrackPlayer : public SubtitleControl {
 public:
  // Makes copies current and posts TrackSwitched (audio).
  virtual void set_audio_track(const player::tracks::AudioAdaptation& a, const player::tracks::AudioRepresentation& r) = 0;
  virtual void set_abr_strategy(player::abr::AbrStrategy s) = 0;
  // The id of the video representation in use, if any.
  virtual std::optional<uint32_t> current_video_id() const = 0;
  // Makes copies current, hands the frame size to the renderer and posts
  // TrackSwitched (video).
  virtual void set_video_representation(const player::tracks::VideoAdaptation& a,
                                        const player::tracks::VideoRepresenation& r) = 0;
  // While a pipeline runs: buffering reason TrackSwitch and a restart at the
  // current position, so the new track plays from there.
  virtual void restart_for_track_switch() = 0;
};

// What the page shows afterwards.
struct Selection {
  int32_t selected = 0;
  std::optional<std::string> subtitle_label;  // set when it changes
};

// `subtitles_off`: the page's selected_subtitle is negative; read only while
// the window exists (nothing when it is gone: the label is left alone).
Selection select_audio(TrackPlayer& p, backend::Backend& b, prefs_io::PrefWriter* prefs, int32_t id,
                       std::optional<bool> subtitles_off);
Selection select_video(TrackPlayer& p, backend::Backend& b, prefs_io::PrefWriter* prefs, int32_t id);
Selection select_subtitle(TrackPlayer& p, backend::Backend& b, prefs_io::PrefWriter* prefs, int32_t id);

}  // namespace tracks

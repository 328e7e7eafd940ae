#include "playback/track_select.h"

namespace tracks {

namespace pt = player::tracks;

namespace {
std::optional<std::string> lang_of(const std::string& l) { return l.empty() ? std::nullopt : std::optional<std::string>(l); }
}  // namespace

Selection select_audio(TrackPlayer& p, TrackFields f, prefs_io::PrefWriter* prefs, int32_t id,
                       std::optional<bool> subtitles_off) {
  std::optional<std::string> lang;
  {
    std::lock_guard lock(*f.tracks_m);
    if (*f.current_tracks)
      for (const auto& a : (*f.current_tracks)->audio_adaptations)
        for (const auto& r : a.representations)
          if (static_cast<int32_t>(r.id) == id) {
            p.set_audio_track(a, r);
            p.restart_for_track_switch();
            lang = lang_of(a.lang);
          }
  }
  {
    std::lock_guard lock(*f.lang_m);
    *f.audio_lang = lang;
  }
  Selection out{id, std::nullopt};
  if (subtitles_off.value_or(false)) {
    std::lock_guard lock(*f.tracks_m);
    const pt::Tracks* t = *f.current_tracks ? &**f.current_tracks : nullptr;
    out.subtitle_label = engage_forced_subs(p, t, lang);
  }
  if (prefs && lang) prefs->write([l = *lang](AppState& s) { s.preferred_audio_lang = l; });
  return out;
}

Selection select_video(TrackPlayer& p, TrackFields f, prefs_io::PrefWriter* prefs, int32_t id) {
  std::optional<uint32_t> height;
  if (id < 0) {
    p.set_abr_strategy(player::abr::AbrStrategy::bandwidth_ewma(1.25f));
  } else {
    std::lock_guard lock(*f.tracks_m);
    if (*f.current_tracks)
      for (const auto& a : (*f.current_tracks)->video_adaptations)
        for (const auto& r : a.representations) {
          if (static_cast<int32_t>(r.id) != id) continue;
          p.set_abr_strategy(player::abr::AbrStrategy::manual());
          if (p.current_video_id() != r.id) {
            p.set_video_representation(r);
            p.restart_for_track_switch();
          }
          height = r.height;
        }
  }
  if (prefs)
    prefs->write([abr = id < 0, height](AppState& s) {
      s.prefer_abr = abr;
      if (height) s.preferred_video_height = *height;
    });
  return {id, std::nullopt};
}

Selection select_subtitle(TrackPlayer& p, TrackFields f, prefs_io::PrefWriter* prefs, int32_t id) {
  std::string label;
  std::optional<std::string> lang;
  bool side = false;
  if (id < 0) {
    std::optional<std::string> audio;
    {
      std::lock_guard lock(*f.lang_m);
      audio = *f.audio_lang;
    }
    std::lock_guard lock(*f.tracks_m);
    const pt::Tracks* t = *f.current_tracks ? &**f.current_tracks : nullptr;
    label = engage_forced_subs(p, t, audio);
  } else {
    std::lock_guard lock(*f.tracks_m);
    if (*f.current_tracks)
      for (const auto& a : (*f.current_tracks)->text_adaptations)
        for (const auto& r : a.representations)
          if (subtitle_menu_id(r.id) == id) {
            p.set_subtitle_track(r);
            lang = lang_of(a.language);
            side = r.sideloaded_cues != nullptr;
          }
  }
  if (prefs)
    prefs->write([off = id < 0, side, lang](AppState& s) {
      s.prefer_subtitles_off = off;
      if (!off && !side) {
        s.preferred_subtitle_lang = lang;
        s.preferred_subtitle_forced = false;
      }
    });
  return {id, label};
}

}  // namespace tracks

/*
 * Applies a picked menu row to the player and records it as a preference. Each handler searches
 * the current tracks for the row's id and makes its player calls inside that access, then hands
 * the writer a closure with the values to save. The audio handler also publishes the chosen
 * language in the back end, where the subtitle handler reads it when subtitles are turned off.
 */
#include "playback/track_select.h"

namespace tracks {

namespace pt = player::tracks;

namespace {
std::optional<std::string> lang_of(const std::string& l) { return l.empty() ? std::nullopt : std::optional<std::string>(l); }
}  // namespace

Selection select_audio(TrackPlayer& p, backend::Backend& b, prefs_io::PrefWriter* prefs, int32_t id,
                       std::optional<bool> subtitles_off) {
  std::optional<std::string> lang;
  b.current_tracks.with([&](const std::optional<pt::Tracks>& t) {
    if (t)
      for (const auto& a : t->audio_adaptations)
        for (const auto& r : a.representations)
          if (static_cast<int32_t>(r.id) == id) {
            // The track must be current before the restart, which is what makes playback pick it
            // up.
            p.set_audio_track(a, r);
            p.restart_for_track_switch();
            lang = lang_of(a.lang);
          }
  });
  // Set even when no track matched or the set has no language; the old language is then cleared.
  b.audio_lang.set(lang);
  Selection out{id, std::nullopt};
  // A subtitle the user picked is left alone; with subtitles off, the forced track follows the new
  // language.
  if (subtitles_off.value_or(false))
    out.subtitle_label = b.current_tracks.with(
        [&](const std::optional<pt::Tracks>& t) { return engage_forced_subs(p, t ? &*t : nullptr, lang); });
  if (prefs && lang) prefs->write([l = *lang](AppState& s) { s.preferred_audio_lang = l; });
  return out;
}

Selection select_video(TrackPlayer& p, backend::Backend& b, prefs_io::PrefWriter* prefs, int32_t id) {
  std::optional<uint32_t> height;
  if (id < 0) {
    p.set_abr_strategy(player::abr::AbrStrategy::bandwidth_ewma(1.25f));
  } else {
    b.current_tracks.with([&](const std::optional<pt::Tracks>& t) {
      if (!t) return;
      for (const auto& a : t->video_adaptations)
        for (const auto& r : a.representations) {
          if (static_cast<int32_t>(r.id) != id) continue;
          // Picking the quality already playing still ends automatic switching, but skips the
          // restart.
          p.set_abr_strategy(player::abr::AbrStrategy::manual());
          if (p.current_video_id() != r.id) {
            p.set_video_representation(a, r);
            p.restart_for_track_switch();
          }
          height = r.height;
        }
    });
  }
  // Automatic quality has no height here, so the saved height survives it.
  if (prefs)
    prefs->write([abr = id < 0, height](AppState& s) {
      s.prefer_abr = abr;
      if (height) s.preferred_video_height = *height;
    });
  return {id, std::nullopt};
}

Selection select_subtitle(TrackPlayer& p, backend::Backend& b, prefs_io::PrefWriter* prefs, int32_t id) {
  std::string label;
  std::optional<std::string> lang;
  bool side = false;
  if (id < 0) {
    const std::optional<std::string> audio = b.audio_lang.get();
    label = b.current_tracks.with(
        [&](const std::optional<pt::Tracks>& t) { return engage_forced_subs(p, t ? &*t : nullptr, audio); });
  } else {
    b.current_tracks.with([&](const std::optional<pt::Tracks>& t) {
      if (!t) return;
      for (const auto& a : t->text_adaptations)
        for (const auto& r : a.representations)
          if (subtitle_menu_id(r.id) == id) {
            p.set_subtitle_track(r);
            lang = lang_of(a.language);
            side = r.sideloaded_cues != nullptr;
          }
    });
  }
  if (prefs)
    prefs->write([off = id < 0, side, lang](AppState& s) {
      s.prefer_subtitles_off = off;
      // A side-loaded track only records that subtitles are on; the saved language stays.
      if (!off && !side) {
        s.preferred_subtitle_lang = lang;
        s.preferred_subtitle_forced = false;
      }
    });
  // The label is empty for a picked track, which removes a forced language shown before.
  return {id, label};
}

}  // namespace tracks

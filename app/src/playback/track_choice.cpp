#include "playback/track_choice.h"

namespace playback::start {

namespace pt = player::tracks;

namespace {

char lower_ascii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// The first set matching `lang` that is not forced, else the first of any kind.
const pt::TextAdaptation* subtitle_set_for(const pt::Tracks& t, std::string_view lang) {
  for (const auto& a : t.text_adaptations)
    if (!a.is_forced() && same_language(a.language, lang)) return &a;
  for (const auto& a : t.text_adaptations)
    if (same_language(a.language, lang)) return &a;
  return nullptr;
}

const pt::AudioAdaptation* audio_set_for(const pt::Tracks& t, const std::optional<std::string>& lang) {
  if (t.audio_adaptations.empty()) return nullptr;
  if (lang)
    for (const auto& a : t.audio_adaptations)
      if (same_language(a.lang, *lang)) return &a;
  return &t.audio_adaptations.back();
}

}  // namespace

bool same_language(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (lower_ascii(a[i]) != lower_ascii(b[i])) return false;
  return true;
}

std::optional<std::pair<size_t, size_t>> nearest_height(const pt::Tracks& t, uint32_t height) {
  std::optional<std::pair<size_t, size_t>> best;
  uint32_t best_diff = 0;
  for (size_t s = 0; s < t.video_adaptations.size(); ++s) {
    const auto& reps = t.video_adaptations[s].representations;
    for (size_t r = 0; r < reps.size(); ++r) {
      const uint32_t h = reps[r].height;
      const uint32_t diff = h > height ? h - height : height - h;  // no unsigned wrap
      if (!best || diff < best_diff) {
        best = {s, r};
        best_diff = diff;
      }
    }
  }
  return best;
}

StartChoice choose_start_tracks(const pt::Tracks& t, const StartPrefs& prefs, StartTrackSink& sink) {
  StartChoice c;
  // 1. The first set's last representation, replaced below by a preference.
  if (!t.video_adaptations.empty() && !t.video_adaptations.front().representations.empty())
    sink.set_video_track(t.video_adaptations.front(), t.video_adaptations.front().representations.back());
  // 2. Preferred quality.
  if (!prefs.prefer_abr && prefs.preferred_video_height && !t.video_adaptations.empty()) {
    if (auto at = nearest_height(t, *prefs.preferred_video_height)) {
      const auto& set = t.video_adaptations[at->first];
      const auto& rep = set.representations[at->second];
      sink.set_abr_strategy(player::abr::AbrStrategy::manual());
      sink.set_video_track(set, rep);
      c.selected_video = static_cast<int32_t>(rep.id);
    }
  }
  // 3. Automatic quality.
  if (c.selected_video == -1) sink.set_abr_strategy(player::abr::AbrStrategy::bandwidth_ewma(1.25f));
  // 4. Audio.
  if (const pt::AudioAdaptation* a = audio_set_for(t, prefs.preferred_audio_lang)) {
    if (!a->representations.empty()) {
      sink.set_audio_track(*a, a->representations.back());
      c.selected_audio = static_cast<int32_t>(a->representations.back().id);
    }
    c.audio_lang = a->lang;
  }
  // 5. Subtitles by preference; a set found without representations means
  // no subtitles at all (forced ones included).
  if (!prefs.prefer_subtitles_off && prefs.preferred_subtitle_lang && !t.text_adaptations.empty()) {
    if (const pt::TextAdaptation* s = subtitle_set_for(t, *prefs.preferred_subtitle_lang)) {
      if (!s->representations.empty()) {
        sink.set_subtitle_track(s->representations.front());
        c.selected_subtitle = tracks::subtitle_menu_id(s->representations.front().id);
      }
      return c;
    }
  }
  // 6. Forced subtitles of the audio language; the menu stays on "Off".
  if (auto forced = tracks::forced_sub_for_lang(t, c.audio_lang)) {
    for (const auto& set : t.text_adaptations)
      for (const auto& r : set.representations)
        if (tracks::subtitle_menu_id(r.id) == forced->menu_id) sink.set_subtitle_track(r);
    c.subtitle_label = forced->language;
  }
  return c;
}

player::renderers::SubtitleStyle start_subtitle_style(const std::optional<std::string>& colour) {
  player::renderers::SubtitleStyle s = player::renderers::SubtitleStyle::from_colour_setting(colour.value_or(""));
  s.shadow = {0, 0, 0, 255};
  s.size_scale = 1.0f;
  s.placement = 0;
  return s.sanitised();
}

StartMenus start_menus(const pt::Tracks& t, bool cs) {
  return {tracks::build_audio_opts(t), tracks::build_subtitle_opts(t, cs, std::nullopt), tracks::build_video_opts(t, cs)};
}

}  // namespace playback::start

/*
 * Turns a track model into menu rows of id and text, and finds the forced subtitles that go with
 * an audio language. The builders only read the model, and the ids they put in the rows are what a
 * later pick is matched against. Audio and subtitle rows share one label format, while quality
 * rows are sorted and show height and bitrate. Only the last function acts on the player: it
 * clears, looks up, then switches on.
 */
#include "playback/track_menus.h"

#include <algorithm>
#include <limits>

#include <fmt/format.h>

namespace tracks {

namespace pt = player::tracks;

namespace {

// Bytes outside a-z pass through unchanged, so UTF-8 sequences stay whole.
std::string upper_ascii(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

bool equal_ignore_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    auto lo = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lo(a[i]) != lo(b[i])) return false;
  }
  return true;
}

}  // namespace

int32_t subtitle_menu_id(uint32_t representation_id) {
  // Read as signed, 4294967295 is -1 and maps to 1000000.
  const auto id = static_cast<int32_t>(representation_id);
  if (id >= 0) return id;
  // The lowest id, -2147483648, gives 2148483647 here, more than 32 signed bits hold, so the next
  // line caps it.
  const int64_t mapped = 999999 - static_cast<int64_t>(id);
  return static_cast<int32_t>(std::min<int64_t>(mapped, std::numeric_limits<int32_t>::max()));
}

std::string row_label(std::string_view language, std::string_view label) {
  return fmt::format("{}   \u00b7   {}", language.empty() ? std::string("UND") : upper_ascii(language), label);
}

Opts build_audio_opts(const pt::Tracks& t) {
  Opts out;
  for (const auto& a : t.audio_adaptations)
    for (const auto& r : a.representations) out.emplace_back(static_cast<int32_t>(r.id), row_label(a.lang, r.label()));
  return out;
}

Opts build_video_opts(const pt::Tracks& t, bool cs) {
  struct Row {
    int32_t id;
    uint32_t height;
    uint64_t bandwidth;
  };
  std::vector<Row> rows;
  for (const auto& a : t.video_adaptations)
    for (const auto& r : a.representations) rows.push_back({static_cast<int32_t>(r.id), r.height, r.bandwidth});
  std::stable_sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) {
    if (a.height != b.height) return a.height > b.height;
    return a.bandwidth > b.bandwidth;
  });
  Opts out;
  // Added after the sort, so the automatic row stays on top whatever the heights are.
  out.emplace_back(-1, cs ? "Automaticky (ABR)" : "Automatic (ABR)");
  for (const auto& r : rows)
    out.emplace_back(r.id, fmt::format("{}p   \u00b7   {:.1f} Mb/s", r.height, static_cast<double>(r.bandwidth) / 1e6));
  return out;
}

Opts build_subtitle_opts(const pt::Tracks& t, bool cs, const std::optional<std::string>& sideloaded_label) {
  Opts out;
  out.emplace_back(-1, cs ? "Vypnuto" : "Off");
  for (const auto& a : t.text_adaptations) {
    if (a.is_forced()) continue;
    for (const auto& r : a.representations) {
      const bool side = sideloaded_label && r.sideloaded_cues;
      out.emplace_back(subtitle_menu_id(r.id), row_label(a.language, side ? *sideloaded_label : r.label()));
    }
  }
  return out;
}

std::optional<ForcedSub> forced_sub_for_lang(const pt::Tracks& t, const std::optional<std::string>& language) {
  if (!language || language->empty()) return std::nullopt;
  for (const auto& a : t.text_adaptations) {
    // Skipping an empty set keeps front() below valid and lets a later set of the same language
    // match.
    if (!a.is_forced() || a.representations.empty()) continue;
    if (!equal_ignore_ascii_case(a.language, *language)) continue;
    return ForcedSub{subtitle_menu_id(a.representations.front().id), upper_ascii(*language)};
  }
  return std::nullopt;
}

std::string engage_forced_subs(SubtitleControl& player, const pt::Tracks* t, const std::optional<std::string>& language) {
  // Clearing comes first, so both early returns leave subtitles off.
  player.clear_subtitle_track();
  if (!t) return {};
  auto found = forced_sub_for_lang(*t, language);
  if (!found) return {};
  for (const auto& a : t->text_adaptations)
    for (const auto& r : a.representations)
      if (subtitle_menu_id(r.id) == found->menu_id) player.set_subtitle_track(r);
  return found->language;
}

}  // namespace tracks

/*
 * Classifies request error texts, summarises cue settings and wraps a parsed subtitle file as a
 * track, keeping no state between calls. The track from external_track carries its cues in memory,
 * and text_play recognises it by that pointer before it looks at the codec strings.
 */
#include "player/text/text.h"

#include <algorithm>
#include <map>

namespace player::text {

LoadErrorKind request_error_kind(std::string_view t) {
  // A match without three digits does not end the search: in "http error: http 404" the first hit
  // is followed by "err", so the scan goes on and finds 404. The match is case-sensitive, and a
  // status takes precedence over "interceptor".
  for (size_t at = t.find("http "); at != std::string_view::npos; at = t.find("http ", at + 1)) {
    std::string_view d = t.substr(at + 5, 3);
    if (d.size() == 3 && std::all_of(d.begin(), d.end(), [](char c) { return c >= '0' && c <= '9'; }))
      return LoadErrorKind::http(static_cast<uint16_t>((d[0] - '0') * 100 + (d[1] - '0') * 10 + (d[2] - '0')));
  }
  if (t.find("interceptor") != std::string_view::npos) return LoadErrorKind::interceptor();
  return LoadErrorKind::network();
}

std::string settings_summary(const std::vector<parsers::vtt::VttCue>& cues) {
  // The keys are views into the cues' own strings, so the map and the list made from it must not
  // outlive `cues`.
  std::map<std::string_view, size_t> counts;
  size_t with = 0;
  for (const auto& c : cues) {
    if (c.settings.empty()) continue;
    ++with;
    ++counts[c.settings];
  }
  if (with == 0) return "no cue settings (default placement)";
  std::vector<std::pair<std::string_view, size_t>> order(counts.begin(), counts.end());
  // The map is in byte order already: a stable sort by count keeps it for ties.
  std::stable_sort(order.begin(), order.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
  std::string top;
  for (size_t i = 0; i < order.size() && i < 3; ++i) {
    if (i > 0) top += ", ";
    top += fmt::format("{:?}\u00D7{}", order[i].first, order[i].second);
  }
  // Cues with settings "a", "b", "a" give: 3 with settings, most common "a"×2, "b"×1.
  return fmt::format("{} with settings, most common {}", with, top);
}

std::pair<TextAdaptation, TextRepresenation> external_track(uint32_t track_number,
                                                             parsers::sidecar::ParsedSidecar parsed,
                                                             const ExternalSubtitleOptions& options) {
  using parsers::sidecar::SubtitleFormat;
  TextRepresenation r;
  r.id = track_number;
  r.codecs = parsed.format == SubtitleFormat::Ass ? "ass" : "wvtt";
  r.mime_type = parsed.format == SubtitleFormat::Ass      ? "text/x-ssa"
                : parsed.format == SubtitleFormat::SubRip ? "application/x-subrip"
                                                          : "text/vtt";
  // Copies of the representation share this one const list, so the copy made for the adaptation
  // below does not duplicate the cues.
  r.sideloaded_cues = std::make_shared<const std::vector<parsers::vtt::VttCue>>(std::move(parsed.cues));
  TextAdaptation a;
  a.language = options.language.value_or("");
  a.roles = {"subtitle"};
  if (options.forced) a.roles.emplace_back("forced-subtitle");
  a.representations = {r};
  a.id = track_number;
  return {std::move(a), std::move(r)};
}

}  // namespace player::text

// Subtitle-track operations beside the track model: format tests of a
// representation live in tracks/text.h; here the failure of a subtitle load,
// the classification of request error texts, the cue-settings summary and
// the track of a side-loaded file. Pure functions, any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "parsers/sidecar/sidecar.h"
#include "parsers/vtt/cue.h"
#include "tracks/text.h"
#include "utils/result.h"

namespace player::text {

using tracks::text::TextAdaptation;
using tracks::text::TextRepresenation;

// What a failed subtitle request was: the engine's error kinds that the
// subtitle code produces (Http carries the three-digit status).
struct LoadErrorKind {
  enum class Kind : uint8_t { Network, Http, Interceptor, Other };
  Kind kind = Kind::Other;
  uint16_t status = 0;  // with Http

  static LoadErrorKind network() { return {Kind::Network, 0}; }
  static LoadErrorKind http(uint16_t s) { return {Kind::Http, s}; }
  static LoadErrorKind interceptor() { return {Kind::Interceptor, 0}; }
  static LoadErrorKind other() { return {Kind::Other, 0}; }
  bool operator==(const LoadErrorKind&) const = default;
};

// "http " and three digits anywhere: Http; else "interceptor": Interceptor;
// else Network.
LoadErrorKind request_error_kind(std::string_view error_text);

// Why a subtitle load failed; the cause survives only as text.
struct SubtitleLoadError {
  std::string detail;  // the display form
  LoadErrorKind kind;

  // "{context}: {error}", classified by request_error_kind.
  static std::unique_ptr<SubtitleLoadError> fetch(std::string_view context, const Error& error) {
    return fetch(context, error.full());
  }
  template <typename E>
  static std::unique_ptr<SubtitleLoadError> fetch(std::string_view context, const E& error) {
    std::string detail = fmt::format("{}: {}", context, error);
    LoadErrorKind kind = request_error_kind(detail);
    return std::make_unique<SubtitleLoadError>(SubtitleLoadError{std::move(detail), kind});
  }
  static std::unique_ptr<SubtitleLoadError> other(std::string detail) {
    return std::make_unique<SubtitleLoadError>(SubtitleLoadError{std::move(detail), LoadErrorKind::other()});
  }
  const std::string& message() const { return detail; }
};

// "no cue settings (default placement)", or "N with settings, most common
// \"a\"×3, ..." (at most three, by count, then text).
std::string settings_summary(const std::vector<parsers::vtt::VttCue>& cues);

// The host's options for a side-loaded file.
struct ExternalSubtitleOptions {
  std::optional<std::string> language;
  std::optional<std::string> label;     // only logged
  std::optional<std::string> encoding;  // an encoding label
  int64_t offset_ms = 0;
  bool forced = false;
  parsers::sidecar::SubtitleFormat format = parsers::sidecar::SubtitleFormat::Auto;
};

// The adaptation of a side-loaded file and a copy of its one representation;
// the cues move into the shared list (the script stays alive through them).
std::pair<TextAdaptation, TextRepresenation> external_track(uint32_t track_number,
                                                             parsers::sidecar::ParsedSidecar parsed,
                                                             const ExternalSubtitleOptions& options);

}  // namespace player::text

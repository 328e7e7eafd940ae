// Subtitle files from disk (and downloaded ASS/SSA scripts): WebVTT, SubRip
// or ASS/SSA in any common character set, decoded by byte-order mark, the
// host's encoding label, valid UTF-8 or the detector, in that order; the
// format from the text unless the host names it; times shifted by an offset.
// Runs on the caller's thread; no shared state.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "parsers/ass/ass.h"
#include "parsers/vtt/cue.h"
#include "utils/result.h"

namespace player::parsers::sidecar {

enum class SubtitleFormat : uint8_t { Auto = 0, WebVtt = 1, SubRip = 2, Ass = 3 };
std::string_view format_name(SubtitleFormat f);  // "auto", "webvtt", "subrip", "ass"

struct SidecarError {
  enum class Kind : uint8_t { Empty, NotSubtitleText, NoCues, UnknownEncoding };
  Kind kind = Kind::Empty;
  std::string label;  // with UnknownEncoding, as given

  // "subtitle file is empty", "not a WebVTT, SubRip or ASS/SSA file",
  // "no cues could be parsed from the file", "unknown character encoding '{}'".
  std::string message() const;
  bool operator==(const SidecarError&) const = default;
};

struct ParsedSidecar {
  std::vector<vtt::VttCue> cues;  // never empty; sorted by start
  std::string encoding;           // the Encoding Standard's name
  std::shared_ptr<const ass::AssScript> script;  // exactly for ASS/SSA
  SubtitleFormat format = SubtitleFormat::WebVtt;  // never Auto
};

Result<ParsedSidecar, SidecarError> parse(std::span<const uint8_t> bytes, SubtitleFormat hint,
                                          std::optional<std::string_view> encoding_label, int64_t offset_ms);

}  // namespace player::parsers::sidecar

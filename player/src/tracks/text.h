// Subtitle records of the track model, as the manifest fills them. The
// subtitle stack owns their behaviour (format tests, labels, loading).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "manifest/scanners.h"
#include "tracks/segment_list.h"

namespace player::parsers::vtt {
struct VttCue;
}

namespace player::tracks::text {

using manifest::FontDownload;

struct TextRepresenation {
  uint32_t id = 0;
  std::string codecs;     // @codecs or ""
  std::string mime_type;  // @mimeType
  uint64_t bandwidth = 0;
  std::string base_url;
  std::string relative_url;                    // BaseURL text; may be empty
  std::optional<std::string> single_file_url;  // only without a SegmentBase and with a BaseURL
  std::optional<Segment> init_segment;         // present with a SegmentBase
  std::optional<Segment> index_segment;
  SegmentList segments;  // empty without an index or when it could not be read
  std::vector<FontDownload> font_downloads;  // the set's, with absolute URLs
  // Present only for side-loaded files; shared and never modified.
  std::shared_ptr<const std::vector<parsers::vtt::VttCue>> sideloaded_cues;

  // codecs "ass"/"ssa" or an SSA/ASS MIME type, letter case ignored.
  bool is_ass() const;
  // codecs beginning "wvtt", or MIME "text/vtt" or "application/x-mpegurl" (case matters).
  bool is_webvtt() const;
  // "ASS", "WebVTT", "TTML", else codecs, else the MIME type.
  std::string_view codec_short() const;
  // "{codec} · {n} cues" for side-loaded files, else "{codec} · {kbps} kbps"
  // (the codec alone below 500 bit/s).
  std::string label() const;
};

struct TextAdaptation {
  std::string language;
  std::vector<std::string> roles;
  std::vector<TextRepresenation> representations;
  uint32_t id = 0;

  // A role exactly "forced-subtitle" or "forced_subtitle".
  bool is_forced() const;
};

}  // namespace player::tracks::text

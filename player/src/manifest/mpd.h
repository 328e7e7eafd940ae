// The MPD model: one static on-demand presentation, read from the manifest
// text by a strict reader (see mpd_reader.cpp for the acceptance rules).
//
// Every record owns its strings; nothing points into the manifest text, so a
// Manifest may be moved and copied freely. A finished Manifest is immutable and
// may be read from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "utils/result.h"

namespace player::manifest {

// A descriptor such as Role.
struct Property {
  std::string scheme_id_uri;
  std::optional<std::string> value;
};

struct BaseURL {
  std::string text;
};

struct Initialization {
  std::string range;  // "first-last", as written
};

struct SegmentBase {
  std::string index_range;  // "first-last", as written
  Initialization initialization;
};

struct Representation {
  std::string id;  // as written; the text scanners find the representation by it
  uint64_t bandwidth = 0;  // bits per second
  std::string mime_type;   // inherited from the set when empty
  std::optional<std::string> codecs;  // inherited from the set when absent
  std::optional<uint32_t> width;
  std::optional<uint32_t> height;
  std::optional<std::string> frame_rate;
  std::optional<std::string> sar;
  std::optional<uint32_t> audio_sampling_rate;  // Hz
  std::optional<std::string> audio_channel_configuration;
  BaseURL base_url;
  std::optional<SegmentBase> segment_base;
  uint32_t numeric_id = 0;  // set by MPD::normalize
};

struct AdaptationSet {
  uint32_t id = 0;
  std::string content_type;  // derived by MPD::normalize when empty
  std::optional<bool> subsegment_alignment;
  std::optional<uint32_t> max_width;
  std::optional<uint32_t> max_height;
  std::optional<std::string> frame_rate;
  std::optional<std::string> par;
  std::optional<std::string> lang;
  std::optional<std::string> mime_type;
  std::optional<std::string> codecs;
  std::vector<Property> roles;
  std::vector<Representation> representations;
};

struct Period {
  std::vector<AdaptationSet> adaptation_sets;
};

struct MPD {
  std::string media_presentation_duration;  // ISO 8601 duration text
  std::vector<Period> periods;

  // Inheritance of mime type and codecs, derived content types, numeric ids.
  void normalize();
};

// Reads the manifest text into the model without normalising it. The error
// text describes the first fault ("missing field `@id`", "duplicate field
// `BaseURL`", a malformed-XML position...).
Result<MPD, std::string> read_mpd(std::string_view text);

// Numeric form of a representation id: digits with an optional leading "+",
// at most 4294967295; nullopt for anything else.
std::optional<uint32_t> parse_numeric_id(std::string_view id);

// The manifest as the player receives it: the text exactly as downloaded and
// its parsed, normalised model.
struct Manifest {
  std::string content;
  MPD mpd;

  // Parses and normalises `content`; on failure logs "Failed to parse MPD: {}"
  // (target "player::manifest") and returns the error "Failed to parse MPD".
  static Result<Manifest> from_content(std::string content);

  // The body of a manifest download: a strict UTF-8 check, then from_content.
  // An invalid body gives "manifest download: response not utf-8: {}".
  // Manifest::new (the networked form) is this plus the HTTP GET.
  static Result<Manifest> from_download(std::string_view body);
};

// nullopt when `bytes` is valid UTF-8, else a description of the first
// invalid sequence.
std::optional<std::string> utf8_error(std::string_view bytes);

}  // namespace player::manifest

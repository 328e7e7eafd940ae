// Answer models of the service API, read from the whole answer text.
//
// Common reading rules: a model is a JSON object (keys exact, any order,
// unknown keys skipped) or a JSON array of its field values in declared
// order. A duplicate key, a missing required key, a null where none is
// allowed, a wrong type or trailing text fails the whole answer; there is no
// partial list. Error texts are the JSON reader's, with its position.
//
// Plain values: owned by the caller, copied freely, any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/models/api_models_fields.h"
#include "utils/json.h"
#include "utils/result.h"

namespace api::models {

struct MediaInfo {
  std::optional<std::string> video_format;  // "videoFormat", see video_format_label
  bool dv = false;
  bool hdr = false;
  std::optional<std::string> audio_format;  // "audioFormat", see audio_format_label
  std::optional<std::string> audio;         // audio language codes, one text
  std::optional<std::string> subtitles;     // subtitle language codes, one text

  MediaInfo clone() const { return *this; }
  friend bool operator==(const MediaInfo&, const MediaInfo&) = default;
};

// One catalogue entry. `type` is held exactly as sent ("movie", "show",
// "episode" or anything else).
struct MediaItem {
  int32_t id = 0;
  std::optional<int32_t> parent_id;
  std::string type;
  bool adult = false;
  std::optional<int32_t> number;
  std::optional<std::string> title;
  std::string description;
  std::optional<std::string> original_language;
  int32_t runtime = 0;  // minutes
  int32_t year = 0;
  std::optional<std::vector<int32_t>> genres;
  std::optional<std::string> poster;
  std::optional<std::string> backdrop;
  std::optional<std::vector<std::string>> stills;
  std::optional<float> progress;  // percent, 0 to 100
  std::optional<bool> is_finished;
  std::optional<MediaInfo> media_info;
  std::optional<UtcTime> last_watched_on;  // unreadable text reads as absent

  MediaItem clone() const { return *this; }
  friend bool operator==(const MediaItem&, const MediaItem&) = default;
};

template <typename T>
struct ResponseItems {
  std::vector<T> items;
};

struct CastMember {
  int32_t person_id = 0;
  int32_t order = 0;
  std::optional<std::string> character;
  std::optional<std::string> name;
  std::optional<std::string> profile_path;
  std::optional<player::json::Value> gender;  // raw; see is_female
};

struct CastRole {
  std::optional<std::string> character;
};

struct PersonCredit {
  int32_t item_id = 0;
  std::optional<std::string> name;
  int32_t year = 0;
  std::optional<std::string> poster;
  std::vector<CastRole> casts;
};

struct Person {
  int32_t id = 0;
  std::optional<std::string> name;
  std::optional<std::string> bio;
  std::optional<std::string> place_of_birth;
  std::optional<std::string> birthday;  // the service's text, not parsed
  std::optional<std::string> deathday;
  std::optional<std::string> profile_path;
  std::optional<player::json::Value> gender;
};

struct Collection {
  int32_t id = 0;
  std::string title;
  std::string description;
};

struct LinkResponse {
  std::string valid_until;  // the service's text, not parsed
  std::string link;
};

struct ShowProgress {
  int32_t show_id = 0;
  int32_t season_id = 0;
  int32_t season_number = 0;
  int32_t episode_id = 0;
  int32_t episode_number = 0;
  bool continuation = false;
};

struct MediaProgress {
  int32_t id = 0;
  std::string type;
  float value = 0;
  bool finished = false;
};

struct MediaWatched {
  std::string type;
  int32_t id = 0;
  UtcTime watched_on;
};

struct MarkerItem {
  std::optional<std::string> type;
  int64_t start_ms = 0;
  int64_t end_ms = 0;
  std::optional<std::string> source;
};

// Reads one model from a JSON value (object or array form).
player::Result<MediaInfo> read_media_info(const player::json::Value& v);
player::Result<MediaItem> read_media_item(const player::json::Value& v);

// Reads an answer, already parsed, into T (ApiClient::get_answer hands it the
// body it parsed once). Provided for MediaItem, Person, Collection,
// LinkResponse, ShowProgress, MediaProgress,
// ResponseItems<MediaItem|CastMember|PersonCredit> and the top-level lists
// std::vector<MediaWatched|MarkerItem>.
template <typename T>
player::Result<T> read_answer(const player::json::Value& v);

// The same from the whole answer text.
template <typename T>
player::Result<T> parse_answer(std::string_view body) {
  auto v = player::json::parse(body);
  if (!v.ok()) return player::Err(std::move(v).error());
  return read_answer<T>(*v);
}

}  // namespace api::models

// Field readers of the service's loosely typed JSON values, and the small
// text helpers of the API layer. Pure functions; any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "utils/json.h"
#include "utils/result.h"

namespace api {

// Percent-encodes every byte outside A-Z a-z 0-9 - . _ ~ as "%XX" (upper case).
std::string url_encode(std::string_view text);
// url_encode for one path segment: a segment that would be exactly "." or ".."
// has its dots encoded, since a URL normaliser folds dot-segments away and the
// request would reach another route.
std::string path_segment(std::string_view text);

namespace models {

using UtcTime = std::chrono::sys_time<std::chrono::nanoseconds>;

// A string (Str) or a signed 64-bit integer (Int).
using StrOrInt = std::variant<std::string, int64_t>;

// A date-time text with an offset, or without one (read as UTC). Surrounding
// white space is ignored. Fails with the invalid-type error for a non-string
// and with "bad timestamp \"text\"" for an unreadable text.
player::Result<UtcTime> de_utc(const player::json::Value& v);
// Null or an unreadable text gives nullopt; only a non-string, non-null fails.
player::Result<std::optional<UtcTime>> de_utc_or_null(const player::json::Value& v);

// Null gives nullopt; a string Str, an integer in the i64 range Int; anything
// else fails with "data did not match any variant of untagged enum StrOrInt".
player::Result<std::optional<StrOrInt>> de_str_or_int(const player::json::Value& v);

// Keeps alphanumeric characters (Unicode-aware) lower-cased, drops the rest:
// "Mac OS X" -> "macosx".
std::string normalize(std::string_view text);
// marker occurs in text, ignoring ASCII case only.
bool has(std::string_view text, std::string_view marker);

// Title-detail info tag labels; unknown codes come back unchanged.
std::string audio_format_label(std::string_view code);
std::string video_format_label(std::string_view code);

// 1, "1" or "female" (ASCII case ignored); everything else, nullptr included, false.
bool is_female(const player::json::Value* gender);
inline bool is_female(const std::optional<player::json::Value>& gender) {
  return gender && is_female(&*gender);
}

}  // namespace models
}  // namespace api

// Request paths of the service API, one function per endpoint of the REST
// facade (api/api_facade.h). Each path is produced here and nowhere else: the
// text is also the key under which the API client coalesces GETs and
// remembers failures, so its form must never drift.
//
// Rules: relative to the API base, no leading "/"; integers in decimal (a
// negative one keeps its minus); texts either inserted raw or encoded, as
// each function says: a path segment with api::path_segment (url_encode, a
// text of "." or ".." with its dots encoded so that it stays a segment), a
// query value with api::url_encode; "page" before "pageSize".
//
// A raw segment that may come from server data or the environment (a kind,
// a category) is checked first: it goes into a request that carries the
// bearer token, so it must not be able to change the path's shape. A kind
// must be one of kKnownKinds; a category one path segment of unreserved
// characters (A-Z a-z 0-9 - . _ ~, not "." or ".."). Failures: "unknown
// kind \"x\"" and "not a category: \"x\"". Valid texts are inserted unchanged.
//
// Pure functions; any thread.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "utils/result.h"

namespace api::paths {

inline constexpr std::array<std::string_view, 4> kKnownKinds{"movie", "show", "season", "episode"};

player::Result<std::string> checked_kind(std::string_view kind);
player::Result<std::string> checked_category(std::string_view category);

player::Result<std::string> movies(std::string_view category, int32_t page);  // category raw
std::string movie_detail(int32_t id);
std::string movies_by_genre(int32_t genre, int32_t page);
player::Result<std::string> shows(std::string_view category, int32_t page);  // category raw
std::string show_detail(int32_t id);
std::string shows_by_genre(int32_t genre, int32_t page);
std::string show_seasons(int32_t id);
std::string season_episodes(int32_t season_id);
std::string episode(int32_t id);
std::string episode_detail(int32_t id);
std::string next_episode(int32_t parent_id, int32_t episode_id);
player::Result<std::string> markers(std::string_view kind, int32_t id);  // kind raw
std::string cast(std::string_view kind, int32_t id, int32_t page);        // kind encoded
std::string similar(std::string_view kind, int32_t id, int32_t page_size);
std::string recommendations(int32_t page, int32_t page_size);
std::string movie_collection(int32_t movie_id);
std::string collection_items(int32_t collection_id);
std::string person(int32_t id);
std::string person_credits(int32_t id, std::string_view credit_kind);  // kind encoded
std::string search(std::string_view query, int32_t page);              // query encoded
std::string search_top(int32_t page);
std::string link(int32_t number, std::string_view rest);  // rest encoded
std::string movie_progress(int32_t id);
std::string show_progress(int32_t id);
inline constexpr std::string_view kProgressSave = "progress/save";
std::string progress_delete(std::string_view kind, int32_t id);  // kind encoded
std::string watched(std::string_view kind, int32_t id, int32_t page, int32_t page_size);
std::string watchlist_items(int32_t page);
std::string watchlist_add(std::string_view kind, int32_t id);
std::string watchlist_remove(std::string_view kind, int32_t id);
std::string watchlist_exist(std::string_view kind, int32_t id);
inline constexpr std::string_view kDevices = "Device/Devices";
inline constexpr std::string_view kDeviceInLimit = "Device/InLimit";
std::string device_remove(std::string_view device_id);  // encoded
// Not an operation of the facade: the player fetches it (kind raw).
player::Result<std::string> manifest(std::string_view kind, int32_t id);

// A path as log lines show it: cut at its first "?" or "#", and the signed
// reference of a Link path (ASCII case ignored, leading "/" kept) written
// "Link/{id}/…".
std::string log_form(std::string_view path);

}  // namespace api::paths

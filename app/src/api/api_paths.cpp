/*
 * Formats the relative request paths of the service and shortens paths for logging. Numbers are
 * written straight into the text, while text arguments are either checked and inserted as they are
 * or encoded first. The checked builders return a Result and stop before formatting when the text
 * is refused; the others return a plain string. The functions share no changing state and need no
 * order of calls.
 */
#include "api/api_paths.h"

#include <algorithm>

#include <fmt/format.h>

#include "api/models/api_models_fields.h"
#include "utils/json.h"

namespace api::paths {
using player::Err;
using player::Error;
using player::Result;

namespace {

// Plain ASCII ranges, so the locale plays no part. "%" fails, which keeps out texts that are
// already encoded, and so do the bytes of non-ASCII UTF-8 characters.
bool unreserved(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

// Folds ASCII letters only: 'L' becomes 'l', and other bytes must match exactly.
bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = char(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = char(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

}  // namespace

// The match is exact, so "Movie" and an empty text are refused. The result is a copy and does not
// depend on the caller's view.
Result<std::string> checked_kind(std::string_view kind) {
  if (std::find(kKnownKinds.begin(), kKnownKinds.end(), kind) == kKnownKinds.end())
    return Err(Error::format("unknown kind {}", player::json::debug_quote(kind)));
  return std::string(kind);
}

// The empty text needs its own test because all_of is true for an empty range; "." and ".." need
// one because dots are unreserved. "top_rated" passes, "a/b" and "a?page=9" do not.
Result<std::string> checked_category(std::string_view category) {
  if (category.empty() || category == "." || category == ".." || !std::all_of(category.begin(), category.end(), unreserved))
    return Err(Error::format("not a category: {}", player::json::debug_quote(category)));
  return std::string(category);
}

Result<std::string> movies(std::string_view category, int32_t page) {
  // A refused category leaves the function here. For "popular" and page 2 the result is
  // "movie/popular?page=2".
  QM_TRY(std::string c, checked_category(category));
  return fmt::format("movie/{}?page={}", c, page);
}
std::string movie_detail(int32_t id) { return fmt::format("movie/{}/detail", id); }
std::string movies_by_genre(int32_t genre, int32_t page) { return fmt::format("movie/genre/{}?page={}", genre, page); }
Result<std::string> shows(std::string_view category, int32_t page) {
  QM_TRY(std::string c, checked_category(category));
  return fmt::format("show/{}?page={}", c, page);
}
std::string show_detail(int32_t id) { return fmt::format("show/{}/detail", id); }
std::string shows_by_genre(int32_t genre, int32_t page) { return fmt::format("show/genre/{}?page={}", genre, page); }
std::string show_seasons(int32_t id) { return fmt::format("show/{}/seasons", id); }
std::string season_episodes(int32_t season_id) { return fmt::format("season/{}/episodes", season_id); }
std::string episode(int32_t id) { return fmt::format("episode/{}", id); }
std::string episode_detail(int32_t id) { return fmt::format("episode/{}/detail", id); }
std::string next_episode(int32_t parent_id, int32_t episode_id) {
  return fmt::format("episode/next/{}/{}", parent_id, episode_id);
}
// An unknown kind ends in an error here, while cast and similar encode the kind and cannot fail.
Result<std::string> markers(std::string_view kind, int32_t id) {
  QM_TRY(std::string k, checked_kind(kind));
  return fmt::format("marker/{}/{}", k, id);
}
std::string cast(std::string_view kind, int32_t id, int32_t page) {
  return fmt::format("cast/{}/{}?page={}", path_segment(kind), id, page);
}
std::string similar(std::string_view kind, int32_t id, int32_t page_size) {
  return fmt::format("recommendation/{}/{}/similar?pageSize={}", path_segment(kind), id, page_size);
}
std::string recommendations(int32_t page, int32_t page_size) {
  return fmt::format("recommendation/items?page={}&pageSize={}", page, page_size);
}
// The capital M is part of the fixed text; changing its case would also change the key for
// coalesced GETs.
std::string movie_collection(int32_t movie_id) { return fmt::format("collection/Movie/{}", movie_id); }
std::string collection_items(int32_t collection_id) { return fmt::format("collection/{}/items", collection_id); }
std::string person(int32_t id) { return fmt::format("person/{}", id); }
std::string person_credits(int32_t id, std::string_view credit_kind) {
  return fmt::format("person/{}/{}", id, path_segment(credit_kind));
}
std::string search(std::string_view query, int32_t page) { return fmt::format("search/{}?page={}", path_segment(query), page); }
std::string search_top(int32_t page) { return fmt::format("search/top?page={}", page); }
// log_form recognises this "Link/" prefix and hides what follows the number, so the two must
// change together.
std::string link(int32_t number, std::string_view rest) { return fmt::format("Link/{}/{}", number, path_segment(rest)); }
std::string movie_progress(int32_t id) { return fmt::format("progress/movie/{}", id); }
std::string show_progress(int32_t id) { return fmt::format("progress/show/{}", id); }
std::string progress_delete(std::string_view kind, int32_t id) { return fmt::format("progress/{}/{}", path_segment(kind), id); }
std::string watched(std::string_view kind, int32_t id, int32_t page, int32_t page_size) {
  return fmt::format("progress/watched/{}/{}?page={}&pageSize={}", path_segment(kind), id, page, page_size);
}
std::string watchlist_items(int32_t page) { return fmt::format("watchlist/items?page={}", page); }
std::string watchlist_add(std::string_view kind, int32_t id) { return fmt::format("watchlist/{}/{}/add", path_segment(kind), id); }
std::string watchlist_remove(std::string_view kind, int32_t id) {
  return fmt::format("watchlist/{}/{}/remove", path_segment(kind), id);
}
std::string watchlist_exist(std::string_view kind, int32_t id) {
  return fmt::format("watchlist/{}/{}/exist", path_segment(kind), id);
}
std::string device_remove(std::string_view device_id) {
  return fmt::format("Device/Remove?deviceId={}", url_encode(device_id));
}
Result<std::string> manifest(std::string_view kind, int32_t id) {
  QM_TRY(std::string k, checked_kind(kind));
  return fmt::format("manifest/{}/{}", k, id);
}

// "/Link/12/abc?x=1" becomes "/Link/12/…", and "movie/5/detail?x=1" becomes "movie/5/detail".
std::string log_form(std::string_view path) {
  // With neither mark present both finds give npos, and substr then keeps the whole path.
  const std::string_view cut = path.substr(0, std::min(path.find('?'), path.find('#')));
  // For a path of slashes alone the search gives npos; the clamp to the size keeps substr in
  // range.
  const std::size_t lead = std::min(cut.find_first_not_of('/'), cut.size());
  const std::string_view rest = cut.substr(lead);
  constexpr std::string_view kLink = "Link/";
  if (rest.size() > kLink.size() && iequals(rest.substr(0, kLink.size()), kLink)) {
    // The search starts behind "Link/", so it finds the slash after the number: index 7 in
    // "Link/12/abc". With nothing behind that slash there is nothing to hide and the path stays as
    // it is.
    const std::size_t slash = rest.find('/', kLink.size());
    if (slash != std::string_view::npos && slash + 1 < rest.size())
      return fmt::format("{}…", cut.substr(0, lead + slash + 1));
  }
  return std::string(cut);
}

}  // namespace api::paths

/*
 * Answers the catalogue part of the service API from one in-memory catalogue. A request path is
 * split into decoded segments and a query map, and the first segment picks the function for that
 * area, which reads the catalogue and builds a JSON answer. Most title lists are collected as
 * "kind:id" keys and turned into items at the end, where the user's progress is merged in. Saving
 * or deleting progress, editing the watchlist and listing or removing devices change the shared
 * catalogue, so later requests see the result.
 */
#include "catalogue_routes.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>

#include "media_routes.h"
#include "utils/json_writer.h"
#include "utils/rfc3339.h"

namespace localsvc::server {
namespace json = player::json;
using json::Value;

namespace {

constexpr int32_t kPageSize = 20;
constexpr std::string_view kApi = "/api/";

// Holds the request by reference, so it must not outlive it. The first segment is the area; the
// functions below tell routes apart by the number of segments before they index into them.
struct Call {
  const Request& req;
  std::vector<std::string> seg;  // path segments after "/api/", percent-decoded
  std::map<std::string, std::string> query;

  size_t size() const { return seg.size(); }
  bool is(size_t i, std::string_view text) const { return i < seg.size() && seg[i] == text; }
};

Response error(unsigned status, std::string_view message) {
  json::Writer w;
  w.begin_object().key("error").write_string(message).end_object();
  return json_response(status, w.take());
}

Response answer(const Value& v) { return json_response(200, json::to_string(v)); }

Response no_content() {
  Response r;
  r.status = 204;
  return r;
}

// Accepts the text only if all of it is one number that fits 32 bits. A leading minus is read, a
// leading plus is not, and empty text gives nullopt.
std::optional<int32_t> parse_i32(std::string_view text) {
  int32_t v = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || p != text.data() + text.size() || text.empty()) return std::nullopt;
  return v;
}

std::string now_text() {
  return player::rfc3339::format_seconds(std::chrono::time_point_cast<std::chrono::seconds>(std::chrono::system_clock::now()));
}

// A query number, its fallback when absent; nullopt when present but not a
// number of at least `min`.
std::optional<int32_t> query_int(const Call& c, const std::string& key, int32_t fallback, int32_t min) {
  auto it = c.query.find(key);
  if (it == c.query.end()) return fallback;
  auto v = parse_i32(it->second);
  if (!v || *v < min) return std::nullopt;
  return v;
}

// Pages count from 1: page 3 of size 20 covers indexes 40 to 59. A page past the end is an empty
// list, not an error. Keys without an item are skipped and not made up for, so a page can be
// shorter than its size.
Value items_page(const Catalogue& cat, const std::vector<std::string>& keys, int32_t page, int32_t size) {
  json::Array out;
  const size_t first = static_cast<size_t>(page - 1) * static_cast<size_t>(size);
  for (size_t i = first; i < keys.size() && i < first + static_cast<size_t>(size); ++i) {
    Value v = cat.item_for_user(keys[i]);
    if (!v.is_null()) out.push_back(std::move(v));
  }
  return Value(json::Object{{"items", Value(std::move(out))}});
}

// page (and pageSize when the path takes one) from the query.
Response paged(const Catalogue& cat, const Call& c, const std::vector<std::string>& keys, bool takes_size = false,
               int32_t default_size = kPageSize) {
  auto page = query_int(c, "page", 1, 1);
  auto size = takes_size ? query_int(c, "pageSize", default_size, 1) : std::optional<int32_t>(default_size);
  if (!page || !size) return error(400, "bad page or pageSize");
  // A larger pageSize is cut to 200, not refused, and the cut value is also the step between
  // pages: pageSize=500 with page=2 starts at index 200.
  return answer(items_page(cat, keys, *page, std::min(*size, 200)));
}

std::vector<std::string> keys_of_ids(std::string_view kind, const std::vector<int32_t>& ids) {
  std::vector<std::string> out;
  out.reserve(ids.size());
  for (int32_t id : ids) out.push_back(title_key(kind, id));
  return out;
}

// Gives the following episode of the same season or, after the last one, the first episode of the
// next season that has any. After the last episode of a show there is none.
std::optional<int32_t> next_episode(const Catalogue& cat, int32_t episode_id) {
  auto place = cat.episode_place(episode_id);
  if (!place) return std::nullopt;
  // at() finds the season, because episode_place only returns seasons it has found in this same
  // map.
  const auto& eps = cat.episodes_of_season.at(place->first);
  if (place->second + 1 < eps.size()) return eps[place->second + 1];
  auto show = cat.show_of_episode(episode_id);
  if (!show) return std::nullopt;
  const auto& seasons = cat.seasons_of_show.at(*show);
  auto pos = std::find(seasons.begin(), seasons.end(), place->first);
  for (++pos; pos != seasons.end(); ++pos) {
    auto it = cat.episodes_of_season.find(*pos);
    if (it != cat.episodes_of_season.end() && !it->second.empty()) return it->second.front();
  }
  return std::nullopt;
}

// The most recently touched episode progress of a show.
std::optional<std::pair<int32_t, Catalogue::Progress>> latest_episode(const Catalogue& cat, int32_t show) {
  std::optional<std::pair<int32_t, Catalogue::Progress>> best;
  for (const auto& [key, p] : cat.progress) {
    if (key.rfind("episode:", 0) != 0) continue;
    // 8 is the length of "episode:", so "episode:400003" leaves "400003".
    auto id = parse_i32(std::string_view(key).substr(8));
    // An empty optional compares unequal to a number, so an episode that cannot be traced to a
    // show is skipped along with those of other shows.
    if (!id || cat.show_of_episode(*id) != show) continue;
    if (!best || p.touched > best->second.touched) best = std::pair{*id, p};
  }
  return best;
}

// Removes the progress of every episode of the show; how many went.
size_t erase_show_progress(Catalogue& cat, int32_t show) {
  size_t removed = 0;
  for (auto it = cat.progress.begin(); it != cat.progress.end();) {
    auto id = it->first.rfind("episode:", 0) == 0 ? parse_i32(std::string_view(it->first).substr(8)) : std::nullopt;
    if (id && cat.show_of_episode(*id) == show) {
      // erase returns the entry after the removed one; stepping the old iterator would use one
      // that is no longer valid.
      it = cat.progress.erase(it);
      ++removed;
    } else {
      ++it;
    }
  }
  return removed;
}

// Titles the user is part way through, most recent first.
std::vector<std::string> in_progress(const Catalogue& cat, std::string_view kind) {
  std::vector<std::pair<uint64_t, std::string>> found;
  if (kind == "movie") {
    for (const auto& [key, p] : cat.progress) {
      // Progress read from the data set is not checked against its items, so entries for unknown
      // titles are dropped here.
      if (key.rfind("movie:", 0) == 0 && !p.finished && cat.items.count(key)) found.emplace_back(p.touched, key);
    }
  } else {
    for (int32_t show : cat.shows) {
      auto latest = latest_episode(cat, show);
      if (!latest) continue;
      // A show is represented by its latest episode. Once that one is finished, the show stays in
      // the list only while there is a next episode to go on with.
      if (latest->second.finished && !next_episode(cat, latest->first)) continue;
      found.emplace_back(latest->second.touched, title_key("show", show));
    }
  }
  // Each recorded progress has its own touch number, so no two entries tie and the order does not
  // depend on the hash map.
  std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  std::vector<std::string> out;
  for (auto& f : found) out.push_back(std::move(f.second));
  return out;
}

// {kind}/{id} at segments i, i+1 naming a title of the data set.
std::optional<std::string> title_at(const Catalogue& cat, const Call& c, size_t i) {
  if (i + 1 >= c.size()) return std::nullopt;
  auto id = parse_i32(c.seg[i + 1]);
  if (!id) return std::nullopt;
  // The key is rebuilt from the parsed number, so "movie/01001" also finds "movie:1001".
  auto key = title_key(c.seg[i], *id);
  if (!cat.items.count(key)) return std::nullopt;
  return key;
}

Response not_found() { return error(404, "not found"); }
Response wrong_method() { return error(405, "method not allowed"); }

// Text that is not an id is answered with 400, and a proper id that names no item with 404.
Response item_answer(const Catalogue& cat, std::string_view kind, std::string_view id_text) {
  auto id = parse_i32(id_text);
  if (!id) return error(400, "bad id");
  auto key = title_key(kind, *id);
  if (!cat.items.count(key)) return not_found();
  return answer(cat.item_for_user(key));
}

// Two segments name a list, either the user's progress or a category such as "movie/trendings".
// With three, the genre form is tested first because its fixed word stands where the other forms
// have the id.
Response movies_or_shows(const Catalogue& cat, const Call& c) {
  const std::string& kind = c.seg[0];
  if (c.size() == 2) {
    if (c.seg[1] == "progress") return paged(cat, c, in_progress(cat, kind));
    auto it = cat.lists.find(kind + "/" + c.seg[1]);
    if (it == cat.lists.end()) return error(404, "no such category");
    return paged(cat, c, it->second);
  }
  if (c.size() == 3 && c.seg[1] == "genre") {
    auto genre = parse_i32(c.seg[2]);
    if (!genre) return error(400, "bad genre");
    std::vector<std::string> keys;
    for (int32_t id : kind == "movie" ? cat.movies : cat.shows) {
      const Value* genres = cat.item(kind, id)->find("genres");
      if (!genres || !genres->is_array()) continue;
      for (const auto& g : genres->as_array()) {
        if (g.is_int() && g.as_int() == *genre) {
          keys.push_back(title_key(kind, id));
          // Stops at the first match, so a title that names the genre twice is listed once.
          break;
        }
      }
    }
    return paged(cat, c, keys);
  }
  if (c.size() == 3 && c.seg[2] == "detail") return item_answer(cat, kind, c.seg[1]);
  if (c.size() == 3 && kind == "show" && c.seg[2] == "seasons") {
    auto id = parse_i32(c.seg[1]);
    if (!id) return error(400, "bad id");
    auto it = cat.seasons_of_show.find(*id);
    if (it == cat.seasons_of_show.end()) return not_found();
    // Asks for page 1 with a size far above any list here, so all seasons come back at once and no
    // paging is read from the query.
    return answer(items_page(cat, keys_of_ids("season", it->second), 1, INT32_MAX / 2));
  }
  return not_found();
}

Response seasons_and_episodes(const Catalogue& cat, const Call& c) {
  if (c.seg[0] == "season") {
    if (c.size() != 3 || c.seg[2] != "episodes") return not_found();
    auto id = parse_i32(c.seg[1]);
    if (!id) return error(400, "bad id");
    auto it = cat.episodes_of_season.find(*id);
    if (it == cat.episodes_of_season.end()) return not_found();
    return answer(items_page(cat, keys_of_ids("episode", it->second), 1, INT32_MAX / 2));
  }
  if (c.size() == 2) return item_answer(cat, "episode", c.seg[1]);
  if (c.size() == 3 && c.seg[2] == "detail") return item_answer(cat, "episode", c.seg[1]);
  if (c.size() == 4 && c.seg[1] == "next") {
    auto parent = parse_i32(c.seg[2]);
    auto id = parse_i32(c.seg[3]);
    if (!parent || !id) return error(400, "bad id");
    auto place = cat.episode_place(*id);
    // The parent in the path must be the season the given episode is in. The episode that follows
    // may still belong to a later season.
    if (!place || place->first != *parent) return not_found();
    auto next = next_episode(cat, *id);
    if (!next) return error(404, "no next episode");
    return answer(cat.item_for_user(title_key("episode", *next)));
  }
  return not_found();
}

// Serves the areas that describe or relate titles, and also receives any first segment the
// dispatcher does not know, which then falls through to the final 404.
Response title_extras(const Catalogue& cat, const Call& c) {
  const std::string& what = c.seg[0];
  if (what == "marker" && c.size() == 3) {
    auto key = title_at(cat, c, 1);
    if (!key) return not_found();
    auto it = cat.markers.find(*key);
    // A known title without markers gives an empty array; only an unknown title is a 404.
    return answer(it == cat.markers.end() ? Value(json::Array{}) : it->second);
  }
  if (what == "cast" && c.size() == 3) {
    auto key = title_at(cat, c, 1);
    if (!key) return not_found();
    auto page = query_int(c, "page", 1, 1);
    if (!page) return error(400, "bad page");
    json::Array out;
    if (auto it = cat.cast.find(*key); it != cat.cast.end() && it->second.is_array()) {
      const auto& all = it->second.as_array();
      // Cast lists have a fixed page size: page 2 covers indexes 20 to 39.
      for (size_t i = static_cast<size_t>(*page - 1) * kPageSize; i < all.size() && i < static_cast<size_t>(*page) * kPageSize; ++i)
        out.push_back(all[i]);
    }
    return answer(Value(json::Object{{"items", Value(std::move(out))}}));
  }
  if (what == "recommendation" && c.size() == 2 && c.seg[1] == "items") return paged(cat, c, cat.recommendations, true);
  if (what == "recommendation" && c.size() == 4 && c.seg[3] == "similar") {
    auto key = title_at(cat, c, 1);
    if (!key) return not_found();
    // Titles of the same kind that share the first genre.
    const Value* genres = cat.items.at(*key).find("genres");
    // Stays empty when the title has no genres or the first is not an integer; every candidate is
    // then skipped and the answer is an empty list.
    std::optional<int64_t> first;
    if (genres && genres->is_array() && !genres->as_array().empty() && genres->as_array()[0].is_int())
      first = genres->as_array()[0].as_int();
    std::vector<std::string> keys;
    for (int32_t id : c.seg[1] == "movie" ? cat.movies : c.seg[1] == "show" ? cat.shows : std::vector<int32_t>{}) {
      auto k = title_key(c.seg[1], id);
      const Value* g = cat.items.at(k).find("genres");
      if (k == *key || !first || !g || !g->is_array()) continue;
      for (const auto& e : g->as_array()) {
        // Only the requested title's first genre counts, but it may stand anywhere in the
        // candidate's list: [3, 7] matches [7, 3] and not [7].
        if (e.is_int() && e.as_int() == *first) {
          keys.push_back(k);
          break;
        }
      }
    }
    auto size = query_int(c, "pageSize", kPageSize, 1);
    if (!size) return error(400, "bad pageSize");
    return answer(items_page(cat, keys, 1, std::min(*size, 200)));
  }
  if (what == "collection" && c.size() == 3 && c.seg[1] == "Movie") {
    auto id = parse_i32(c.seg[2]);
    if (!id) return error(400, "bad id");
    auto it = cat.collection_of_movie.find(*id);
    if (it == cat.collection_of_movie.end()) return error(404, "no collection");
    // at() finds the entry, because loading stores every collection whose id it has put into
    // collection_of_movie.
    return answer(cat.collections.at(it->second).head);
  }
  if (what == "collection" && c.size() == 3 && c.seg[2] == "items") {
    auto id = parse_i32(c.seg[1]);
    if (!id) return error(400, "bad id");
    auto it = cat.collections.find(*id);
    if (it == cat.collections.end()) return not_found();
    return answer(items_page(cat, keys_of_ids("movie", it->second.movies), 1, INT32_MAX / 2));
  }
  if (what == "person" && (c.size() == 2 || c.size() == 3)) {
    auto id = parse_i32(c.seg[1]);
    if (!id) return error(400, "bad id");
    auto it = cat.persons.find(*id);
    if (it == cat.persons.end()) return not_found();
    if (c.size() == 2) return answer(it->second);
    if (c.seg[2] != "movie" && c.seg[2] != "show") return error(404, "no such credit kind");
    auto cr = cat.credits.find(c.seg[1] + "/" + c.seg[2]);
    // A person without credits of this kind gets an empty list, while an unknown person was
    // already answered with 404.
    return answer(Value(json::Object{{"items", cr == cat.credits.end() ? Value(json::Array{}) : cr->second}}));
  }
  return not_found();
}

// Changes only A to Z, independent of the locale. Bytes of other letters stay as they are, so
// those match only in the same case.
std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& ch : out) {
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  }
  return out;
}

// Finds titles that contain the decoded text anywhere, ignoring ASCII case. Results are not
// ranked: movies come first, then shows, each in data-set order. The word "top" selects the
// prepared list instead.
Response search(const Catalogue& cat, const Call& c) {
  if (c.size() != 2) return not_found();
  if (c.seg[1] == "top") return paged(cat, c, cat.top_searches);
  const std::string needle = ascii_lower(c.seg[1]);
  std::vector<std::string> keys;
  for (std::string_view kind : {"movie", "show"}) {
    for (int32_t id : kind == "movie" ? cat.movies : cat.shows) {
      const Value* t = cat.item(kind, id)->find("title");
      if (t && t->is_string() && ascii_lower(t->as_string()).find(needle) != std::string::npos)
        keys.push_back(title_key(kind, id));
    }
  }
  return paged(cat, c, keys);
}

// Checks the whole body and the title before changing anything, so a refused request leaves
// progress and history as they were.
Response progress_save(Catalogue& cat, const Request& req) {
  auto body = json::parse(req.body);
  if (!body.ok() || !body->is_object()) return error(400, "body is not a JSON object");
  const Value* finished = body->find("finished");
  const Value* media = body->find("media");
  const Value* value = body->find("value");
  const Value* id = media ? media->find("id") : nullptr;
  const Value* type = media ? media->find("type") : nullptr;
  if (!finished || !finished->is_bool() || !id || !id->is_int() || !type || !type->is_string() || !value ||
      !(value->is_number() || value->is_null()))
    return error(400, "expected {\"finished\":bool,\"media\":{\"id\":int,\"type\":text},\"value\":number}");
  // The range is checked before narrowing to 32 bits, since a larger id could otherwise turn into
  // that of another title.
  if (id->as_int() < INT32_MIN || id->as_int() > INT32_MAX) return error(400, "bad id");
  auto key = title_key(type->as_string(), static_cast<int32_t>(id->as_int()));
  if (!cat.items.count(key)) return not_found();
  double v = value->is_null() ? 0.0 : value->as_number();
  // A null value keeps the stored position: with 0.4 on record, null and finished true store 0.4
  // as finished. Without a record it becomes 0.
  if (value->is_null()) {
    if (auto it = cat.progress.find(key); it != cat.progress.end()) v = it->second.value;
  }
  const std::string when = now_text();
  cat.record_progress(key, v, finished->as_bool(), when);
  if (finished->as_bool()) {
    // Each finished save adds an entry, so watching a title again is recorded again. Appending
    // keeps the history oldest first.
    cat.history.push_back(Value(json::Object{{"type", *type}, {"id", *id}, {"watchedOn", Value(when)}}));
  }
  return no_content();
}

// Tells the routes apart by segment count: two for saving, four for the watch history of a title,
// three for reading or deleting the progress of one title. Methods are checked per route because
// the dispatcher passes all of them on.
Response progress(Catalogue& cat, const Call& c) {
  const std::string& m = c.req.method;
  if (c.size() == 2 && c.seg[1] == "save") return m == "POST" ? progress_save(cat, c.req) : wrong_method();
  if (c.size() == 4 && c.seg[1] == "watched") {
    if (m != "GET") return wrong_method();
    auto key = title_at(cat, c, 2);
    if (!key) return not_found();
    auto page = query_int(c, "page", 1, 1);
    auto size = query_int(c, "pageSize", 50, 1);
    if (!page || !size) return error(400, "bad page or pageSize");
    // Collects pointers so that only the entries of the requested page are copied. They stay valid
    // because the history is not changed during this call.
    std::vector<const Value*> mine;
    // Walks the history backwards to answer newest first.
    for (auto it = cat.history.rbegin(); it != cat.history.rend(); ++it) {
      const Value* t = it->find("type");
      const Value* i = it->find("id");
      if (t && i && t->is_string() && i->is_int() && title_key(t->as_string(), static_cast<int32_t>(i->as_int())) == *key)
        mine.push_back(&*it);
    }
    json::Array out;
    const size_t first = static_cast<size_t>(*page - 1) * static_cast<size_t>(*size);
    for (size_t i = first; i < mine.size() && i < first + static_cast<size_t>(*size); ++i) out.push_back(*mine[i]);
    return answer(Value(std::move(out)));
  }
  if (c.size() != 3) return not_found();
  if (m == "DELETE") {
    auto key = title_at(cat, c, 1);
    if (!key) return not_found();
    // A show keeps no progress of its own: what it shows comes from its
    // episodes, so removing it removes every episode's.
    size_t removed = cat.progress.erase(*key);
    // The id can be dereferenced without a check, as title_at has already parsed this segment.
    if (c.seg[1] == "show") removed += erase_show_progress(cat, *parse_i32(c.seg[2]));
    if (removed == 0) return error(404, "no progress");
    return no_content();
  }
  if (m != "GET") return wrong_method();
  auto id = parse_i32(c.seg[2]);
  if (!id) return error(400, "bad id");
  if (c.seg[1] == "movie") {
    auto it = cat.progress.find(title_key("movie", *id));
    if (it == cat.progress.end()) return error(404, "no progress");
    json::Writer w;
    w.begin_object().key("id").write_i64(*id).key("type").write_string("movie");
    w.key("value").write_f64(it->second.value).key("finished").write_bool(it->second.finished).end_object();
    return json_response(200, w.take());
  }
  if (c.seg[1] == "show") {
    auto latest = latest_episode(cat, *id);
    if (!latest) return error(404, "no progress");
    int32_t episode = latest->first;
    // An unfinished latest episode is returned itself, with continuation true. After a finished
    // one the answer moves to the next episode with continuation false; if the show has no further
    // episode, it stays on the finished one, also with false.
    bool continuation = !latest->second.finished;
    if (latest->second.finished) {
      if (auto next = next_episode(cat, episode)) episode = *next;
    }
    auto place = cat.episode_place(episode);
    const Value* season = cat.item("season", place->first);
    const Value* ep = cat.item("episode", episode);
    json::Writer w;
    w.begin_object().key("showId").write_i64(*id).key("seasonId").write_i64(place->first);
    w.key("seasonNumber").write_value(season && season->find("number") ? *season->find("number") : Value(1));
    w.key("episodeId").write_i64(episode);
    w.key("episodeNumber").write_value(ep && ep->find("number") ? *ep->find("number") : Value(1));
    w.key("continuation").write_bool(continuation).end_object();
    return json_response(200, w.take());
  }
  return not_found();
}

Response watchlist(Catalogue& cat, const Call& c) {
  const std::string& m = c.req.method;
  if (c.size() == 2 && c.seg[1] == "items") return m == "GET" ? paged(cat, c, cat.watchlist) : wrong_method();
  if (c.size() != 4) return not_found();
  auto key = title_at(cat, c, 1);
  if (!key) return not_found();
  auto pos = std::find(cat.watchlist.begin(), cat.watchlist.end(), *key);
  if (c.seg[3] == "exist") return m == "GET" ? json_response(200, pos != cat.watchlist.end() ? "true" : "false") : wrong_method();
  if (c.seg[3] == "add") {
    if (m != "PUT") return wrong_method();
    // Adding a title that is already listed moves it to the front without a duplicate. The
    // insertion takes begin() afresh because erasing invalidates the found position.
    if (pos != cat.watchlist.end()) cat.watchlist.erase(pos);
    cat.watchlist.insert(cat.watchlist.begin(), *key);
    return no_content();
  }
  if (c.seg[3] == "remove") {
    if (m != "DELETE") return wrong_method();
    if (pos != cat.watchlist.end()) cat.watchlist.erase(pos);
    // Removing a title that is not on the list succeeds as well, so the request can be repeated.
    return no_content();
  }
  return not_found();
}

// The requesting device joins the list once; its last use is now.
void register_caller(Catalogue& cat, const Request& req) {
  auto id = req.header("X-Device-Id");
  if (!id || id->empty()) return;
  const std::string device(*id);
  const std::string now = now_text();
  // The insertion succeeds only for an id not met before. A removed device is still in the set, so
  // it is not listed again, and the loop below finds nothing to update for it.
  if (cat.seen_devices.insert(device).second) {
    auto text = [&req](std::string_view name) { return Value(std::string(req.header(name).value_or(""))); };
    cat.devices.push_back(Value(json::Object{{"deviceId", Value(device)}, {"deviceName", text("X-Device-Name")},
                                             {"userAgent", text("User-Agent")}, {"ip", Value(req.peer_address)},
                                             {"lastUsage", Value(now)}, {"platform", text("X-Platform")},
                                             {"type", text("X-Type")}, {"client", text("X-Client")}}));
    return;
  }
  for (auto& d : cat.devices) {
    const Value* did = d.find("deviceId");
    if (did && did->is_string() && did->as_string() == device) {
      for (auto& [k, v] : d.as_object()) {
        if (k == "lastUsage") v = Value(now);
      }
    }
  }
}

Response devices(Catalogue& cat, const Call& c) {
  const std::string& m = c.req.method;
  if (c.size() != 2) return not_found();
  if (c.seg[1] == "Devices" || c.seg[1] == "InLimit") {
    if (m != "GET") return wrong_method();
    // The caller is registered before counting, so it takes part in the limit: with a limit of 3
    // and three other devices listed, a new caller makes four and gets false.
    register_caller(cat, c.req);
    if (c.seg[1] == "InLimit")
      return json_response(200, static_cast<int64_t>(cat.devices.size()) <= cat.device_limit ? "true" : "false");
    const std::string current(c.req.header("X-Device-Id").value_or(""));
    json::Array out;
    for (const auto& d : cat.devices) {
      Value copy = d;
      const Value* did = d.find("deviceId");
      // Depends on who is asking, so it is added to the copy and not stored with the device.
      copy.as_object().emplace_back("isCurrent", Value(did && did->is_string() && did->as_string() == current));
      out.push_back(std::move(copy));
    }
    return answer(Value(std::move(out)));
  }
  if (c.seg[1] == "Remove") {
    if (m != "DELETE") return wrong_method();
    auto it = c.query.find("deviceId");
    if (it == c.query.end() || it->second.empty()) return error(400, "deviceId missing");
    for (auto d = cat.devices.begin(); d != cat.devices.end(); ++d) {
      const Value* did = d->find("deviceId");
      if (!did || !did->is_string() || did->as_string() != it->second) continue;
      const Value* prot = d->find("isProtected");
      // The flag counts only when present and true; devices added by register_caller do not have
      // it.
      if (prot && prot->is_bool() && prot->as_bool()) return error(403, "device is protected");
      // Erasing invalidates the loop's iterator, so the function returns right after it.
      cat.devices.erase(d);
      return no_content();
    }
    return error(404, "no such device");
  }
  return not_found();
}

bool is_link_reference(std::string_view url) {
  auto colon = url.find(':');
  if (colon == std::string_view::npos || colon == 0 || colon + 1 >= url.size()) return false;
  return std::all_of(url.begin(), url.begin() + static_cast<std::ptrdiff_t>(colon),
                     [](char ch) { return (ch >= '0' && ch <= '9') || ch == '-' || ch == '+'; });
}

// Relative media addresses (BaseURL texts and font URLs) made absolute on
// the media prefix; link references stay for the client's Link lookup.
std::string absolute_media(std::string mpd, const std::string& base) {
  for (std::string_view open : {std::string_view("<BaseURL>"), std::string_view("dvb:url=\"")}) {
    // The value ends at the closing quote for the attribute and at the next tag for the element.
    const char close = open.back() == '"' ? '"' : '<';
    for (size_t at = mpd.find(open); at != std::string::npos; at = mpd.find(open, at + 1)) {
      const size_t start = at + open.size();
      const size_t end = mpd.find(close, start);
      if (end == std::string::npos) break;
      std::string_view url(mpd.data() + start, end - start);
      if (url.find("://") != std::string_view::npos || is_link_reference(url)) continue;
      // Inserting may move the text that url points into, so url is not used after this. The
      // offset at stays valid, and the search goes on just behind it.
      mpd.insert(start, base);
    }
  }
  return mpd;
}

Response manifest(const Catalogue& cat, const CatalogueOptions& o, const Call& c) {
  if (c.req.method != "GET") return wrong_method();
  const auto key = c.size() == 3 ? title_at(cat, c, 1) : std::nullopt;
  if (!key) return not_found();
  if (!o.media_dir) return error(404, "no media");
  // Titles outside the lipsync set all share the one manifest in the "title/" folder.
  const std::string folder = o.lipsync_titles.count(*key) ? "lipsync/" : "title/";
  std::ifstream in(*o.media_dir + "/" + folder + "manifest.mpd", std::ios::binary);
  if (!in) return error(404, "no media");
  std::stringstream text;
  text << in.rdbuf();
  // Using the host the client asked for makes the media addresses lead back to the same server
  // name.
  const std::string host(c.req.header("Host").value_or("localhost"));
  return text_response(200, absolute_media(text.str(), "https://" + host + o.media_prefix + folder),
                       "application/dash+xml");
}

std::optional<Call> split(const Request& req) {
  Call c{req, {}, {}};
  // Relies on the caller having checked that the path starts with the prefix.
  std::string_view rest = std::string_view(req.path).substr(kApi.size());
  while (!rest.empty()) {
    auto slash = rest.find('/');
    // Decoding comes after cutting at slashes, so "a%2Fb" stays one segment. A single trailing
    // slash adds no empty segment: "movie/" gives just "movie".
    auto piece = percent_decode(rest.substr(0, slash));
    if (!piece) return std::nullopt;
    c.seg.push_back(std::move(*piece));
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  std::string_view q = req.query;
  while (!q.empty()) {
    auto amp = q.find('&');
    auto pair = q.substr(0, amp);
    auto eq = pair.find('=');
    auto value = percent_decode(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1));
    if (!value) return std::nullopt;
    // emplace keeps the first value of a repeated name, so "page=2&page=5" means page 2. A name
    // without "=" gets an empty value.
    c.query.emplace(std::string(pair.substr(0, eq)), std::move(*value));
    if (amp == std::string_view::npos) break;
    q.remove_prefix(amp + 1);
  }
  return c;
}

}  // namespace

// Splits the path and hands the request to its area. The areas named first check methods
// themselves, as some of them accept changes; the rest only read, so one test for GET or HEAD
// covers them all and must stay between the two groups.
Response answer_catalogue(Catalogue& cat, const CatalogueOptions& options, const Request& req) {
  if (std::string_view(req.path).substr(0, kApi.size()) != kApi) return not_found();
  auto call = split(req);
  if (!call) return error(400, "bad percent escape");
  const Call& c = *call;
  if (c.seg.empty()) return not_found();
  const std::string& head = c.seg[0];
  const bool get = req.method == "GET" || req.method == "HEAD";
  if (head == "progress") return progress(cat, c);
  if (head == "watchlist") return watchlist(cat, c);
  if (head == "Device") return devices(cat, c);
  if (head == "manifest") return manifest(cat, options, c);
  if (!get) return wrong_method();
  if (head == "movie" || head == "show") return movies_or_shows(cat, c);
  if (head == "season" || head == "episode") return seasons_and_episodes(cat, c);
  if (head == "search") return search(cat, c);
  return title_extras(cat, c);
}

void register_catalogue_routes(Router& router, Catalogue catalogue, CatalogueOptions options) {
  // The handler is copied for each area below. Sharing the catalogue through a pointer lets all
  // copies see the same state; held by value, progress saved under one area would be missing in
  // the others.
  auto cat = std::make_shared<Catalogue>(std::move(catalogue));
  auto handler = SyncHandler([cat, options](const Request& r) { return answer_catalogue(*cat, options, r); });
  for (std::string_view area : {"movie", "show", "season", "episode", "marker", "cast", "recommendation",
                                "collection", "person", "search", "progress", "watchlist", "Device", "manifest"}) {
    router.add_prefix("*", std::string(kApi) + std::string(area) + "/", handler);
  }
}

}  // namespace localsvc::server

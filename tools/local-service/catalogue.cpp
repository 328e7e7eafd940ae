/*
 * Loads the data set into lookup tables and answers questions about it. Loading reads the file,
 * parses it and files each title once in a shared item table under its "kind:id" key, while
 * separate id lists keep the order of movies, shows, seasons and episodes. Lookups go from those
 * ids or keys back to the item table, and follow "parentId" upwards from episode to season to
 * show. Progress is held apart from the items and merged into a copy when one is requested.
 */
#include "catalogue.h"

#include <algorithm>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

namespace localsvc::server {
namespace json = player::json;
using json::Value;
using player::Err;
using player::Error;
using player::Result;

std::string title_key(std::string_view kind, int32_t id) { return fmt::format("{}:{}", kind, id); }

namespace {

Result<const json::Array*> array_at(const Value& doc, std::string_view key) {
  const Value* v = doc.find(key);
  if (!v || !v->is_array()) return Err(Error::format("catalogue: \"{}\" is not an array", key));
  return &v->as_array();
}

Result<const json::Object*> object_at(const Value& doc, std::string_view key) {
  const Value* v = doc.find(key);
  if (!v || !v->is_object()) return Err(Error::format("catalogue: \"{}\" is not an object", key));
  return &v->as_object();
}

Result<int32_t> id_of(const Value& item) {
  const Value* id = item.find("id");
  if (!id || !id->is_int()) return Err(Error("catalogue: an entry without an integer \"id\""));
  return static_cast<int32_t>(id->as_int());
}

// Seasons and episodes are grouped under member names, which are text even where they hold ids.
// std::stol throws when there are no digits or the value does not fit a long; the empty catch lets
// that fall through to the same error as trailing text, such as "12a", where only 2 of 3
// characters are used.
Result<int32_t> number_key(const std::string& text) {
  try {
    size_t used = 0;
    long v = std::stol(text, &used);
    if (used == text.size()) return static_cast<int32_t>(v);
  } catch (...) {
  }
  return Err(Error::format("catalogue: not a number: {}", text));
}

// [["movie", 1001], ...] -> {"movie:1001", ...}
Result<std::vector<std::string>> keys_of(const Value& v) {
  std::vector<std::string> out;
  if (!v.is_array()) return Err(Error("catalogue: a title list is not an array"));
  for (const auto& e : v.as_array()) {
    if (!e.is_array() || e.as_array().size() != 2 || !e.as_array()[0].is_string() || !e.as_array()[1].is_int())
      return Err(Error("catalogue: a title list entry is not [kind, id]"));
    out.push_back(title_key(e.as_array()[0].as_string(), static_cast<int32_t>(e.as_array()[1].as_int())));
  }
  return out;
}

// Replaces the first member of that name where it stands, or appends one, so laying progress over
// an item that already has such a member does not add a second. The value must already be an
// object.
void set_member(Value& object, std::string_view key, Value value) {
  for (auto& [k, v] : object.as_object()) {
    if (k == key) {
      v = std::move(value);
      return;
    }
  }
  object.as_object().emplace_back(std::string(key), std::move(value));
}

}  // namespace

Result<Catalogue> Catalogue::load_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Err(Error::format("catalogue: cannot open {}", path));
  std::stringstream text;
  text << in.rdbuf();
  json::ParseOptions options;
  auto doc = json::parse(text.str(), options);
  // Parse errors get the path added; errors about the shape of the document come from from_json
  // without it.
  if (!doc.ok()) return Err(std::move(doc).error().context(fmt::format("catalogue: reading {}", path)));
  return from_json(*doc);
}

// Builds the catalogue in a local and returns at the first error, so a caller gets a complete one
// or none. "top", "recommendations", "watchlist" and "deviceLimit" may be absent; the other
// sections must be there, even if empty.
Result<Catalogue> Catalogue::from_json(const Value& doc) {
  Catalogue c;
  auto add_items = [&c](const json::Array& list, std::vector<int32_t>* order) -> player::Status {
    for (const auto& item : list) {
      QM_TRY(int32_t id, id_of(item));
      const Value* type = item.find("type");
      if (!type || !type->is_string()) return Err(Error("catalogue: an entry without a \"type\""));
      // The key comes from the entry's own "type", not from the section it was found in. An entry
      // repeated under the same key replaces the earlier one.
      c.items[title_key(type->as_string(), id)] = item;
      if (order) order->push_back(id);
    }
    return player::ok_status();
  };
  QM_TRY(auto movies, array_at(doc, "movies"));
  QM_TRY_STATUS(add_items(*movies, &c.movies));
  QM_TRY(auto shows, array_at(doc, "shows"));
  QM_TRY_STATUS(add_items(*shows, &c.shows));
  QM_TRY(auto seasons, object_at(doc, "seasons"));
  for (const auto& [show, list] : *seasons) {
    QM_TRY(int32_t show_id, number_key(show));
    if (!list.is_array()) return Err(Error("catalogue: seasons are not an array"));
    // Indexing creates the show's list even when the section holds no seasons for it, so such a
    // show is still found later and has an empty list.
    QM_TRY_STATUS(add_items(list.as_array(), &c.seasons_of_show[show_id]));
  }
  QM_TRY(auto episodes, object_at(doc, "episodes"));
  for (const auto& [season, list] : *episodes) {
    QM_TRY(int32_t season_id, number_key(season));
    if (!list.is_array()) return Err(Error("catalogue: episodes are not an array"));
    QM_TRY_STATUS(add_items(list.as_array(), &c.episodes_of_season[season_id]));
  }
  QM_TRY(auto cast, object_at(doc, "cast"));
  for (const auto& [key, list] : *cast) c.cast[key] = list;
  QM_TRY(auto persons, array_at(doc, "persons"));
  for (const auto& p : *persons) {
    QM_TRY(int32_t id, id_of(p));
    c.persons[id] = p;
  }
  QM_TRY(auto credits, object_at(doc, "credits"));
  for (const auto& [person, kinds] : *credits) {
    if (!kinds.is_object()) return Err(Error("catalogue: credits are not an object"));
    // Person "77" with kind "movie" is filed as "77/movie", the form the person route looks up.
    for (const auto& [kind, list] : kinds.as_object()) c.credits[person + "/" + kind] = list;
  }
  QM_TRY(auto collections, array_at(doc, "collections"));
  for (const auto& col : *collections) {
    QM_TRY(int32_t id, id_of(col));
    CollectionEntry e;
    e.head = Value(json::Object{});
    // The head takes over all members but the movie list, so it can be sent as the description of
    // the collection.
    for (const auto& [k, v] : col.as_object()) {
      if (k != "items") e.head.as_object().emplace_back(k, v);
    }
    if (const Value* list = col.find("items"); list && list->is_array()) {
      for (const auto& m : list->as_array()) {
        if (!m.is_int()) continue;
        e.movies.push_back(static_cast<int32_t>(m.as_int()));
        // A movie named by several collections ends up pointing at the last one read.
        c.collection_of_movie[static_cast<int32_t>(m.as_int())] = id;
      }
    }
    c.collections[id] = std::move(e);
  }
  QM_TRY(auto markers, object_at(doc, "markers"));
  for (const auto& [key, list] : *markers) c.markers[key] = list;
  QM_TRY(auto lists, object_at(doc, "lists"));
  for (const auto& [name, list] : *lists) {
    QM_TRY(c.lists[name], keys_of(list));
  }
  if (const Value* top = doc.find("top")) {
    QM_TRY(c.top_searches, keys_of(*top));
  }
  if (const Value* rec = doc.find("recommendations")) {
    QM_TRY(c.recommendations, keys_of(*rec));
  }
  QM_TRY(auto progress, array_at(doc, "progress"));
  for (const auto& p : *progress) {
    const Value* type = p.find("type");
    const Value* value = p.find("value");
    if (!type || !type->is_string() || !value || !value->is_number())
      return Err(Error("catalogue: a progress entry without \"type\" or \"value\""));
    QM_TRY(int32_t id, id_of(p));
    const Value* finished = p.find("finished");
    const Value* when = p.find("lastWatchedOn");
    // Entries are recorded in document order, so a later one counts as more recently touched,
    // whatever its "lastWatchedOn" says.
    c.record_progress(title_key(type->as_string(), id), value->as_number(),
                      finished && finished->is_bool() && finished->as_bool(),
                      when && when->is_string() ? when->as_string() : std::string());
  }
  QM_TRY(auto history, array_at(doc, "history"));
  c.history.assign(history->begin(), history->end());
  if (const Value* wl = doc.find("watchlist")) {
    QM_TRY(c.watchlist, keys_of(*wl));
  }
  QM_TRY(auto devices, array_at(doc, "devices"));
  for (const auto& d : *devices) {
    const Value* id = d.find("deviceId");
    if (!id || !id->is_string()) return Err(Error("catalogue: a device without \"deviceId\""));
    // Listed devices count as seen, so a request from one of them updates its entry instead of
    // adding a second.
    c.seen_devices.insert(id->as_string());
    c.devices.push_back(d);
  }
  if (const Value* limit = doc.find("deviceLimit"); limit && limit->is_int()) c.device_limit = limit->as_int();
  return c;
}

const Value* Catalogue::item(std::string_view kind, int32_t id) const {
  auto it = items.find(title_key(kind, id));
  return it == items.end() ? nullptr : &it->second;
}

// Returns a null value for an unknown key, which items_page uses to leave the title out. The
// stored item is not changed.
Value Catalogue::item_for_user(const std::string& key) const {
  auto it = items.find(key);
  if (it == items.end()) return Value();
  Value out = it->second;
  if (auto p = progress.find(key); p != progress.end()) {
    set_member(out, "progress", Value(p->second.value));
    set_member(out, "isFinished", Value(p->second.finished));
    if (!p->second.last_watched_on.empty()) set_member(out, "lastWatchedOn", Value(p->second.last_watched_on));
  }
  return out;
}

// Follows the episode's "parentId" to the season's id list and returns the zero-based index there.
// Any broken step, such as a missing parent or an episode absent from that list, gives nullopt.
std::optional<std::pair<int32_t, size_t>> Catalogue::episode_place(int32_t episode_id) const {
  const Value* ep = item("episode", episode_id);
  if (!ep) return std::nullopt;
  const Value* parent = ep->find("parentId");
  if (!parent || !parent->is_int()) return std::nullopt;
  auto season = static_cast<int32_t>(parent->as_int());
  auto it = episodes_of_season.find(season);
  if (it == episodes_of_season.end()) return std::nullopt;
  auto pos = std::find(it->second.begin(), it->second.end(), episode_id);
  if (pos == it->second.end()) return std::nullopt;
  return std::pair{season, static_cast<size_t>(pos - it->second.begin())};
}

std::optional<int32_t> Catalogue::show_of_episode(int32_t episode_id) const {
  auto place = episode_place(episode_id);
  if (!place) return std::nullopt;
  const Value* season = item("season", place->first);
  const Value* parent = season ? season->find("parentId") : nullptr;
  if (!parent || !parent->is_int()) return std::nullopt;
  return static_cast<int32_t>(parent->as_int());
}

void Catalogue::record_progress(const std::string& key, double value, bool finished, std::string when) {
  auto& p = progress[key];
  p.value = value;
  p.finished = finished;
  p.last_watched_on = std::move(when);
  // Recency is a counter instead of a time, so two updates within the same second still have a
  // clear order.
  p.touched = next_touch++;
}

}  // namespace localsvc::server

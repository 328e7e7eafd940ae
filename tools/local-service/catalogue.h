// The catalogue the local service answers the service API from: the data set
// of scripts/gen-catalogue, read once at start-up, plus what the user changes
// while the service runs (My List, progress, watch history, removed
// devices), kept in memory only.
//
// Titles are keyed "kind:id" ("movie:1001", "episode:400003"). Items are kept
// as the JSON objects of the data set; answers copy them and lay the user's
// progress over them ("progress", "isFinished", "lastWatchedOn").
//
// Owned and used on the service's io thread only.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "utils/json.h"
#include "utils/result.h"

namespace localsvc::server {

std::string title_key(std::string_view kind, int32_t id);

struct Catalogue {
  struct Progress {
    double value = 0;
    bool finished = false;
    std::string last_watched_on;  // date-time text as sent to the client
    uint64_t touched = 0;         // higher: watched more recently
  };
  struct CollectionEntry {
    player::json::Value head;   // {"id", "title", "description", ...}
    std::vector<int32_t> movies;
  };

  // ---- the data set, read-only after load ----
  std::unordered_map<std::string, player::json::Value> items;  // movies, shows, seasons, episodes
  std::vector<int32_t> movies;                                 // in data-set order
  std::vector<int32_t> shows;
  std::map<int32_t, std::vector<int32_t>> seasons_of_show;     // in season order
  std::map<int32_t, std::vector<int32_t>> episodes_of_season;  // in episode order
  std::unordered_map<std::string, player::json::Value> cast;   // title key -> array of cast members
  std::map<int32_t, player::json::Value> persons;
  std::map<std::string, player::json::Value> credits;          // "{person}/{kind}" -> array
  std::map<int32_t, CollectionEntry> collections;
  std::map<int32_t, int32_t> collection_of_movie;
  std::unordered_map<std::string, player::json::Value> markers;  // title key -> array
  std::map<std::string, std::vector<std::string>> lists;         // "movie/trendings" -> title keys
  std::vector<std::string> top_searches;
  std::vector<std::string> recommendations;
  int64_t device_limit = 0;

  // ---- the user's state, changed by requests ----
  std::unordered_map<std::string, Progress> progress;
  std::vector<player::json::Value> history;  // MediaWatched objects, oldest first
  std::vector<std::string> watchlist;        // title keys, newest first
  std::vector<player::json::Value> devices;  // DeviceResponse objects without "isCurrent"
  std::set<std::string> seen_devices;        // ids ever listed (a removed one is not added back)
  uint64_t next_touch = 1;

  // Reads the data set written by scripts/gen-catalogue.
  static player::Result<Catalogue> load_file(const std::string& path);
  static player::Result<Catalogue> from_json(const player::json::Value& doc);

  const player::json::Value* item(std::string_view kind, int32_t id) const;
  // A copy of the item with the user's progress laid over it.
  player::json::Value item_for_user(const std::string& key) const;
  // The season and position of an episode, when it is one of the data set.
  std::optional<std::pair<int32_t, size_t>> episode_place(int32_t episode_id) const;
  // The show an episode belongs to, through its season.
  std::optional<int32_t> show_of_episode(int32_t episode_id) const;
  void record_progress(const std::string& key, double value, bool finished, std::string when);
};

}  // namespace localsvc::server

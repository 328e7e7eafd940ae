// What the title, episode and person pages show, computed from the service's
// answers as plain values: no window, no network, no toolkit objects, so the
// loading tasks compute them off the event loop and tests and the fuzzer call
// them directly. Pictures already in the image cache's memory come through a
// lookup the caller passes (image_cache::cached in the application).
//
// Threads: any; pure apart from the lookup and, for the watched texts, the
// clock and the C library's local time.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/models/api_models.h"
#include "catalog/catalog_types.h"

namespace catalog {

// Bounds that hold whatever the service sends.
inline constexpr std::size_t kCastMax = 16;
inline constexpr std::size_t kCreditsMax = 24;
inline constexpr std::size_t kHistoryMax = 50;
inline constexpr std::int32_t kHistoryPageSize = 50;
inline constexpr std::size_t kSimilarMax = 20;
inline constexpr std::int32_t kSimilarPageSize = 20;
inline constexpr std::size_t kCollectionMax = 200;
inline constexpr std::size_t kSeasonsMax = 200;
inline constexpr std::size_t kEpisodesMax = 5000;

// (size class, picture path) -> the picture when memory holds it.
using PictureLookup =
    std::function<std::optional<image_cache::DecodedImage>(std::string_view size, const std::string& path)>;

// A show is recognised by the exact kind "show"; every other kind is a movie.
inline bool is_show_kind(std::string_view kind) { return kind == "show"; }

struct CastEntry {
  std::int32_t person_id = 0;
  std::string name;
  std::string role;
  std::string portrait_path;
  bool female = false;
};
// The first kCastMax members in the service's order.
std::vector<CastEntry> cast_entries(const std::vector<api::models::CastMember>& members);

// Stable sort by number; a season without one sorts last.
void sort_seasons(std::vector<api::models::MediaItem>& seasons);
// The requested season when listed, else the progress's season when listed,
// else the first season; -1 without seasons.
std::int32_t choose_season(const std::vector<api::models::MediaItem>& sorted_seasons,
                           std::optional<std::int32_t> requested,
                           const std::optional<api::models::ShowProgress>& progress);

// One episode row before it becomes an EpisodeItem.
struct EpisodeRaw {
  std::string number;
  std::string title;
  std::string runtime;
  std::string overview;
  std::string still_path;
  std::optional<image_cache::DecodedImage> still;  // "w300", only when in memory
  std::int32_t id = 0;
  float progress = 0;  // 0..1
  bool watched = false;
};
// "" for 0 or less, "45 min", "1 h 0 min", "2 h 5 min".
std::string runtime_text(std::int32_t minutes);
// Sorted by number (stable, unnumbered last), at most kEpisodesMax rows.
std::vector<EpisodeRaw> episode_rows(std::vector<api::models::MediaItem> items, const PictureLookup& lookup);

// What the title load hands to the presentation.
struct DetailData {
  std::int32_t id = 0;
  std::string kind;
  api::models::MediaItem item;
  std::optional<image_cache::DecodedImage> poster;    // "w342"
  std::optional<image_cache::DecodedImage> backdrop;  // "w1280"
  bool in_list = false;
  std::optional<api::models::ShowProgress> progress;
  std::vector<api::models::MediaItem> seasons;  // sorted
  std::int32_t selected_season = -1;
  std::vector<api::models::MediaItem> episodes;  // the service's order
  std::vector<EpisodeRaw> episode_rows;
  std::string episodes_status;  // the page's line when the episodes could not be had
  std::vector<CastEntry> cast;
  std::string collection_name;
  std::vector<RawItem> collection;
};

// A picture to load into a row later.
struct RowPicture {
  std::size_t row = 0;
  std::int32_t id = 0;
  std::string path;
};

struct CastRow {
  CastEntry entry;
  std::optional<image_cache::DecodedImage> photo;  // "w185", when in memory
};

struct PlayTarget {
  std::int32_t id = 0;
  std::string kind;  // "movie" or "episode"
  std::string label;
  bool has_progress = false;
};

// Every value the title page shows of one load, in the order applied.
struct DetailValues {
  std::optional<image_cache::DecodedImage> backdrop;
  PlayTarget play;
  std::string title;
  std::string meta;
  std::string description;
  std::string quality;
  bool dolby_vision = false;
  bool hdr = false;
  std::string audio_format;
  std::string audio_langs;
  std::string subtitle_langs;
  std::optional<image_cache::DecodedImage> poster;
  bool in_list = false;
  std::string watched_info;
  std::string mark_label;
  std::vector<std::pair<std::int32_t, std::string>> season_chips;
  std::int32_t selected_season = -1;
  std::vector<EpisodeRaw> episodes;
  std::string episodes_status;
  std::vector<CastRow> cast;
  std::vector<RowPicture> cast_pictures;  // "w185" fill jobs
  std::string collection_name;
  std::vector<RawItem> collection;
};

PlayTarget play_target(const DetailData& d, bool cs);
std::string season_label(const api::models::MediaItem& season, std::size_t position, bool cs);
DetailValues detail_values(DetailData data, bool cs, const PictureLookup& lookup);

// The similar titles without the title itself, at most kSimilarMax.
std::vector<api::models::MediaItem> similar_kept(std::vector<api::models::MediaItem> items, std::int32_t id,
                                                 std::string_view kind);

// "Praha  ·  1950 – 2020"; "† 2020"; "" when nothing is known.
std::string person_meta(const std::optional<std::string>& place_of_birth, const std::optional<std::string>& birthday,
                        const std::optional<std::string>& deathday);
// The first kCreditsMax credits as poster cards of the kind asked for.
std::vector<RawItem> credit_items(const std::vector<api::models::PersonCredit>& credits, std::string_view kind,
                                  const PictureLookup& lookup);

// One watch-history row: weekday and date in local time, and "%H:%M".
struct WatchedText {
  std::string text;
  std::string time;
};
WatchedText watched_row(api::models::UtcTime watched_on, bool cs);

}  // namespace catalog

/*
 * Turns service records into the plain values the title and person pages show: labels, sorted and
 * capped lists, the play target and the pictures at hand. No function here makes a request or
 * touches a window; pictures come from the lookup the caller passes in, and cast portraits it
 * lacks are returned as jobs to load later. The title page's data passes through cast_entries,
 * sort_seasons, choose_season and episode_rows while it is being gathered, and detail_values then
 * consumes the whole record. Absent fields become empty text or a default instead of an error.
 */
#include "catalog/detail_values.h"

#include <algorithm>
#include <array>
#include <climits>
#include <cmath>
#include <ctime>
#include <limits>

#include <fmt/format.h>

#include "api/models/api_models_fields.h"
#include "shell/text_format.h"

namespace catalog {

namespace models = api::models;

// Keeps the service's order and the first kCastMax members. Missing texts become empty strings,
// and an empty portrait_path later means that no picture is looked up or queued.
std::vector<CastEntry> cast_entries(const std::vector<models::CastMember>& members) {
  std::vector<CastEntry> out;
  const std::size_t n = std::min(members.size(), kCastMax);
  out.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    const auto& m = members[i];
    out.push_back({m.person_id, m.name.value_or(""), m.character.value_or(""), m.profile_path.value_or(""),
                   models::is_female(m.gender)});
  }
  return out;
}

// Seasons without a number sort last and keep their relative order: 2, none, 0, 1 becomes 0, 1, 2,
// none.
void sort_seasons(std::vector<models::MediaItem>& seasons) {
  std::stable_sort(seasons.begin(), seasons.end(), [](const models::MediaItem& a, const models::MediaItem& b) {
    return a.number.value_or(INT32_MAX) < b.number.value_or(INT32_MAX);
  });
}

// A requested season wins over the one in progress, and an id not in the list falls back to the
// first season, not to the progress. With ids 11, 12, 13 and progress at 12, no request gives 12
// and a request for 99 gives 11. An empty list gives -1.
std::int32_t choose_season(const std::vector<models::MediaItem>& seasons, std::optional<std::int32_t> requested,
                           const std::optional<models::ShowProgress>& progress) {
  std::optional<std::int32_t> wanted = requested;
  if (!wanted && progress) wanted = progress->season_id;
  if (wanted) {
    for (const auto& s : seasons)
      if (s.id == *wanted) return s.id;
  }
  return seasons.empty() ? -1 : seasons.front().id;
}

// Zero or less means unknown and gives no text; 45 gives "45 min", 60 gives "1 h 0 min" and 125
// gives "2 h 5 min".
std::string runtime_text(std::int32_t minutes) {
  if (minutes <= 0) return {};
  if (minutes < 60) return fmt::format("{} min", minutes);
  return fmt::format("{} h {} min", minutes / 60, minutes % 60);
}

namespace {

// Progress is a percentage and the result a fraction from 0 to 1: 40 gives 0.4 and 130 is held at
// 1. A finished item is full whatever its progress says.
float watched_fraction(const models::MediaItem& item) {
  if (item.is_finished.value_or(false)) return 1.0f;
  // NaN fails the comparison and reads as unwatched.
  if (item.progress && *item.progress > 0.0f) return std::min(1.0f, *item.progress / 100.0f);
  return 0.0f;
}

// An empty path or an unset lookup gives no picture, so callers need not test either.
std::optional<image_cache::DecodedImage> look(const PictureLookup& lookup, std::string_view size,
                                              const std::string& path) {
  if (path.empty() || !lookup) return std::nullopt;
  return lookup(size, path);
}

}  // namespace

// Takes the list by value because it reorders it and moves texts out of it.
std::vector<EpisodeRaw> episode_rows(std::vector<models::MediaItem> items, const PictureLookup& lookup) {
  std::stable_sort(items.begin(), items.end(), [](const models::MediaItem& a, const models::MediaItem& b) {
    return a.number.value_or(INT32_MAX) < b.number.value_or(INT32_MAX);
  });
  // Cut after sorting, so the lowest-numbered episodes are the ones kept.
  if (items.size() > kEpisodesMax) items.resize(kEpisodesMax);
  std::vector<EpisodeRaw> out;
  out.reserve(items.size());
  for (auto& item : items) {
    EpisodeRaw r;
    if (item.number) r.number = std::to_string(*item.number);
    r.title = item.title.value_or("");
    r.runtime = runtime_text(item.runtime);
    r.overview = std::move(item.description);
    // The first still is preferred and the backdrop stands in for it. The path is stored even when
    // the picture is not in memory, so the row still knows what to load.
    if (item.stills && !item.stills->empty())
      r.still_path = item.stills->front();
    else
      r.still_path = item.backdrop.value_or("");
    r.still = look(lookup, "w300", r.still_path);
    r.id = item.id;
    r.progress = watched_fraction(item);
    // Depends on the finished flag alone: an episode at 100 percent without the flag has a full
    // bar but is not marked as watched.
    r.watched = item.is_finished.value_or(false);
    out.push_back(std::move(r));
  }
  return out;
}

// Picks what the play button starts: a movie plays itself; a show plays the episode its progress
// names, else the first loaded episode, else nothing.
PlayTarget play_target(const DetailData& d, bool cs) {
  const std::string_view resume = cs ? "Pokračovat" : "Continue";
  const std::string_view start = cs ? "Přehrát" : "Play";
  if (!is_show_kind(d.kind)) {
    const bool finished = d.item.is_finished.value_or(false);
    // A movie at 35 percent offers "Continue"; once finished it offers "Play" again, even if
    // progress is still stored.
    const bool resuming = d.item.progress && *d.item.progress > 0.0f && !finished;
    return {d.id, "movie", std::string(resuming ? resume : start), resuming};
  }
  // An episode id below 1 names no episode and falls through to the loaded list. With a
  // continuation at season 2, episode 5, the label is "Continue Season 2, Episode 5".
  if (d.progress && d.progress->episode_id >= 1) {
    const auto& p = *d.progress;
    const std::string_view word = p.continuation ? resume : start;
    std::string label = cs ? fmt::format("{} Sezóna {}, Epizoda {}", word, p.season_number, p.episode_number)
                           : fmt::format("{} Season {}, Episode {}", word, p.season_number, p.episode_number);
    return {p.episode_id, "episode", std::move(label), p.continuation};
  }
  if (!d.episodes.empty()) return {d.episodes.front().id, "episode", std::string(start), false};
  // Id 0 with an empty label stands for nothing to play.
  return {0, "episode", "", false};
}

// The title comes first, then the season's number, then its 1-based position: an untitled third
// season without a number reads "Season 3", while number 0 gives "Season 0".
std::string season_label(const models::MediaItem& season, std::size_t position, bool cs) {
  if (season.title && !season.title->empty()) return *season.title;
  const std::string number = season.number ? std::to_string(*season.number) : std::to_string(position);
  return fmt::format("{} {}", cs ? "Sezóna" : "Season", number);
}

DetailValues detail_values(DetailData d, bool cs, const PictureLookup& lookup) {
  DetailValues v;
  v.backdrop = std::move(d.backdrop);
  // Must run while d still holds its progress and episodes.
  v.play = play_target(d, cs);
  v.title = d.item.title.value_or("");
  v.meta = text::media_meta(d.item);
  v.description = d.item.description;

  // A title without media info of its own borrows that of the first loaded episode. The pointer
  // refers into d, so neither d.item nor d.episodes may be moved from while it is in use.
  const models::MediaInfo* info = d.item.media_info ? &*d.item.media_info : nullptr;
  if (!info && !d.episodes.empty() && d.episodes.front().media_info) info = &*d.episodes.front().media_info;
  if (info) {
    if (info->video_format) v.quality = models::video_format_label(*info->video_format);
    v.dolby_vision = info->dv;
    v.hdr = info->hdr;
    if (info->audio_format) v.audio_format = models::audio_format_label(*info->audio_format);
    v.audio_langs = text::lang_tag(info->audio);
    v.subtitle_langs = text::lang_tag(info->subtitles);
  }
  v.poster = std::move(d.poster);
  v.in_list = d.in_list;
  if (d.item.last_watched_on)
    v.watched_info =
        fmt::format("{} {}", cs ? "Zhlédnuto" : "Watched", text::fmt_watched_day(*d.item.last_watched_on, cs));
  // Shows leave the label empty.
  if (!is_show_kind(d.kind)) v.mark_label = cs ? "Označit jako zhlédnuté" : "Mark as watched";

  const std::size_t seasons = std::min(d.seasons.size(), kSeasonsMax);
  for (std::size_t i = 0; i < seasons; ++i)
    v.season_chips.emplace_back(d.seasons[i].id, season_label(d.seasons[i], i + 1, cs));
  v.selected_season = d.selected_season;
  v.episodes = std::move(d.episode_rows);
  v.episodes_status = std::move(d.episodes_status);

  // Each pass adds exactly one row, so i is also the row's index in v.cast and can be used by the
  // picture job. If only the second of three portraits is not in memory, there is one job, for row
  // 1.
  for (std::size_t i = 0; i < d.cast.size() && i < kCastMax; ++i) {
    CastRow row{std::move(d.cast[i]), std::nullopt};
    if (!row.entry.portrait_path.empty()) {
      row.photo = look(lookup, "w185", row.entry.portrait_path);
      if (!row.photo) v.cast_pictures.push_back({i, row.entry.person_id, row.entry.portrait_path});
    }
    v.cast.push_back(std::move(row));
  }
  v.collection_name = std::move(d.collection_name);
  v.collection = std::move(d.collection);
  if (v.collection.size() > kCollectionMax) v.collection.resize(kCollectionMax);
  return v;
}

// Both id and type must match, so a show sharing a movie's id is kept. The title is removed before
// the cut so that it does not take up a place.
std::vector<models::MediaItem> similar_kept(std::vector<models::MediaItem> items, std::int32_t id,
                                            std::string_view kind) {
  std::erase_if(items, [&](const models::MediaItem& i) { return i.id == id && i.type == kind; });
  if (items.size() > kSimilarMax) items.resize(kSimilarMax);
  return items;
}

// Joins the place and the years, leaving out what is absent: both years give "1950 – 2010", a
// death year alone "† 2010". A date from which year_of gets no year counts as absent.
std::string person_meta(const std::optional<std::string>& place, const std::optional<std::string>& birthday,
                        const std::optional<std::string>& deathday) {
  const std::optional<std::string> b = birthday ? year_of(*birthday) : std::nullopt;
  const std::optional<std::string> d = deathday ? year_of(*deathday) : std::nullopt;
  std::string years;
  if (b && d)
    years = fmt::format("{} \u2013 {}", *b, *d);
  else if (b)
    years = *b;
  else if (d)
    years = fmt::format("\u2020 {}", *d);
  std::string out = place.value_or("");
  // The separator dot is added only when there is a place before it.
  if (!years.empty()) out += out.empty() ? years : "  \u00B7  " + years;
  return out;
}

// The given kind is applied to all credits of the list, so movies and shows need separate calls.
// Posters not in memory keep their path.
std::vector<RawItem> credit_items(const std::vector<models::PersonCredit>& credits, std::string_view kind,
                                  const PictureLookup& lookup) {
  std::vector<RawItem> out;
  const std::size_t n = std::min(credits.size(), kCreditsMax);
  out.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    RawItem r;
    r.kind = std::string(kind);
    r.title = credits[i].name.value_or("");
    r.poster_path = credits[i].poster.value_or("");
    r.poster = look(lookup, "w342", r.poster_path);
    r.id = credits[i].item_id;
    out.push_back(std::move(r));
  }
  return out;
}

// Shows the instant in the machine's local time zone. If it cannot be converted, both texts are
// returned empty.
WatchedText watched_row(models::UtcTime watched_on, bool cs) {
  static constexpr std::array<std::string_view, 7> kEn = {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};
  static constexpr std::array<std::string_view, 7> kCs = {"po", "út", "st", "čt", "pá", "so", "ne"};
  using namespace std::chrono;
  // Outside time_t's reach of the C library the instant cannot be shown.
  const auto secs = floor<seconds>(watched_on).time_since_epoch().count();
  std::tm tm{};
  const std::time_t tt = static_cast<std::time_t>(secs);
  // localtime_r writes to the caller's own buffer, so this can run on several threads at once;
  // localtime shares one.
  if (localtime_r(&tt, &tm) == nullptr) return {};
  // tm counts years from 1900 and months from 0: 124 and 0 are January 2024.
  const year_month_day date{year{tm.tm_year + 1900}, month{static_cast<unsigned>(tm.tm_mon + 1)},
                            day{static_cast<unsigned>(tm.tm_mday)}};
  // tm_wday starts at Sunday = 0 while the tables start at Monday: Sunday gives (0 + 6) % 7 = 6,
  // Monday gives 0.
  const std::size_t weekday = static_cast<std::size_t>((tm.tm_wday + 6) % 7);  // Monday first
  const std::string_view wd = cs ? kCs[weekday] : kEn[weekday];
  const std::string day_text = text::fmt_date(date, cs, true);
  // English puts a comma after the weekday, Czech only a space. The time is padded to two digits,
  // such as 09:05.
  return {cs ? fmt::format("{} {}", wd, day_text) : fmt::format("{}, {}", wd, day_text),
          fmt::format("{:02}:{:02}", tm.tm_hour, tm.tm_min)};
}

}  // namespace catalog

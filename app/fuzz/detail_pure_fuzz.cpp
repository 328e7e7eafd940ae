// libFuzzer target for the title and person pages' values: the first byte
// chooses the answer and the page, the second the kind and the language, the
// rest is the answer text, read by the real readers.
// Properties: nothing crashes or throws on any answer that reads, and the
// bounds hold (cast, credits, seasons, episodes, similar titles).
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "api/models/api_models.h"
#include "catalog/detail_values.h"
#include "shell/text_format.h"

namespace {
using namespace api::models;
using namespace catalog;

void check(bool holds) {
  if (!holds) __builtin_trap();
}

template <class T>
std::optional<T> read(std::string_view body) {
  auto got = parse_answer<T>(body);
  if (!got) return std::nullopt;
  return std::move(got).value();
}

void page_of(DetailData d, bool cs) {
  const std::size_t seasons = d.seasons.size(), cast = d.cast.size();
  DetailValues v = detail_values(std::move(d), cs, {});
  check(v.season_chips.size() == std::min(seasons, kSeasonsMax));
  check(v.cast.size() == std::min(cast, kCastMax));
  check(v.cast_pictures.size() <= v.cast.size());
  check(v.collection.size() <= kCollectionMax);
  check(v.play.kind == "movie" || v.play.kind == "episode");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const bool show = data[1] & 1, cs = data[1] & 2;
  const std::string kind = show ? "show" : "movie";
  std::string_view body(reinterpret_cast<const char*>(data) + 2, size - 2);
  DetailData d;
  d.id = 7;
  d.kind = kind;
  switch (data[0] % 7) {
    case 0: {  // seasons, episodes, similar titles
      auto items = read<ResponseItems<MediaItem>>(body);
      if (!items) break;
      auto rows = episode_rows(items->items, {});
      check(rows.size() == std::min(items->items.size(), kEpisodesMax));
      for (const auto& r : rows) check(r.progress >= 0.0f && r.progress <= 1.0f);
      check(similar_kept(items->items, 7, kind).size() <= kSimilarMax);
      d.seasons = items->items;
      sort_seasons(d.seasons);
      const std::int32_t chosen = choose_season(d.seasons, data[1] & 4 ? std::optional(7) : std::nullopt, {});
      // -1 without seasons, else one of them (whose id may itself be -1).
      bool listed = false;
      for (const auto& s : d.seasons) listed = listed || s.id == chosen;
      check(d.seasons.empty() ? chosen == -1 : listed);
      d.selected_season = chosen;
      d.episodes = items->items;
      d.episode_rows = std::move(rows);
      if (!items->items.empty()) d.item = items->items.front();
      page_of(std::move(d), cs);
      break;
    }
    case 1: {  // the title itself
      auto item = read<MediaItem>(body);
      if (!item) break;
      d.item = std::move(*item);
      page_of(std::move(d), cs);
      break;
    }
    case 2: {  // the cast
      auto cast = read<ResponseItems<CastMember>>(body);
      if (!cast) break;
      d.cast = cast_entries(cast->items);
      check(d.cast.size() <= kCastMax);
      page_of(std::move(d), cs);
      break;
    }
    case 3: {  // show progress
      auto progress = read<ShowProgress>(body);
      if (!progress) break;
      d.progress = *progress;
      (void)play_target(d, cs);
      break;
    }
    case 4: {  // a person
      auto p = read<Person>(body);
      if (!p) break;
      (void)person_meta(p->place_of_birth, p->birthday, p->deathday);
      (void)is_female(p->gender);
      break;
    }
    case 5: {  // credits
      auto credits = read<ResponseItems<PersonCredit>>(body);
      if (!credits) break;
      check(credit_items(credits->items, kind, {}).size() <= kCreditsMax);
      break;
    }
    default: {  // watch history
      auto views = read<std::vector<MediaWatched>>(body);
      if (!views) break;
      std::vector<UtcTime> when;
      for (const auto& v : *views) {
        (void)watched_row(v.watched_on, cs);
        when.push_back(v.watched_on);
      }
      (void)text::episode_watched_text(when, cs);
      break;
    }
  }
  return 0;
}

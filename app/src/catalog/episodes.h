// The episode list of a show's page: rows installed into the window's
// `episodes` model, stills loaded only for the rows near the visible range
// (each at most once per list), the season chips, and the watched line a
// watched row asks for.
//
// Threads: everything here on the event loop but the tasks, which run on
// the catalogue's executor and post their results back.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "catalog/catalogue.h"
#include "catalog/detail_values.h"
#include "catalog/fill_images.h"
#include "window/app_window.h"

namespace catalog {

inline constexpr std::size_t kStillsBefore = 4;
inline constexpr std::size_t kStillsAfter = 4;
inline constexpr int kInViewSettleMs = 150;

// The still loading of the current list; one on the event-loop thread. The
// reported range and the generation carry over from list to list.
struct EpisodeStills {
  std::vector<std::optional<FillJob>> pending;  // one slot per row
  std::weak_ptr<ui::RowModel<ui::EpisodeItem>> model;
  std::size_t first = 0;
  std::size_t last = 8;
  std::uint64_t generation = 0;
};
EpisodeStills& episode_stills();

// Takes the jobs of the rows [first - 4, min(last + 5, n)) out of their slots.
std::vector<FillJob> take_still_jobs(std::vector<std::optional<FillJob>>& slots, std::size_t first,
                                     std::size_t last);

// The rows into the window's `episodes` (the previous list's pending stills
// dropped), then the stills near the visible range.
void install_episodes(ui::AppWindow& w, std::vector<EpisodeRaw> rows);
void load_episode_stills();
// The visible rows, reported by the list; only the last report of a burst
// loads stills, 150 ms after it.
void episodes_in_view(std::int32_t first, std::int32_t last);

void on_select_season(const std::shared_ptr<Catalogue>& c, ui::AppWindow& w, std::int32_t season);
// The page's line when a season's episodes could not be had (an answer that
// cannot be read gives no partial list): "Couldn't load the episodes: {}"
// with the cause in the page's language.
std::string episodes_failure_text(std::string_view cause, bool cs);
void on_episode_watched_info(const std::shared_ptr<Catalogue>& c, ui::AppWindow& w, std::int32_t episode);
// The first row with the id gets the text.
void set_episode_watched_info(ui::AppWindow& w, std::int32_t episode, std::string_view text);

}  // namespace catalog

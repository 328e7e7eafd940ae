// The title page: opened reset at once (begin_detail), loaded by one task
// (run_detail / do_detail) whose values are computed off the event loop and
// applied by one posted closure, the similar titles by a second; opening
// titles and going back through the navigation history.
//
// A load carries the page generation begin_detail (or a reload) took; every
// closure applies only while that generation is the newest and the page still
// shows the load's title, and the task stops before its next request once a
// newer load has started.
//
// Threads: begin_detail, the handlers and apply_* on the event loop;
// run_detail from the event loop; the tasks on the catalogue's executor.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "catalog/catalogue.h"
#include "catalog/detail_values.h"
#include "rt/task.h"
#include "window/app_window.h"

namespace catalog {

// image_cache::cached as a lookup.
PictureLookup memory_pictures();

// Resets the page for (id, kind), shows it and returns the new generation.
std::uint64_t begin_detail(Catalogue& c, ui::AppWindow& w, std::int32_t id, const std::string& kind);
// A reload of the page shown: a new generation without resetting the page.
std::uint64_t next_page_gen(Catalogue& c);
// The page still shows the load (id, kind, gen).
bool page_shows(const Catalogue& c, ui::AppWindow& w, std::int32_t id, const std::string& kind, std::uint64_t gen);

// The load with its failure shown on the page; the body of run_detail's task
// and of the page reload after the player.
player::rt::Task<void> detail_task(std::shared_ptr<Catalogue> c, ui::WeakWindow w, std::int32_t id,
                                   std::string kind, std::optional<std::int32_t> season, std::uint64_t gen);
// Starts detail_task; nothing ever waits for it.
void run_detail(const std::shared_ptr<Catalogue>& c, ui::WeakWindow w, std::int32_t id, std::string kind,
                std::optional<std::int32_t> season, std::uint64_t gen);
// The requests and the posting; fails only when the title itself fails.
player::rt::Task<player::Status> do_detail(std::shared_ptr<Catalogue> c, ui::WeakWindow w, std::int32_t id,
                                           std::string kind, std::optional<std::int32_t> season, std::uint64_t gen);

// Event loop: the presentation of one load.
void apply_detail(Catalogue& c, ui::AppWindow& w, DetailValues v);
void apply_similar(ui::AppWindow& w, std::vector<RawItem> items);

// Window callbacks open_detail and detail_back. Any kind but "show" is opened
// as "movie".
void on_open_detail(const std::shared_ptr<Catalogue>& c, ui::AppWindow& w, std::int32_t id,
                    const std::string& kind);
void on_detail_back(const std::shared_ptr<Catalogue>& c, ui::AppWindow& w);

// Registers open_detail, open_person, detail_back, episodes_in_view,
// select_season, episode_watched_info and the four title actions.
void register_detail_handlers(ui::AppWindow& window, std::shared_ptr<Catalogue> catalogue);

}  // namespace catalog

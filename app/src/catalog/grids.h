// The movies, shows, My List and search grids: the first page on load_grid,
// further pages on load_more, searches on do_search. Every handler body runs
// on the event loop, starts a task on the catalogue's executor and posts its
// result back; a result whose window is gone does nothing.
//
// Late answers: a search belongs to the newest do_search call (checked after
// the 250 ms settle time and before posting). A first or further page belongs
// to the generation of its key current when it was asked for; a newer first
// page (another category, genre or search) drops it. A key pages on only
// from the first page of its newest generation: load_more before that page
// is in asks nothing (the grid that asks is one already replaced).
//
// Log target "quellmont_desktop::catalog".
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "catalog/catalogue.h"
#include "rt/task.h"
#include "window/app_window.h"

namespace catalog {

inline constexpr auto kSearchSettle = std::chrono::milliseconds(250);

// The category of a grid key from the page's choice: the category itself,
// "genre:{id}" for "genres" with a genre chosen, nothing for "genres"
// without one; the empty text for keys without categories.
std::optional<std::string> grid_category(std::string_view key, std::string_view movie_category,
                                         std::int32_t movie_genre_id, std::string_view show_category,
                                         std::int32_t show_genre_id);
std::optional<std::string> grid_category(ui::AppWindow& window, std::string_view key);

// The genre id of a "genre:{i32}" category.
std::optional<std::int32_t> genre_of_category(std::string_view category);

// The message of a first page without items.
std::string empty_grid_text(std::string_view key, bool is_cs);

player::rt::Task<player::Result<Api::Items>> fetch_grid_page(Catalogue& catalogue, std::string key,
                                                             std::string category, std::int32_t page);

// Window callback bodies (event-loop thread).
void on_load_grid(const std::shared_ptr<Catalogue>& catalogue, ui::AppWindow& window, std::string key,
                  std::string category);
void on_load_more(const std::shared_ptr<Catalogue>& catalogue, ui::AppWindow& window, std::string key);
void on_do_search(const std::shared_ptr<Catalogue>& catalogue, ui::AppWindow& window, std::string text);

}  // namespace catalog

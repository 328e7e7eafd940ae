// Moving around the catalogue: tab changes load each grid once, card clicks
// open a title or play an episode, the home button, the grid backdrop that
// follows the pointer, and the home rows refreshed after they went stale.
//
// Threads: handler bodies and result steps on the event loop; refresh_home
// and the hover tasks on the catalogue's executor; mark_stale and
// home_changed_on_server from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "catalog/catalogue.h"
#include "window/app_window.h"

namespace catalog {

inline constexpr auto kHoverSettle = std::chrono::milliseconds(220);

void on_tab_changed(const std::shared_ptr<Catalogue>& catalogue, ui::AppWindow& window, const std::string& tab);
void on_card_clicked(ui::AppWindow& window, std::int32_t id, const std::string& kind);
void on_nav_home(const std::shared_ptr<Catalogue>& catalogue, ui::AppWindow& window);
// Back on the catalogue page (the home button, back from the last title
// page, leaving the player): the tab shown loads again what was forgotten
// meanwhile, as a tab change would; nothing when it is still loaded. No
// tab_changed fires on such a return, so every way back calls this.
void reload_current_tab(const std::shared_ptr<Catalogue>& catalogue, ui::AppWindow& window);

// State of the card-hover handler, made once at registration.
struct HoverState {
  std::atomic<std::uint64_t> seq{0};
  std::mutex path_mu;
  std::string path;  // path_mu; the backdrop shown last
  std::atomic<bool> flip{false};  // false: the next picture goes to slot a
};
void on_card_hovered(const std::shared_ptr<Catalogue>& catalogue, const std::shared_ptr<HoverState>& hover,
                     ui::WeakWindow window, std::string path);
// The grid that took the last hover has gone (its tab, its category or a
// failed load took it away): its picture leaves the backdrop, one still on
// its way is dropped, and hovering the same card again brings it back.
void on_grid_hover_gone(const std::shared_ptr<HoverState>& hover, ui::AppWindow& window);

// The home rows are out of date and every grid loads again on its next
// visit. Any thread.
void mark_stale(backend::Backend& backend);
// Loads the home catalogue and pushes it as a refresh: rows and hero only,
// the page the user is on stays.
void refresh_home(const backend::BackendPtr& backend, const boost::asio::any_io_executor& executor,
                  ui::WeakWindow window);
// The sign-in's way in: loads the home catalogue and opens the catalogue on
// its home tab (or the start tab) with it.
void open_home(const backend::BackendPtr& backend, const boost::asio::any_io_executor& executor,
               ui::WeakWindow window);
// Event loop: refreshes at once when the home tab is on screen and stale.
void refresh_home_if_visible(const backend::BackendPtr& backend, ui::AppWindow& window,
                             const boost::asio::any_io_executor& executor);
// Any thread: mark_stale, then refresh_home_if_visible on the event loop.
void home_changed_on_server(const backend::BackendPtr& backend, ui::WeakWindow window,
                            boost::asio::any_io_executor executor);

// Registers tab_changed, card_clicked, nav_home, card_hovered,
// grid_hover_gone, load_grid, load_more and do_search on the window.
void register_catalog_handlers(ui::AppWindow& window, std::shared_ptr<Catalogue> catalogue);

}  // namespace catalog

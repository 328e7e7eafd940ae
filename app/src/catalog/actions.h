// The title page's actions on the title it shows (detail_id, detail_kind):
// My List, mark as watched, remove progress and the watch-history panel.
// Each answers the click at once and sends its request in a task; what
// changes the server marks the catalogue stale before sending.
//
// My List sends one request per title at a time: clicks set the wanted
// state, and the next request goes out when it differs from what the service
// last confirmed; a failure shows the confirmed state again, on that title's
// page only.
//
// Threads: handler bodies and result steps on the event loop; the requests
// on the catalogue's executor.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "catalog/catalogue.h"
#include "window/app_window.h"

namespace catalog {

void on_toggle_watchlist(const std::shared_ptr<Catalogue>& c, ui::AppWindow& w);
void on_mark_watched(const std::shared_ptr<Catalogue>& c, ui::AppWindow& w);
void on_remove_progress(const std::shared_ptr<Catalogue>& c, ui::AppWindow& w);
void on_toggle_watch_history(const std::shared_ptr<Catalogue>& c, ui::AppWindow& w);

// The My List state a load shows: the wanted one while a request of that
// title is on its way, else the loaded one (then also the confirmed one).
bool my_list_shown(Catalogue& c, const std::string& kind, std::int32_t id, bool loaded);

// Registers toggle_watchlist, mark_watched, remove_progress and
// toggle_watch_history.
void register_title_actions(ui::AppWindow& window, std::shared_ptr<Catalogue> c);

}  // namespace catalog

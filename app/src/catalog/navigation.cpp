/*
 * Handles the catalogue's navigation events on the window: switching tabs, opening cards, going
 * home, and fading in a backdrop for the hovered card. Tab changes load only what is marked stale
 * or not yet loaded, using the back end's home_stale flag and loaded_grids set, both of which
 * mark_stale resets. Home loads run as spawned tasks that hand their result to push_catalog. Hover
 * tasks share one HoverState, whose counter tells a late picture that it is no longer wanted.
 */
#include "utils/log.h"

#include "catalog/navigation.h"

#include "catalog/fill_images.h"
#include "catalog/grids.h"
#include "catalog/home_rows.h"
#include "catalog/images/image_cache.h"
#include "catalog/nav_history.h"
#include "catalog/push_catalog.h"
#include "rt/join_handle.h"
#include "rt/sleep.h"

namespace catalog {

namespace {

constexpr const char* kTarget = "quellmont_desktop::catalog";

// Reading and clearing the flag is one atomic step, so one mark starts one load even when two
// calls come close together.
void refresh_if_stale(const std::shared_ptr<Catalogue>& c, ui::AppWindow& w) {
  if (c->backend->home_stale.exchange(false)) refresh_home(c->backend, c->executor, w.as_weak());
}

// Parameters are taken by value because the coroutine outlives the call that spawned it. The hover
// is still current only while `seq` equals the shared counter, which is tested again after each
// wait.
player::rt::Task<void> hover_task(std::shared_ptr<Catalogue> c, std::shared_ptr<HoverState> hover,
                                  ui::WeakWindow window, std::string path, std::uint64_t seq) {
  auto settling = player::rt::sleep(kHoverSettle);
  co_await std::move(settling);
  // When the pointer sweeps over cards, hover 5 wakes to find the counter at 6 and ends here,
  // before any picture is fetched.
  if (hover->seq.load() != seq) co_return;
  auto fetching = image_cache::fetch_image(*c->backend->host_balancer, "w780", path);
  auto picture = co_await std::move(fetching);
  if (!picture || hover->seq.load() != seq) co_return;
  window.post([hover, seq, path = std::move(path), picture = std::move(*picture)](ui::AppWindow& w) mutable {
    // Tested again here, where the grid's going is handled: a picture for a
    // grid that went while it was posted stays out.
    if (hover->seq.load() != seq) return;
    {
      // The path is recorded only once its picture is shown, so a card whose fetch failed is tried
      // again at the next hover.
      std::lock_guard lock(hover->path_mu);
      hover->path = std::move(path);
    }
    QImage image = to_qimage(picture);
    bool before = hover->flip.load();
    // A failed exchange reloads `before`, so the loop ends with flip inverted and `before` holding
    // the old value. False fills slot a, the next picture finds true and fills slot b, and so on.
    while (!hover->flip.compare_exchange_weak(before, !before)) {
    }
    if (!before) {
      w.set_grid_backdrop_a(image);
      w.set_grid_backdrop_has_a(true);
      w.set_grid_backdrop_active(0);
    } else {
      w.set_grid_backdrop_b(image);
      w.set_grid_backdrop_has_b(true);
      w.set_grid_backdrop_active(1);
    }
  });
}

}  // namespace

void on_tab_changed(const std::shared_ptr<Catalogue>& c, ui::AppWindow& w, const std::string& tab) {
  if (tab == "home") {
    refresh_if_stale(c, w);
    return;
  }
  if (tab == "settings") {
    if (c->on_settings_tab) c->on_settings_tab(w.as_weak());
    return;
  }
  if (tab != "movies" && tab != "shows" && tab != "mylist" && tab != "search") return;
  auto category = grid_category(w, tab);
  // Leaving before the insert keeps a tab without a category unmarked, so a later visit can still
  // load it.
  if (!category) return;
  bool fresh = false;
  // `second` is true only when the "tab:category" key was absent, so coming back to a grid asks
  // for no second load until mark_stale empties the set.
  fresh = c->backend->loaded_grids.with([&](auto& grids) { return grids.insert(tab + ":" + *category).second; });
  if (!fresh) return;
  if (tab == "search") {
    // The field keeps its text across the reload: the grid answers that
    // text again (the top searches only for an empty field).
    w.invoke_do_search(w.search_query());
  } else {
    w.invoke_load_grid(tab, *category);
  }
}

void on_card_clicked(ui::AppWindow& w, std::int32_t id, const std::string& kind) {
  if (kind == "episode") {
    w.invoke_open(id, kind);
  } else {
    w.invoke_open_detail(id, kind);
  }
}

// Going home reuses the tab-change path, so the current tab reloads only when stale or not yet
// loaded.
void on_nav_home(const std::shared_ptr<Catalogue>& c, ui::AppWindow& w) {
  nav_clear(*c->backend);
  w.set_screen("catalog");
  reload_current_tab(c, w);
}

void reload_current_tab(const std::shared_ptr<Catalogue>& c, ui::AppWindow& w) { on_tab_changed(c, w, w.tab()); }

void on_card_hovered(const std::shared_ptr<Catalogue>& c, const std::shared_ptr<HoverState>& hover,
                     ui::WeakWindow window, std::string path) {
  if (path.empty()) return;
  {
    std::lock_guard lock(hover->path_mu);
    if (hover->path == path) return;
  }
  // fetch_add returns the old value: from 4, this hover becomes 5 and tasks numbered 4 or lower
  // drop out.
  const std::uint64_t seq = hover->seq.fetch_add(1) + 1;
  player::rt::spawn(c->executor, hover_task(c, hover, std::move(window), std::move(path), seq), kTarget);
}

// Raising the counter discards pictures still on their way. Clearing the path lets the same card
// bring its backdrop back when hovered again.
void on_grid_hover_gone(const std::shared_ptr<HoverState>& hover, ui::AppWindow& w) {
  hover->seq.fetch_add(1);
  {
    std::lock_guard lock(hover->path_mu);
    hover->path.clear();
  }
  // Neither slot in front: both fade out, and the next picture fades in.
  w.set_grid_backdrop_active(-1);
}

// Starts no load itself: the home rows and each grid load again when next visited.
void mark_stale(backend::Backend& b) {
  b.home_stale.store(true);
  (void)b.loaded_grids.take();
}

namespace {
void load_and_push(const backend::BackendPtr& b, const boost::asio::any_io_executor& ex, ui::WeakWindow window,
                   PushKind kind) {
  // The lambda captures nothing on purpose: captures would die with the lambda object while the
  // coroutine still runs, whereas parameters live in its own frame.
  auto task = [](backend::BackendPtr b, boost::asio::any_io_executor ex, ui::WeakWindow window,
                 PushKind kind) -> player::rt::Task<void> {
    auto loading = load_catalog(b, ex);
    Catalog catalog = co_await std::move(loading);
    push_catalog(std::move(window), std::move(catalog), kind);
  };
  player::rt::spawn(ex, task(b, ex, std::move(window), kind), kTarget);
}
}  // namespace

void refresh_home(const backend::BackendPtr& b, const boost::asio::any_io_executor& ex, ui::WeakWindow window) {
  load_and_push(b, ex, std::move(window), PushKind::Refresh);
}

void open_home(const backend::BackendPtr& b, const boost::asio::any_io_executor& ex, ui::WeakWindow window) {
  load_and_push(b, ex, std::move(window), PushKind::Opening);
}

void refresh_home_if_visible(const backend::BackendPtr& b, ui::AppWindow& w, const boost::asio::any_io_executor& ex) {
  // The exchange comes last so that the flag survives while another screen or tab is shown, and
  // on_tab_changed finds it later.
  if (w.screen() == "catalog" && w.tab() == "home" && b->home_stale.exchange(false)) refresh_home(b, ex, w.as_weak());
}

void home_changed_on_server(const backend::BackendPtr& b, ui::WeakWindow window, boost::asio::any_io_executor ex) {
  // Marking happens even when the window is gone, and before the visibility test, which needs the
  // flag set to start a refresh.
  ui::post_to_ui([b, window, ex] {
    mark_stale(*b);
    if (ui::AppWindow* w = window.upgrade()) refresh_home_if_visible(b, *w, ex);
  });
}

void register_catalog_handlers(ui::AppWindow& window, std::shared_ptr<Catalogue> c) {
  // The handlers are stored in the window, so they hold it weakly and do nothing once it is gone.
  const ui::WeakWindow weak = window.as_weak();
  window.on_tab_changed([c, weak](const std::string& tab) {
    if (ui::AppWindow* w = weak.upgrade()) on_tab_changed(c, *w, tab);
  });
  window.on_card_clicked([weak](std::int32_t id, const std::string& kind) {
    if (ui::AppWindow* w = weak.upgrade()) on_card_clicked(*w, id, kind);
  });
  window.on_nav_home([c, weak] {
    if (ui::AppWindow* w = weak.upgrade()) on_nav_home(c, *w);
  });
  // Both hover handlers must share this one state, or leaving the grid could not cancel a pending
  // picture.
  auto hover = std::make_shared<HoverState>();
  window.on_card_hovered([c, hover, weak](const std::string& path) { on_card_hovered(c, hover, weak, path); });
  window.on_grid_hover_gone([hover, weak] {
    if (ui::AppWindow* w = weak.upgrade()) on_grid_hover_gone(hover, *w);
  });
  window.on_load_grid([c, weak](const std::string& key, const std::string& category) {
    if (ui::AppWindow* w = weak.upgrade()) on_load_grid(c, *w, key, category);
  });
  window.on_load_more([c, weak](const std::string& key) {
    if (ui::AppWindow* w = weak.upgrade()) on_load_more(c, *w, key);
  });
  window.on_do_search([c, weak](const std::string& text) {
    if (ui::AppWindow* w = weak.upgrade()) on_do_search(c, *w, text);
  });
}

}  // namespace catalog

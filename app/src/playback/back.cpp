/*
 * Closes the player page. on_back does the immediate part on the UI thread and hands whatever has
 * to wait to coroutines spawned on the given executor. The tasks that reload a page, the home rows
 * or a tab drain the progress queue first, so on_back must queue its report with save_progress
 * before it spawns them. The tasks have no order among themselves, so none may count on another
 * having finished.
 */
#include "utils/log.h"

#include "playback/back.h"

#include "playback/open.h"

#include <QCursor>
#include <QQuickWindow>

#include "api/api_facade.h"
#include "party/party.h"
#include "player/player.h"
#include "playback/keep_awake.h"
#include "playback/progress.h"
#include "rt/join_handle.h"
#include "rt/mutex.h"
#include "storage/app_state.h"
#include "storage/storage.h"

namespace playback {

namespace {

constexpr const char* kTarget = "quellmont_desktop";
using Save = std::function<player::Status(const AppState&)>;

// Taking the shared pointer by value keeps the room alive in the coroutine frame until the leave
// is done, long after on_back has returned.
player::rt::Task<void> leave_party(std::shared_ptr<party::Party> room) {
  auto leaving = room->leave();
  co_await std::move(leaving);
}

// Waits for the reports just queued, then loads the title page.
player::rt::Task<void> reload_title_page(backend::BackendPtr b, ui::WeakWindow w, TitlePages pages,
                                         backend::NavDetail page, std::optional<backend::PlayingItem> played,
                                         std::int32_t selected_season) {
  auto draining = progress::drain_progress(*b);
  co_await std::move(draining);
  std::optional<std::int32_t> parent;
  // The episode is looked up only when its parent can decide the season. A failed answer leaves
  // `parent` unset, and the season chosen on the page is used instead.
  if (page.kind == "show" && played && played->kind == "episode" && b->rest_api) {
    auto asking = b->rest_api->episode(played->id);
    auto episode = co_await std::move(asking);
    if (episode) parent = episode->parent_id;
  }
  const auto season = season_after_playback(page.kind, played ? played->kind : "", parent, selected_season);
  if (!pages.run) co_return;
  auto loading = pages.run(b, std::move(w), page.kind, page.id, season);
  co_await std::move(loading);
}

// `refresh` is called without a test, and an empty std::function would throw, so the caller checks
// it before spawning.
player::rt::Task<void> refresh_home_after_reports(backend::BackendPtr b, boost::asio::any_io_executor ex,
                                                  ui::WeakWindow w, BackDeps::RefreshHome refresh) {
  auto draining = progress::drain_progress(*b);
  co_await std::move(draining);
  refresh(b, ex, std::move(w));
}

player::rt::Task<void> reload_tab_after_reports(backend::BackendPtr b, ui::WeakWindow w,
                                                std::function<void(ui::AppWindow&)> reload) {
  auto draining = progress::drain_progress(*b);
  co_await std::move(draining);
  // The screen is tested inside the posted closure because the user may have opened another page
  // while the reports drained.
  w.post([reload = std::move(reload)](ui::AppWindow& win) {
    if (win.screen() == "catalog") reload(win);
  });
}

// Copies the newest entry out inside `with`, so no reference into the shared history outlives the
// call.
std::optional<backend::NavEntry> last_page(const backend::Backend& b) {
  return b.nav_history.with([](const std::vector<backend::NavEntry>& h) -> std::optional<backend::NavEntry> {
    if (h.empty()) return std::nullopt;
    return h.back();
  });
}

player::rt::Task<void> stop_and_persist(backend::BackendPtr b, Save save) {
  if (b->player_handle) {
    // The coroutine works on its own clone, so the wait below does not depend on the backend's
    // handle.
    player::player::Player p = b->player_handle->clone();
    auto stopping = p.stop();
    co_await std::move(stopping);
  }
  auto persisting = persist_volume(b, std::move(save));
  co_await std::move(persisting);
}

}  // namespace

// For a show page, a played episode with parent 42 gives 42 even if season 7 was selected. Without
// a usable parent the result is 7, and with a selection of -1 it is empty.
std::optional<std::int32_t> season_after_playback(const std::string& page_kind, const std::string& played_kind,
                                                  std::optional<std::int32_t> episode_parent,
                                                  std::int32_t selected_season) {
  if (page_kind == "show" && played_kind == "episode" && episode_parent.value_or(0) > 0) return episode_parent;
  if (selected_season >= 0) return selected_season;
  return std::nullopt;
}

player::rt::Task<void> persist_volume(backend::BackendPtr b, Save save) {
  if (!save) save = [](const AppState& s) { return storage::save(s); };
  // Both values are read before the wait for the lock, so a change made during that wait is not
  // part of this save.
  const float volume = b->audio_volume.get();
  const bool muted = b->audio_muted.load();
  auto locking = backend::lock_state(*b).lock();
  auto st = co_await std::move(locking);
  st->preferred_volume = volume;
  st->preferred_muted = muted;
  (void)save(*st);
}

void on_back(const BackDeps& d, ui::WeakWindow weak) {
  const backend::BackendPtr& b = d.b;
  // 1. The room is left in the background.
  if (auto room = b->party(); room && room->active()) player::rt::spawn(d.ex, leave_party(room), kTarget);
  // 2-4. Progress, the play state, the inhibitor. An open task still running
  // sees its generation moved on and starts nothing.
  progress::save_progress(*b, false);
  open::supersede_open(*b);
  b->in_player.store(false);
  b->is_playing.store(false);
  if (d.keep_awake)
    d.keep_awake(false);
  else
    keep_awake::set_keep_awake(false);

  // With the window gone, only the page steps are skipped; the player is still stopped at the end.
  if (ui::AppWindow* win = weak.upgrade()) {
    win->set_playing(false);
    // 5-6. Cursor and full screen.
    QQuickWindow* native = win->window();
    if (native) native->unsetCursor();
    // The exchange clears the flag even without a native window. The window state is reset only
    // after a real full screen, so a maximised window is otherwise left as it is.
    if (b->fullscreen.exchange(false) && native) native->setWindowStates(Qt::WindowNoState);
    // 7-8. The page underneath; the history is read, not shortened.
    const std::optional<backend::NavEntry> last = last_page(*b);
    const bool to_catalog = !last;
    if (!last) {
      win->set_screen("catalog");
    } else if (std::holds_alternative<backend::NavPerson>(*last)) {
      win->set_screen("person");
    } else {
      // Relies on NavDetail being the one alternative left besides NavPerson; std::get would throw
      // for another.
      const auto page = std::get<backend::NavDetail>(*last);
      // Season and played title are captured before `begin`, which shows the page reset, and
      // before a later open can replace them.
      const std::int32_t selected = win->selected_season();
      const std::optional<backend::PlayingItem> played = b->playing_item.get();
      if (d.pages.begin)
        d.pages.begin(*win, page.id, page.kind);
      else
        win->set_screen("detail");
      player::rt::spawn(d.ex, reload_title_page(b, weak, d.pages, page, played, selected), kTarget);
    }
    // 9-10. Progress changed: the home rows and loaded grids are stale (as
    // catalog::mark_stale); back on the catalogue the tab shown reloads
    // after the report, as no tab change will ask for it.
    b->home_stale.store(true);
    (void)b->loaded_grids.take();
    // One reload at most is spawned. In the second branch the exchange comes last, so the stale
    // mark set above is used up only when the home rows really reload now; on another tab it stays
    // for the next visit.
    if (to_catalog && d.reload_tab)
      player::rt::spawn(d.ex, reload_tab_after_reports(b, weak, d.reload_tab), kTarget);
    else if (to_catalog && d.refresh_home && win->tab() == "home" && b->home_stale.exchange(false))
      player::rt::spawn(d.ex, refresh_home_after_reports(b, d.ex, weak, d.refresh_home), kTarget);
  }
  // 11. The player stops in the background.
  player::rt::spawn(d.ex, stop_and_persist(b, d.save), kTarget);
}

// Copies of the handler share one constant BackDeps. The window is captured weakly, since the
// handler is held by that same window.
void register_back_handler(ui::AppWindow& w, BackDeps d) {
  auto deps = std::make_shared<const BackDeps>(std::move(d));
  w.on_back([deps, weak = w.as_weak()] { on_back(*deps, weak); });
}

}  // namespace playback

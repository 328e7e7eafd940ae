/*
 * Runs the title page's actions in three steps: the handler changes the page and reads title and
 * page generation on the event loop, a task sends the request, and a posted step brings the answer
 * back to the window. Since the user may have moved on by then, that step compares title or
 * generation before it touches the page. My List also keeps a ListState per title, which the task
 * body itself never touches, only the handler and the posted step.
 */
#include "utils/log.h"

#include "catalog/actions.h"

#include "catalog/detail.h"
#include "catalog/detail_values.h"
#include "catalog/navigation.h"
#include "rt/join_handle.h"
#include "shell/logging.h"

namespace catalog {

namespace {

constexpr const char* kTarget = "quellmont_desktop";

// Kind is part of the key, so movie 7 ("movie:7") and another kind with id 7 keep separate states.
std::string list_key(const std::string& kind, std::int32_t id) { return kind + ":" + std::to_string(id); }

// Compares the title alone, so it still holds after a reload of the same title; page_shows also
// takes the generation.
bool shows_title(ui::AppWindow& w, const std::string& kind, std::int32_t id) {
  return w.screen() == "detail" && w.detail_id() == id && w.detail_kind() == kind;
}

// Sends the title's wanted state when it differs from the confirmed one and
// no request of the title is on its way.
void send_my_list(const std::shared_ptr<Catalogue>& c, ui::WeakWindow weak, const std::string& kind,
                  std::int32_t id) {
  ListState& st = c->pages->my_list[list_key(kind, id)];
  if (st.busy || st.wanted == st.confirmed) return;
  // Set before the task starts, so a click that comes while it runs only changes the wanted state.
  st.busy = true;
  const bool add = st.wanted;
  // The lambda captures nothing and takes its values as parameters, which the coroutine keeps in
  // its own frame. Captures would die with the lambda when this function returns, while the task
  // still runs.
  auto task = [](std::shared_ptr<Catalogue> c, ui::WeakWindow weak, std::string kind, std::int32_t id,
                 bool add) -> player::rt::Task<void> {
    player::Status done = player::ok_status();
    if (add) {
      auto sending = c->api().watchlist_add(kind, id);
      done = co_await std::move(sending);
    } else {
      auto sending = c->api().watchlist_remove(kind, id);
      done = co_await std::move(sending);
    }
    if (done)
      home_changed_on_server(c->backend, weak, c->executor);
    else
      QM_WARN(kTarget, "watchlist toggle: {}", logging::detailed(done.error()));
    const bool ok = done.ok();
    weak.post([c, weak, kind, id, add, ok](ui::AppWindow& w) {
      ListState& st = c->pages->my_list[list_key(kind, id)];
      st.busy = false;
      if (ok) {
        st.confirmed = add;
      } else {
        // Dropping the wish also ends the sequence: the call below finds both states equal and
        // does not retry.
        st.wanted = st.confirmed;
        if (shows_title(w, kind, id)) w.set_detail_in_list(st.confirmed);
      }
      // Picks up clicks made meanwhile. From not listed, two quick clicks send an add and leave
      // wanted false; when the add succeeds, confirmed is true, so a remove follows.
      send_my_list(c, weak, kind, id);
    });
  };
  player::rt::spawn(c->executor, task(c, std::move(weak), kind, id, add), kTarget);
}

}  // namespace

bool my_list_shown(Catalogue& c, const std::string& kind, std::int32_t id, bool loaded) {
  ListState& st = c.pages->my_list[list_key(kind, id)];
  // The loaded value may be older than the request under way, so neither state takes it.
  if (st.busy) return st.wanted;
  st.confirmed = st.wanted = loaded;
  return loaded;
}

void on_toggle_watchlist(const std::shared_ptr<Catalogue>& c, ui::AppWindow& w) {
  const std::int32_t id = w.detail_id();
  const std::string kind = w.detail_kind();
  const bool shown = w.detail_in_list();
  ListState& st = c->pages->my_list[list_key(kind, id)];
  // With nothing on its way, the page shows what the service confirmed.
  if (!st.busy) st.confirmed = shown;
  st.wanted = !shown;
  w.set_detail_in_list(st.wanted);
  mark_stale(*c->backend);
  send_my_list(c, w.as_weak(), kind, id);
}

void on_mark_watched(const std::shared_ptr<Catalogue>& c, ui::AppWindow& w) {
  const std::int32_t id = w.detail_id();
  const std::string kind = w.detail_kind();
  // Other kinds leave here, before the catalogue is marked stale.
  if (kind != "movie") return;
  const std::uint64_t gen = c->pages->page_gen.load();
  mark_stale(*c->backend);
  auto task = [](std::shared_ptr<Catalogue> c, ui::WeakWindow weak, std::string kind, std::int32_t id,
                 std::uint64_t gen) -> player::rt::Task<void> {
    auto saving = c->api().progress_save("movie", id, 100.0f, true);
    player::Status done = co_await std::move(saving);
    if (!done) {
      QM_WARN(kTarget, "{} {}: mark watched: {}", kind, id, logging::detailed(done.error()));
      co_return;
    }
    home_changed_on_server(c->backend, weak, c->executor);
    weak.post([c, kind, id, gen](ui::AppWindow& w) {
      // The save counts even if the user has left; only the reload depends on the page still being
      // the one clicked.
      if (!page_shows(*c, w, id, kind, gen)) return;
      w.set_detail_history_open(false);
      // Emptied because it lacks the new viewing; on_toggle_watch_history asks again only when the
      // list is empty.
      w.set_detail_history({});
      const std::int32_t season = w.selected_season();
      // A negative season means none is selected and is passed on as no value.
      run_detail(c, w.as_weak(), id, kind, season >= 0 ? std::optional(season) : std::nullopt, next_page_gen(*c));
    });
  };
  player::rt::spawn(c->executor, task(c, w.as_weak(), kind, id, gen), kTarget);
}

void on_remove_progress(const std::shared_ptr<Catalogue>& c, ui::AppWindow& w) {
  const std::int32_t id = w.detail_id();
  const std::string kind = w.detail_kind();
  // Read before the step back at the end, so a failure is compared with the page of the click.
  const std::uint64_t gen = c->pages->page_gen.load();
  w.set_detail_has_progress(false);
  mark_stale(*c->backend);
  auto task = [](std::shared_ptr<Catalogue> c, ui::WeakWindow weak, std::string kind, std::int32_t id,
                 std::uint64_t gen) -> player::rt::Task<void> {
    auto deleting = c->api().progress_delete(kind, id);
    player::Status done = co_await std::move(deleting);
    if (done) {
      home_changed_on_server(c->backend, weak, c->executor);
      co_return;
    }
    QM_WARN(kTarget, "progress delete: {}", logging::detailed(done.error()));
    // Only on the very page the click was made on.
    weak.post([c, kind, id, gen](ui::AppWindow& w) {
      if (page_shows(*c, w, id, kind, gen)) w.set_detail_has_progress(true);
    });
  };
  player::rt::spawn(c->executor, task(c, w.as_weak(), kind, id, gen), kTarget);
  w.invoke_detail_back();
}

void on_toggle_watch_history(const std::shared_ptr<Catalogue>& c, ui::AppWindow& w) {
  if (w.detail_history_open()) {
    w.set_detail_history_open(false);
    return;
  }
  w.set_detail_history_open(true);
  // Rows already fetched are shown again without a request, and a running request is not doubled.
  // An empty history or an earlier error leaves no rows, so opening the panel asks again.
  if (w.detail_history_model().size() > 0 || w.detail_history_loading()) return;
  w.set_detail_history_loading(true);
  w.set_detail_history_error(false);
  const std::int32_t id = w.detail_id();
  const std::string kind = w.detail_kind();
  const std::uint64_t gen = c->pages->page_gen.load();
  auto task = [](std::shared_ptr<Catalogue> c, ui::WeakWindow weak, std::string kind, std::int32_t id,
                 std::uint64_t gen) -> player::rt::Task<void> {
    auto asking = c->api().watched(kind, id, 1, kHistoryPageSize);
    auto got = co_await std::move(asking);
    const bool cs = c->czech();
    auto rows = std::make_shared<std::vector<ui::WatchedRow>>();
    if (got) {
      // Caps the rows at kHistoryMax even if the answer holds more.
      const std::size_t n = std::min(got->size(), kHistoryMax);
      for (std::size_t i = 0; i < n; ++i) {
        WatchedText t = watched_row((*got)[i].watched_on, cs);
        rows->push_back({std::move(t.text), std::move(t.time)});
      }
    } else {
      QM_WARN(kTarget, "{} {}: watched: {}", kind, id, logging::detailed(got.error()));
    }
    const bool ok = got.ok();
    weak.post([c, kind, id, gen, ok, rows](ui::AppWindow& w) {
      // On another title's page the loading flag belongs to that title and stays as it is.
      if (!shows_title(w, kind, id)) return;
      // Cleared before the generation check, because a flag left set would keep
      // on_toggle_watch_history from asking again.
      w.set_detail_history_loading(false);
      // A reload of the same title emptied the panel: this answer is older.
      if (c->pages->page_gen.load() != gen) return;
      if (!ok) {
        w.set_detail_history_error(true);
        return;
      }
      w.set_detail_history(std::move(*rows));
    });
  };
  player::rt::spawn(c->executor, task(c, w.as_weak(), kind, id, gen), kTarget);
}

// The handlers share ownership of the catalogue but hold the window only weakly; a click that
// finds it gone does nothing.
void register_title_actions(ui::AppWindow& window, std::shared_ptr<Catalogue> c) {
  const ui::WeakWindow weak = window.as_weak();
  window.on_toggle_watchlist([c, weak] {
    if (ui::AppWindow* w = weak.upgrade()) on_toggle_watchlist(c, *w);
  });
  window.on_mark_watched([c, weak] {
    if (ui::AppWindow* w = weak.upgrade()) on_mark_watched(c, *w);
  });
  window.on_remove_progress([c, weak] {
    if (ui::AppWindow* w = weak.upgrade()) on_remove_progress(c, *w);
  });
  window.on_toggle_watch_history([c, weak] {
    if (ui::AppWindow* w = weak.upgrade()) on_toggle_watch_history(c, *w);
  });
}

}  // namespace catalog

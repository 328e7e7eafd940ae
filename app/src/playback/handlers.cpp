/*
 * Connects the player page's callbacks to the transport, track, side-load, skip and heads-up
 * rules, and puts their results back into the window. Callbacks capture a weak window handle and
 * upgrade it on use, while slow work is spawned on the executor and comes back through a post. The
 * back end is the shared state: the playing item, the position, the skip prompt and the party are
 * read from it when a callback fires. The seam pointers are captured raw, so the objects behind
 * them must outlive the registered callbacks. Position reports go through the skip state to a
 * prompt, which the skip button later takes.
 */
#include "playback/handlers.h"

#include <QCursor>
#include <QGuiApplication>
#include <QQuickWindow>


#include "rt/join_handle.h"
#include "playback/keep_awake.h"
#include "playback/progress.h"
#include "playback/subtitle_file_picker.h"
#include "playback/transport_rules.h"
#include "shell/text_format.h"

namespace playback {

namespace {

std::vector<ui::TrackOpt> rows_of(const tracks::Opts& opts) {
  std::vector<ui::TrackOpt> rows;
  rows.reserve(opts.size());
  for (const auto& [id, label] : opts) rows.push_back({id, label});
  return rows;
}

// The setter is passed as a member pointer so that the three track menus share this step. A
// selection without a subtitle label leaves the shown label as it is.
void show_selection(ui::AppWindow& w, const tracks::Selection& s, void (ui::AppWindow::*set_selected)(std::int32_t)) {
  (w.*set_selected)(s.selected);
  if (s.subtitle_label) w.set_subtitle_label(*s.subtitle_label);
}

void register_transport(ui::AppWindow& w, const backend::BackendPtr& b, transport::TransportPlayer* p,
                        const std::shared_ptr<prefs_io::PrefWriter>& prefs) {
  // Deps holds raw pointers. `keep` below owns the back end and the writer for them, but nothing
  // here owns the player `p`.
  auto deps = std::make_shared<transport::Deps>();
  deps->b = b.get();
  deps->player = p;
  deps->prefs = prefs.get();
  deps->keep_awake = [](bool on) { keep_awake::set_keep_awake(on); };
  auto weak = w.as_weak();
  // The handlers keep the back end and the writer alive with the deps.
  auto keep = std::make_shared<std::pair<backend::BackendPtr, std::shared_ptr<prefs_io::PrefWriter>>>(b, prefs);
  w.on_toggle_play([deps, keep, weak] {
    // An empty result means there is no new state to show, so the play button stays as it was.
    if (auto now = transport::toggle_play(*deps))
      if (auto* win = weak.upgrade()) win->set_playing(*now);
  });
  w.on_seek_to([deps, keep](float s) { transport::seek_to(*deps, s); });
  w.on_seek_rel([deps, keep](float d) { transport::seek_rel(*deps, d); });
  w.on_set_volume([deps, keep, weak](float v) {
    // The window shows the volume the rule returned, not the raw slider value, and drops its mute
    // mark along with it.
    if (auto shown = transport::set_volume(*deps, v))
      if (auto* win = weak.upgrade()) {
        win->set_volume(*shown);
        win->set_muted(false);
      }
  });
  w.on_toggle_mute([deps, keep, weak] {
    const bool m = transport::toggle_mute(*deps);
    if (auto* win = weak.upgrade()) win->set_muted(m);
  });
  w.on_toggle_fullscreen([deps, keep, weak] {
    const bool on = transport::toggle_fullscreen(*deps);
    if (auto* win = weak.upgrade(); win && win->window())
      win->window()->setWindowStates(on ? Qt::WindowFullScreen : Qt::WindowNoState);
  });
  w.on_controls_visible_changed([weak](bool visible) {
    auto* win = weak.upgrade();
    if (!win || !win->window()) return;
    if (visible)
      win->window()->unsetCursor();
    else
      win->window()->setCursor(QCursor(Qt::BlankCursor));
  });
  w.on_video_size_changed([deps, keep, weak](float width, float height) {
    auto* win = weak.upgrade();
    if (!win || !win->window()) return;
    // The size arrives in the page's units; the device pixel ratio goes with it so the rule can
    // work out real pixels, for example 1280 wide at ratio 2 is 2560.
    transport::video_size_changed(*deps, width, height, win->window()->devicePixelRatio());
  });
}

void register_tracks(ui::AppWindow& w, const backend::BackendPtr& b, tracks::TrackPlayer* p,
                     const std::shared_ptr<prefs_io::PrefWriter>& prefs) {
  auto weak = w.as_weak();
  w.on_select_audio([b, p, prefs, weak](std::int32_t id) {
    auto* win = weak.upgrade();
    // A negative subtitle id means subtitles are off. With the window gone the answer is unknown,
    // and nullopt says so instead of claiming either state.
    const std::optional<bool> off = win ? std::optional<bool>(win->selected_subtitle() < 0) : std::nullopt;
    const auto s = tracks::select_audio(*p, *b, prefs.get(), id, off);
    if (win) show_selection(*win, s, &ui::AppWindow::set_selected_audio);
  });
  w.on_select_video([b, p, prefs, weak](std::int32_t id) {
    const auto s = tracks::select_video(*p, *b, prefs.get(), id);
    if (auto* win = weak.upgrade()) show_selection(*win, s, &ui::AppWindow::set_selected_video);
  });
  w.on_select_subtitle([b, p, prefs, weak](std::int32_t id) {
    const auto s = tracks::select_subtitle(*p, *b, prefs.get(), id);
    if (auto* win = weak.upgrade()) show_selection(*win, s, &ui::AppWindow::set_selected_subtitle);
  });
}

// Runs as its own task after the picker's callback has returned, so every parameter is taken by
// value and lives in the coroutine frame.
player::rt::Task<void> load_and_show(std::shared_ptr<sideload::Loader> loader, sideload::SideloadPlayer* p,
                                     backend::BackendPtr b, ui::WeakWindow weak, sideload::PickedFile file, bool cs,
                                     std::optional<backend::PlayingItem> item) {
  // Compares what plays now with the item captured when the picker was opened, so a file chosen
  // for one title can be told from the title that replaced it.
  auto current = [b, item] { return b->playing_item.get() == item; };
  // A regular file of at most 64 MiB: read on this worker.
  auto read = [](std::filesystem::path path) -> player::rt::Task<player::Result<std::vector<uint8_t>>> {
    co_return sideload::read_subtitle_file(path);
  };
  auto load = sideload::load_file(loader, *p, file.name, file.path, cs, current, read);
  sideload::Outcome out = co_await std::move(load);
  // A stale load changes neither the stored tracks nor the window, and shows no toast.
  if (out.stale) co_return;
  // The back end gets the new track list here on the worker; the menu rows travel separately in
  // `out.rows` and are set on the UI thread.
  if (out.tracks) b->current_tracks.set(std::move(*out.tracks));
  (void)weak.post([out = std::move(out)](ui::AppWindow& w) {
    // Rows and toast are independent: without rows the menu and its selection stay untouched, yet
    // a toast can still appear.
    if (out.rows) {
      w.set_subtitle_tracks(rows_of(*out.rows));
      w.set_selected_subtitle(out.selected);
      w.set_subtitle_label("");
    }
    if (!out.toast.empty()) w.set_player_toast(out.toast);
  });
}

void register_sideload(ui::AppWindow& w, const backend::BackendPtr& b, sideload::SideloadPlayer* p,
                       const std::shared_ptr<sideload::Loader>& loader, boost::asio::any_io_executor ex) {
  auto weak = w.as_weak();
  w.on_pick_subtitle_file([b, p, loader, ex, weak] {
    auto* win = weak.upgrade();
    if (!win) return;
    const bool cs = is_cs(*b);
    // Language and item are captured before the picker opens, since playback can move on while the
    // user is choosing.
    const auto item = b->playing_item.get();
    sideload::SubtitleFilePicker::open(win->engine(), win->window(), cs,
                                       [b, p, loader, ex, weak, cs, item](std::optional<sideload::PickedFile> f) {
                                         if (!f) return;
                                         (void)player::rt::spawn(ex, load_and_show(loader, p, b, weak, *f, cs, item),
                                                               "quellmont_desktop");
                                       });
  });
}

void register_skip(ui::AppWindow& w, const backend::BackendPtr& b, transport::TransportPlayer* p,
                   boost::asio::any_io_executor ex) {
  auto weak = w.as_weak();
  w.on_skip_marker([b, p, weak, ex] {
    auto* win = weak.upgrade();
    if (!win) return;
    // The prompt is taken in one step under the skip state's lock, and the rest of the handler
    // works on this copy. The label is cleared next, which hides the button whatever kind was
    // taken.
    const skip::StoredPrompt taken = b->skip_state->with([](skip::SkipState& s) { return skip::take_prompt(s); });
    win->set_skip_label("");
    party::Party* room = b->party().get();
    const bool in_party = room && room->active();
    using Kind = skip::SkipPrompt::Kind;
    if (taken.kind == Kind::Next) {
      // Progress of the current episode is saved before anything switches away from it, in a party
      // as well as alone.
      progress::save_progress(*b, true);
      if (in_party) {
        const auto item = b->playing_item.get();
        if (room->active() && item) {
          // The task gets its own reference to the party. The lambda captures nothing and takes
          // both values as parameters, because a capture would die with the temporary lambda while
          // the coroutine is still suspended.
          auto keep = b->party();
          (void)player::rt::spawn(
              ex, [](std::shared_ptr<party::Party> r, int32_t id) -> player::rt::Task<void> {
                co_await r->next_episode(id);
              }(keep, item->id),
              "quellmont_desktop");
        }
        // In a party the room moves to the next episode, so the local open below must not run,
        // even when no item was playing.
        return;
      }
      // These marks are set before invoke_open, so the open already finds the home page stale, the
      // loaded grids emptied and the next episode pending.
      b->home_stale.store(true);
      b->loaded_grids.take();
      b->next_episode_pending.store(true);
      win->invoke_open(taken.episode_id, "episode");
    } else if (taken.kind == Kind::Skip) {
      // The seek is sent to the room and the local player is not touched here.
      if (in_party) {
        room->send({party::Ctl::Cmd{party::CmdOp::Seek, taken.target_ms}});
        return;
      }
      p->seek(transport::ms_to_duration(taken.target_ms));
      // Stores the target at once, so readers of the position do not see the old place until the
      // next report.
      b->position_ms.store(taken.target_ms);
    }
  });
}

void register_hud(ui::AppWindow& w, std::function<player::player::DebugSnapshot()> snapshot,
                  const std::shared_ptr<player::rt::Notify>& notify, boost::asio::any_io_executor ex) {
  w.on_debug_hud_changed([notify](bool on) { hud::on_debug_hud_changed(on, *notify); });
  // This handler copies `snapshot`; the refresher takes it by move at the end, so the handlers
  // must be registered before the spawn.
  w.on_debug_save_json([snapshot, notify] { hud::on_debug_save_json(snapshot().to_json(), *notify); });
  auto weak = w.as_weak();
  // Called from the refresher's task. The rows are moved into the posted step, and their
  // conversion to window types happens on the UI thread.
  auto post = [weak](std::vector<hud::HudLine> rows) {
    (void)weak.post([rows = std::move(rows)](ui::AppWindow& win) {
      std::vector<ui::HudLine> out;
      out.reserve(rows.size());
      for (const auto& r : rows) out.push_back({r.text, r.tone});
      win.set_debug_lines(std::move(out));
    });
  };
  (void)player::rt::spawn(ex, hud::hud_refresher(std::move(snapshot), std::move(post), notify), "quellmont_desktop");
}

}  // namespace

Wiring register_playback_handlers(ui::AppWindow& w, backend::BackendPtr b, boost::asio::any_io_executor ex, Seams s) {
  Wiring wiring;
  // Use the caller's writer when there is one, so that preference writes of the whole run go
  // through the same object.
  wiring.prefs = s.prefs ? s.prefs : std::make_shared<prefs_io::PrefWriter>(ex, b->app_state);
  wiring.hud_notify = std::make_shared<player::rt::Notify>();
  wiring.loader = std::make_shared<sideload::Loader>();
  // One seam serves two groups: without a transport player the skip button is not connected
  // either.
  if (s.transport) {
    register_transport(w, b, s.transport, wiring.prefs);
    register_skip(w, b, s.transport, ex);
  }
  if (s.tracks) register_tracks(w, b, s.tracks, wiring.prefs);
  if (s.sideload) register_sideload(w, b, s.sideload, wiring.loader, ex);
  if (s.snapshot) register_hud(w, std::move(s.snapshot), wiring.hud_notify, ex);
  return wiring;
}

skip::SkipPrompt skip_position_update(backend::Backend& b, uint64_t position_ms, uint64_t duration_ms) {
  const bool cs = is_cs(b);
  // The lambda captures by reference, which holds because its result is returned directly from
  // this call.
  return b.skip_state->with([&](skip::SkipState& s) { return skip::update_prompt(s, position_ms, duration_ms, cs); });
}

void show_skip_prompt(ui::AppWindow& w, const skip::SkipPrompt& p) {
  if (p.kind == skip::SkipPrompt::Kind::None) {
    w.set_skip_label("");
    return;
  }
  // The kind and bounds are set before the label, because a label that is not empty shows the
  // button and it should appear complete. Bounds go from milliseconds to seconds: 92500 becomes
  // 92.5.
  w.set_skip_is_next(p.kind == skip::SkipPrompt::Kind::Next);
  w.set_skip_start(static_cast<float>(p.start_ms) / 1000.0f);
  w.set_skip_end(static_cast<float>(p.end_ms) / 1000.0f);
  w.set_skip_label(p.label);
}

}  // namespace playback

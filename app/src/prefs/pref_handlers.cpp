/*
 * Turns the settings page's callbacks into changes of the running application and of the stored
 * state. A handler reads what it needs on the event loop, applies what can take effect at once
 * (language, subtitle style, font folder) and queues the rest with the PrefWriter. Follow-up work,
 * such as reloading the catalogue or pruning the font folder, starts from the write's completion,
 * so it comes after the save attempt whether or not that succeeded. Clearing the fonts stores
 * nothing and goes straight to a task. Tasks hold the shared Context and a weak window.
 */
#include "utils/log.h"

#include "prefs/pref_handlers.h"

#include <exception>
#include <utility>

#include "auth/auth_client.h"
#include "catalog/genres.h"
#include "catalog/home_rows.h"
#include "catalog/push_catalog.h"
#include "player/player.h"
#include "rt/blocking.h"
#include "rt/join_handle.h"
#include "rt/mutex.h"
#include "shell/logging.h"
#include "storage/app_state.h"

namespace prefs {

namespace {

constexpr const char* kTarget = "quellmont_desktop";
using Ctx = std::shared_ptr<Context>;

// Silent on success, so a completion can pass its outcome on without looking at it.
void warn_if_failed(const char* what, const player::Status& saved) {
  if (!saved) QM_WARN(kTarget, "{}: {}", what, logging::detailed(saved.error()));
}

// The parameters are taken by value because the coroutine outlives the handler that spawns it.
// `code` is the language chosen when the load was asked for; the window is touched only in the
// posted part.
player::rt::Task<void> reload_catalogue(backend::BackendPtr b, boost::asio::any_io_executor ex, ui::WeakWindow weak,
                                        std::string code) {
  auto loading = catalog::load_catalog(b, ex);
  catalog::Catalog loaded = co_await std::move(loading);
  // Every row failed (the service is down): the old rows stay.
  if (loaded.rows.empty() && loaded.hero.empty()) {
    QM_WARN(kTarget, "reload after language change: {}", "no home row could be loaded");
    co_return;
  }
  // An older language's catalogue may come back after a newer choice's.
  weak.post([b, code = std::move(code), loaded = std::move(loaded)](ui::AppWindow& w) mutable {
    // With "cs" chosen and then "en", two loads may run; if the "cs" one ends last, ui_lang is
    // "en" by then and its rows are dropped. The comparison is made on the event loop, where
    // on_lang_changed sets the language, so no choice can slip in between the check and the push.
    if (b->ui_lang.is(code)) {
      catalog::push_catalog(w.as_weak(), std::move(loaded), catalog::PushKind::Refresh);
    } else {
      QM_DEBUG(kTarget, "reload after language change: {} dropped, the language is now {}", code, b->ui_lang.get());
    }
  });
}

void on_lang_changed(const Ctx& c, ui::AppWindow& w, const std::string& code) {
  const backend::BackendPtr& b = c->deps.backend;
  // Set before the rest: relabel counts on the new language being in the back end, and the
  // reload's check compares against it. The two takes that follow discard what they return.
  b->ui_lang.set(code);
  (void)b->loaded_grids.take();
  (void)b->nav_history.take();
  catalog::set_genre_models(w, code == "cs");
  if (c->deps.relabel) c->deps.relabel(w);
  // Both language fields get the same code. The reload is started even when the save failed, since
  // the interface has already switched by then.
  c->deps.writer->write(
      [code](AppState& s) {
        s.ui_language = code;
        s.language = code;
      },
      [c, weak = w.as_weak(), code](const player::Status& saved) {
        warn_if_failed("saving language", saved);
        (void)player::rt::spawn(c->deps.executor, reload_catalogue(c->deps.backend, c->deps.executor, weak, code),
                                kTarget);
      });
}

// Only stored; the running application keeps its graphics API.
void on_graphics_changed(const Ctx& c, const std::string& api) {
  c->deps.writer->write([api](AppState& s) { s.graphics_backend = api; },
                        [api](const player::Status& saved) {
                          if (saved) {
                            QM_INFO(kTarget, "graphics API set to {} (applies after a restart)", api);
                          } else {
                            warn_if_failed("saving graphics API", saved);
                          }
                        });
}

// The player's style is set before the write is queued, so a failed save does not undo the colour
// on screen. Without a player or its video slot, only the stored value changes.
void on_sub_color_changed(const Ctx& c, const std::string& name) {
  const auto& player = c->deps.backend->player_handle;
  if (player && player->slots().video) player->slots().video->set_subtitle_style(subtitle_style_for(name));
  c->deps.writer->write(
      [name](AppState& s) {
        // "default" is stored as an absent value, and copy_stored in profile.cpp turns absence
        // back into "default"; the two places must agree on that word.
        if (name == "default") {
          s.preferred_subtitle_color.reset();
        } else {
          s.preferred_subtitle_color = name;
        }
      },
      [](const player::Status& saved) { warn_if_failed("saving subtitle colour", saved); });
}

// One changed switch sends all five. They are copied into locals here because the change runs
// later on the writer's task, where the window must not be read.
void on_prefs_changed(const Ctx& c, ui::AppWindow& w) {
  const bool hdr = w.preferred_hdr();
  const bool switching = w.preferred_switching();
  const bool decode_8bit = w.preferred_hdr_decode_8bit();
  // A switch shown on gives true here and stores preferred_native_hdr_off as false; the push after
  // sign-in inverts it back.
  const bool native_hdr_on = w.preferred_native_hdr_off();
  const bool spatial_on = w.preferred_spatial_audio_off();
  c->deps.writer->write(
      [=](AppState& s) {
        s.preferred_hdr = hdr;
        s.preferred_switching = switching;
        s.preferred_hdr_decode_8bit = decode_8bit;
        // The page's two "_off" switches are on while the feature is wanted.
        s.preferred_native_hdr_off = !native_hdr_on;
        s.preferred_spatial_audio_off = !spatial_on;
      },
      [](const player::Status& saved) { warn_if_failed("saving prefs", saved); });
}

// `gen` is the number this limit got in the handler. With 500 and then 200 set quickly, the limits
// are numbered 1 and 2; if the first task sees 2 in limit_gen it skips its prune, and the second
// prunes to 200. The size is pushed either way. A prune already running is not stopped by a newer
// limit.
player::rt::Task<void> after_limit(Ctx c, ui::WeakWindow weak, std::uint32_t mb, std::uint64_t gen) {
  // A newer limit prunes for itself; this one would keep too little or too much.
  if (c->limit_gen.load() == gen) {
    // A failed prune is swallowed so that the page still gets the measured size.
    try {
      auto pruning = player::rt::run_blocking(c->deps.blocking, [mb] { font_cache::prune_app_cache(mb); });
      co_await std::move(pruning);
    } catch (const std::exception&) {
    }
  }
  auto pushing = font_cache::push_font_cache_size(std::move(weak), c->deps.blocking);
  co_await std::move(pushing);
}

void on_font_cache_limit_changed(const Ctx& c, ui::AppWindow& w, std::int32_t page_mb) {
  const std::uint32_t mb = font_cache::limit_from_page(page_mb);
  // For a limit of 0 dir_for gives none, which turns the player's disk cache off at once, before
  // the save.
  if (const auto& player = c->deps.backend->player_handle) player->set_font_cache_dir(font_cache::dir_for(mb));
  // Raised before the write is queued, so the completion of an earlier limit that has not yet run
  // its check finds the newer number and leaves the pruning to it.
  const std::uint64_t gen = ++c->limit_gen;
  c->deps.writer->write([mb](AppState& s) { s.subtitle_font_cache_mb = mb; },
                        [c, weak = w.as_weak(), mb, gen](const player::Status& saved) {
                          warn_if_failed("saving font cache limit", saved);
                          (void)player::rt::spawn(c->deps.executor, after_limit(c, weak, mb, gen), kTarget);
                        });
}

// The folder is measured again even after a failed clear, so the page shows what is really left.
// That may be more than 0 after a good one too: recent temporary files stay and are counted.
player::rt::Task<void> clear_fonts(Ctx c, ui::WeakWindow weak) {
  try {
    auto clearing = player::rt::run_blocking(c->deps.blocking, [] { font_cache::clear(); });
    co_await std::move(clearing);
  } catch (const std::exception&) {
  }
  auto pushing = font_cache::push_font_cache_size(std::move(weak), c->deps.blocking);
  co_await std::move(pushing);
}

}  // namespace

// The three fields are overwritten whatever the name gave, and sanitised() comes last so that it
// sees the final values.
player::renderers::SubtitleStyle subtitle_style_for(const std::string& name) {
  player::renderers::SubtitleStyle s = player::renderers::SubtitleStyle::from_colour_setting(name);
  s.shadow = {0, 0, 0, 255};
  s.size_scale = 1.0f;
  s.placement = 0;
  return s.sanitised();
}

std::shared_ptr<Context> register_pref_handlers(ui::AppWindow& window, Deps deps) {
  // Must come before `deps` is moved into the Context. A writer of its own has its own queue, so
  // the order is then not kept against changes made through another writer.
  if (!deps.writer) deps.writer = std::make_shared<prefs_io::PrefWriter>(deps.executor, deps.backend->app_state);
  auto c = std::make_shared<Context>(std::move(deps));
  // The callbacks own the Context but hold the window weakly, so they do not keep alive the window
  // they are registered on.
  const ui::WeakWindow weak = window.as_weak();
  window.on_prefs_changed([c, weak] {
    if (ui::AppWindow* w = weak.upgrade()) on_prefs_changed(c, *w);
  });
  window.on_graphics_changed([c](const std::string& api) { on_graphics_changed(c, api); });
  window.on_sub_color_changed([c](const std::string& name) { on_sub_color_changed(c, name); });
  window.on_font_cache_limit_changed([c, weak](std::int32_t mb) {
    if (ui::AppWindow* w = weak.upgrade()) on_font_cache_limit_changed(c, *w, mb);
  });
  window.on_font_cache_clear([c, weak] { (void)player::rt::spawn(c->deps.executor, clear_fonts(c, weak), kTarget); });
  window.on_lang_changed([c, weak](const std::string& code) {
    if (ui::AppWindow* w = weak.upgrade()) on_lang_changed(c, *w, code);
  });
  return c;
}

}  // namespace prefs

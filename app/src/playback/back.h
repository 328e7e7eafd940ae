// Leaving the player: the window's `back` callback. Takes the user back to
// the page underneath (the last title or person page of the history, else the
// catalogue) and tidies up: leaves an active watch party, reports progress,
// lets the display sleep, shows the cursor, leaves full screen, reloads what
// may show stale progress once the report has reached the service, and
// stops the player in the background, saving volume and mute.
//
// Thread: on_back on the UI thread; it never waits. Its tasks run on the
// executor given, independently of each other. It also moves the open
// generation on, so an open task still running starts nothing.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>

#include "backend/backend.h"
#include "rt/task.h"
#include "utils/result.h"
#include "window/app_window.h"

namespace playback {

// The title page as the catalogue provides it. Either may be empty: then the
// page is only switched to ("detail") and not loaded.
struct TitlePages {
  // UI thread: shows the title page for (id, kind) reset, before its data.
  std::function<void(ui::AppWindow&, std::int32_t id, const std::string& kind)> begin;
  // Loads the page with the season selected when one is given.
  std::function<player::rt::Task<void>(backend::BackendPtr, ui::WeakWindow, std::string kind, std::int32_t id,
                                       std::optional<std::int32_t> season)>
      run;
};

struct BackDeps {
  backend::BackendPtr b;
  boost::asio::any_io_executor ex;
  TitlePages pages;
  // Reloads the home rows and pushes them (catalog::refresh_home); empty:
  // the home rows stay as they are.
  using RefreshHome =
      std::function<void(const backend::BackendPtr&, const boost::asio::any_io_executor&, ui::WeakWindow)>;
  RefreshHome refresh_home;
  // UI thread, once the progress reports have reached the service and while
  // the catalogue is still shown: the current tab reloads what was forgotten
  // (catalog::reload_current_tab; the home rows included). Empty: only the
  // home rows reload, through refresh_home.
  std::function<void(ui::AppWindow&)> reload_tab;
  std::function<void(bool)> keep_awake;                      // keep_awake::set_keep_awake when empty
  std::function<player::Status(const AppState&)> save;       // storage::save when empty
};

void on_back(const BackDeps& d, ui::WeakWindow w);
// Registers on_back as the window's `back` handler.
void register_back_handler(ui::AppWindow& w, BackDeps d);

// The season the title page shows after playback: the played episode's
// season (its parent id, when above 0) when the page is a show's and an
// episode played; else the season chosen on the page when it is 0 or more.
std::optional<std::int32_t> season_after_playback(const std::string& page_kind, const std::string& played_kind,
                                                  std::optional<std::int32_t> episode_parent,
                                                  std::int32_t selected_season);

// Volume and mute into the stored state, saved under the state's lock; a
// save error is dropped.
player::rt::Task<void> persist_volume(backend::BackendPtr b, std::function<player::Status(const AppState&)> save);

}  // namespace playback

// The player page's callbacks wired to the playback rules: transport, track
// menus, side-loaded subtitles, the skip button and the heads-up display.
//
// Registered once at start-up, on the UI thread. The player is reached only
// through the seams in Seams; a callback whose seam is missing is left
// unregistered. Results of slow parts reach the window through
// WeakWindow::post and are dropped when the window is gone.
#pragma once

#include <functional>
#include <memory>

#include <boost/asio/any_io_executor.hpp>

#include "backend/backend.h"
#include "playback/hud.h"
#include "playback/sideload.h"
#include "playback/skip.h"
#include "playback/track_select.h"
#include "playback/transport.h"
#include "window/app_window.h"

namespace playback {

struct Seams {
  transport::TransportPlayer* transport = nullptr;  // play/pause, seeks, volume, size, skip
  tracks::TrackPlayer* tracks = nullptr;            // the three menus
  sideload::SideloadPlayer* sideload = nullptr;     // side-loaded subtitle files
  std::function<player::player::DebugSnapshot()> snapshot;  // the heads-up display
  std::shared_ptr<prefs_io::PrefWriter> prefs;  // the run's preference writer; empty: one of its own
};

// What the handlers share; kept alive by them (the caller may drop it).
struct Wiring {
  std::shared_ptr<prefs_io::PrefWriter> prefs;
  std::shared_ptr<player::rt::Notify> hud_notify;
  std::shared_ptr<sideload::Loader> loader;
};

// Registers the callbacks and, with a snapshot seam, spawns the heads-up
// refresher on `ex` (after the two HUD handlers, in that order).
Wiring register_playback_handlers(ui::AppWindow& w, backend::BackendPtr b, boost::asio::any_io_executor ex, Seams s);

// The skip prompt of one position report (the event pump's step, after it
// stored position and duration): computed under the skip state's lock.
skip::SkipPrompt skip_position_update(backend::Backend& b, uint64_t position_ms, uint64_t duration_ms);
// Its UI step: None hides the button; otherwise label, bounds and kind.
void show_skip_prompt(ui::AppWindow& w, const skip::SkipPrompt& p);

}  // namespace playback

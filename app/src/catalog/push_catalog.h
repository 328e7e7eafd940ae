// Puts a loaded home catalogue into the window in one event-loop step: rows,
// hero slides and, for the push that opens the catalogue, the catalogue page
// on its home tab and the start-up switches (start_switches.h). The switches
// of the first push only are claimed on the calling thread with one atomic
// exchange, so of two concurrent pushes exactly one acts on them.
//
// Threads: push_catalog from any thread, returns at once; the window work is
// posted to the event loop and skipped when the window is gone.
#pragma once

#include "catalog/catalog_types.h"
#include "catalog/start_switches.h"
#include "window/app_window.h"

namespace catalog {

// Decided on the calling thread from the switches of a push.
struct PushPlan {
  std::optional<std::string> autoplay;  // first push only
  bool debug = false;                   // first push only
  std::optional<std::int32_t> first_trending_show;
  std::optional<TitleRef> detail;  // first push only
};
PushPlan plan_push(bool first, const StartSwitches& switches, const Catalog& catalog);

// Only the push that ends sign-in chooses the page: the catalogue on its home
// tab, then the start tab. A refresh (home rows gone stale, a new interface
// language) fills rows and hero and leaves the page, tab, title or person
// page, history and scroll as the user has them: the user may have moved on
// while it loaded.
enum class PushKind { Opening, Refresh };

void push_catalog(ui::WeakWindow window, Catalog catalog, PushKind kind);
// As above with the switches given (tests); the start tab is read from them
// too instead of the environment.
void push_catalog(ui::WeakWindow window, Catalog catalog, PushKind kind, StartSwitches switches);

// The event-loop half: applies a catalogue and its plan to the window.
void apply_catalog(ui::AppWindow& window, Catalog catalog, const PushPlan& plan, const StartSwitches& switches,
                   PushKind kind);

// Tests: makes the next push the first of the process again.
void reset_startup_hooks_for_tests();

}  // namespace catalog

// Hands closures from any thread to the Qt event loop (the UI thread).
//
// install_ui_poster() is called once on the main thread after the
// QGuiApplication exists; it also installs the poster into the player's
// runtime (player::rt::set_ui_poster) so code below the app can post.
#pragma once

#include <functional>

namespace ui {

void install_ui_poster();

// Thread-safe. Queues fn to run on the event-loop thread; false when there is
// no application object (fn is dropped without running).
bool post_to_ui(std::function<void()> fn);

// Main thread, once the event loop has ended. Drops the closures still
// queued, here, while what they hold (the back end, its clients) can still be
// released in order, rather than with the application object at the very
// end; later posts are refused (fn dropped on the caller's thread).
// install_ui_poster() opens posting again.
void close_ui_posting();

}  // namespace ui

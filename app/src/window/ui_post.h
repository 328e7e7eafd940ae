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

}  // namespace ui

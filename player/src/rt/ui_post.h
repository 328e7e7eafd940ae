// The way out to the UI thread for code below the application.
//
// The application installs a poster once the UI event loop exists; it must
// be callable from any thread and queue the closure on the UI thread.
// Thread-safe. Nothing here knows the UI toolkit.
#pragma once

#include <functional>

namespace player::rt {

using UiPoster = std::function<void(std::function<void()>)>;

// An empty poster uninstalls.
void set_ui_poster(UiPoster poster);
// Hands fn to the poster; false (fn dropped unrun) when none is installed.
bool post_to_ui(std::function<void()> fn);

}  // namespace player::rt

// The descriptor of the application's connection to its X server, for
// watching it from another thread. Main thread, after the application
// object exists.
#pragma once

namespace ui {

// -1 when the platform is not xcb (offscreen, Wayland) or there is none.
int display_connection_fd();

}  // namespace ui

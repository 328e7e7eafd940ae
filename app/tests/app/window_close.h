// Closing the program's window from outside, as the user does.
#pragma once

namespace startup_test {

// Asks the window to close as a window manager does: WM_DELETE_WINDOW in a
// WM_PROTOCOLS client message to every top-level window of the display
// ($DISPLAY) with that title. False when none was found.
bool request_close(const char* title);

}  // namespace startup_test

// Xlib stays in this file: its macros (None, Bool, Status) clash with Qt's.
#include "window_close.h"

#include <X11/Xlib.h>

#include <string>

namespace startup_test {

// Goes through the direct children of the root window, where a program's windows sit when no
// window manager wraps them in frames. The display connection is opened and closed within the
// call.
bool request_close(const char* title) {
  Display* d = XOpenDisplay(nullptr);
  if (d == nullptr) return false;
  const Atom protocols = XInternAtom(d, "WM_PROTOCOLS", False);
  const Atom del = XInternAtom(d, "WM_DELETE_WINDOW", False);
  Window root = 0, parent = 0;
  Window* children = nullptr;
  unsigned n = 0;
  int sent = 0;
  if (XQueryTree(d, DefaultRootWindow(d), &root, &parent, &children, &n) != 0) {
    for (unsigned i = 0; i < n; ++i) {
      char* name = nullptr;
      // A window without a name is passed over. The name is Xlib's memory, so it is freed before
      // the match is looked at.
      if (XFetchName(d, children[i], &name) == 0 || name == nullptr) continue;
      const bool match = std::string(name) == title;
      XFree(name);
      if (!match) continue;
      XEvent e{};
      e.xclient.type = ClientMessage;
      e.xclient.window = children[i];
      e.xclient.message_type = protocols;
      e.xclient.format = 32;
      e.xclient.data.l[0] = static_cast<long>(del);
      e.xclient.data.l[1] = CurrentTime;
      // With an empty event mask the message goes to the client that created the window.
      if (XSendEvent(d, children[i], False, NoEventMask, &e) != 0) ++sent;
    }
    if (children != nullptr) XFree(children);
  }
  XFlush(d);
  XCloseDisplay(d);
  return sent > 0;
}

}  // namespace startup_test

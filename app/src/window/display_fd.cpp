/*
 * Asks Qt for its X11 connection and xcb for the socket beneath; the connection keeps ownership,
 * so callers must not close it.
 */
#include "window/display_fd.h"

#include <QGuiApplication>

#include <xcb/xcb.h>

namespace ui {

int display_connection_fd() {
  if (QGuiApplication::platformName() != QStringLiteral("xcb")) return -1;
  auto* x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
  if (x11 == nullptr || x11->connection() == nullptr) return -1;
  return xcb_get_file_descriptor(x11->connection());
}

}  // namespace ui

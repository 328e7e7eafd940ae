// The one QGuiApplication of a test process. Offscreen suites draw with the
// software scene graph; suites whose runtime posts closures to the window open
// the UI poster (ui::install_ui_poster) once the application exists.
//
//   test_support::offscreen_app({.name = "session_tests"});        // first call makes it
//   auto app = test_support::make_offscreen_app({.software = false});  // main() owns it
//
// Only one application exists per process: call one of the two, once (the
// second call of offscreen_app returns the first one's application).
#pragma once

#include <memory>
#include <string>

#include <QGuiApplication>
#include <QQuickWindow>

#include "window/ui_post.h"

namespace test_support {

struct AppOptions {
  const char* name = "app_tests";  // argv[0]
  bool software = true;            // software scene graph instead of the GPU
  bool ui_poster = true;           // ui::install_ui_poster() after the application exists
};

// An application the caller owns, for a main() that must end it before
// something else (a shared device, say).
inline std::unique_ptr<QGuiApplication> make_offscreen_app(const AppOptions& o = {}) {
  // QGuiApplication keeps references to argc and argv for its lifetime.
  static int argc = 1;
  static std::string name;
  static char* argv[] = {nullptr, nullptr};
  name = o.name;
  argv[0] = name.data();
  if (o.software) QQuickWindow::setGraphicsApi(QSGRendererInterface::Software);
  auto app = std::make_unique<QGuiApplication>(argc, argv);
  if (o.ui_poster) ui::install_ui_poster();
  return app;
}

// The process's application, made on the first call and kept to the end.
inline QGuiApplication& offscreen_app(const AppOptions& o = {}) {
  static QGuiApplication* instance = make_offscreen_app(o).release();
  return *instance;
}

}  // namespace test_support

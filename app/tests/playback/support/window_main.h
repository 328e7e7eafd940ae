// The main of a test binary that drives the real window: warnings and above
// to stderr (every record with QM_TEST_VERBOSE), the application made on
// Vulkan as start-up makes it, the UI poster open, then the tests.
#pragma once

#include "utils/log.h"

#include <cstdio>
#include <cstdlib>

#include <QQuickWindow>
#include <gtest/gtest.h>

#include "window/app_window.h"
#include "window/ui_post.h"

namespace playback::testing {

inline int run_window_tests(int& argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  player::log::set_sink([](const player::log::Record& r) {
    if (r.level <= player::log::Level::Warn || std::getenv("QM_TEST_VERBOSE"))
      std::fputs(player::log::format_record(r).c_str(), stderr);
  });
  QQuickWindow::setGraphicsApi(QSGRendererInterface::Vulkan);
  auto app = ui::create_gui_application(argc, argv);
  if (!app) {
    std::fprintf(stderr, "Error: %s\n", app.error().full().c_str());
    return 1;
  }
  ui::install_ui_poster();
  return RUN_ALL_TESTS();
}

}  // namespace playback::testing

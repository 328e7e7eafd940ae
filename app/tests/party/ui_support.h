// The party's window tests: one application object on the offscreen
// platform, a window, and waits that turn the event loop.
#pragma once

#include <chrono>
#include <utility>

#include <QCoreApplication>
#include <QGuiApplication>
#include <QQuickWindow>
#include <QTimer>
#include <gtest/gtest.h>

#include "../window/ui_test_app.h"
#include "support/qt_spin.h"
#include "window/app_window.h"

namespace party_test {

using ui_test::make_window;

// Turns the event loop until done() holds; false after `limit` (generous:
// a loaded machine only makes it later, never earlier).
template <class Pred>
bool spin_until(Pred&& done, std::chrono::milliseconds limit = std::chrono::seconds(60)) {
  return playback::testing::spin_until(std::forward<Pred>(done), limit);
}

// Runs what this thread has posted so far.
inline void flush() {
  for (int i = 0; i < 3; ++i) QCoreApplication::processEvents();
}

// Waits until a precise timer of `delay`, started after everything posted so
// far has run, has fired: any timer of that delay started earlier fired too.
inline void wait_past(std::chrono::milliseconds delay) {
  flush();
  bool fired = false;
  QTimer::singleShot(delay, Qt::PreciseTimer, QCoreApplication::instance(), [&] { fired = true; });
  ASSERT_TRUE(spin_until([&] { return fired; }));
}

}  // namespace party_test

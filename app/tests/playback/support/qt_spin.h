// Waiting on the UI thread while the Qt event loop keeps turning, so queued
// UI closures, timers and the scene graph run during the wait.
#pragma once

#include <chrono>

#include <QElapsedTimer>
#include <QEventLoop>
#include <QTimer>

namespace playback::testing {

// Turns the event loop in slices of `step` until `done()` holds; false once
// `limit` has passed with it still false (generous: a loaded machine only
// makes it later). `done` is checked before each slice.
template <typename Pred>
bool spin_until(Pred&& done, std::chrono::milliseconds limit = std::chrono::seconds(30),
                std::chrono::milliseconds step = std::chrono::milliseconds(5)) {
  QElapsedTimer t;
  t.start();
  while (!done()) {
    if (t.elapsed() > limit.count()) return false;
    QEventLoop loop;
    QTimer::singleShot(static_cast<int>(step.count()), &loop, &QEventLoop::quit);
    loop.exec();
  }
  return true;
}

// The same with the limit in milliseconds.
template <typename Pred>
bool spin_until(Pred&& done, int timeout_ms, std::chrono::milliseconds step = std::chrono::milliseconds(5)) {
  return spin_until(done, std::chrono::milliseconds(timeout_ms), step);
}

// Turns the event loop for `d`, in slices of `step`.
inline void spin_for(std::chrono::milliseconds d, std::chrono::milliseconds step = std::chrono::milliseconds(5)) {
  QElapsedTimer t;
  t.start();
  spin_until([&] { return t.elapsed() >= d.count(); }, d + std::chrono::seconds(1), step);
}
inline void spin_for(int ms) { spin_for(std::chrono::milliseconds(ms)); }

}  // namespace playback::testing

// Turning the event loop from a driver's plain code (between its steps,
// outside any event). Each slice runs a QEventLoop: a deletion deferred by
// code that ran outside every event and loop (a page a Loader let go when
// the driver changed the tab) runs only once an event loop runs, never under
// bare processEvents, so a driver that only processes events keeps every
// page it ever left.
#pragma once

#include <chrono>
#include <functional>

#include <QEventLoop>
#include <QTimer>

namespace bench {

// Until `done` holds (checked before each slice of 2 ms), or false once
// `seconds` of wall time have passed.
inline bool spin_events_until(const std::function<bool()>& done, double seconds) {
  const auto limit = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (!done()) {
    if (std::chrono::steady_clock::now() > limit) return false;
    QEventLoop loop;
    QTimer::singleShot(2, &loop, &QEventLoop::quit);
    loop.exec();
  }
  return true;
}

}  // namespace bench

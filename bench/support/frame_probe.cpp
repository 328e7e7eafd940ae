/*
 * Turns two of the window's signals into times: a synchronisation after arm() marks that a frame
 * has taken up the new state, and the next swap gives the time that is kept.
 */
#include "frame_probe.h"

#include <chrono>

#include <QQuickWindow>

namespace bench {

std::int64_t now_ns() { return std::chrono::steady_clock::now().time_since_epoch().count(); }

FrameProbe::FrameProbe(QQuickWindow* window) {
  // Direct: these run on the render thread while the event loop waits (sync)
  // or after it (swap).
  QObject::connect(
      window, &QQuickWindow::beforeSynchronizing, window,
      [this] {
        if (armed_.load()) synced_.store(true);
      },
      Qt::DirectConnection);
  QObject::connect(
      window, &QQuickWindow::frameSwapped, window,
      [this] {
        const std::int64_t t = now_ns();
        swaps_.fetch_add(1);
        std::int64_t zero = 0;
        // The exchange succeeds only while shown_ is 0, so later swaps leave the first time in
        // place.
        if (synced_.load()) shown_.compare_exchange_strong(zero, t);
        if (recording_.load()) {
          std::lock_guard lock(m_);
          times_.push_back(t);
        }
      },
      Qt::DirectConnection);
}

void FrameProbe::arm() {
  // synced_ is cleared before shown_; the other way round, a swap in between could fill the fresh
  // 0 on the strength of the old mark.
  armed_.store(false);
  synced_.store(false);
  shown_.store(0);
  armed_.store(true);
}

void FrameProbe::record(bool on) {
  if (on) {
    std::lock_guard lock(m_);
    times_.clear();
  }
  recording_.store(on);
}

std::vector<std::int64_t> FrameProbe::recorded() {
  std::lock_guard lock(m_);
  return times_;
}

}  // namespace bench

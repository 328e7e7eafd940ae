// Frames of a QQuickWindow as the user sees them: arm() after a state is set,
// then shown_ns() is the swap of the first frame whose synchronisation began
// after it (a frame already being rendered does not count). Also keeps the
// time of every swap while recording, for frame times.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <vector>

class QQuickWindow;

namespace bench {

std::int64_t now_ns();

class FrameProbe {
 public:
  explicit FrameProbe(QQuickWindow* window);

  void arm();
  // 0 until the armed frame is swapped.
  std::int64_t shown_ns() const { return shown_.load(); }
  std::uint64_t swaps() const { return swaps_.load(); }

  void record(bool on);
  // Swap times recorded since record(true), in ns.
  std::vector<std::int64_t> recorded();

 private:
  std::atomic<bool> armed_{false}, synced_{false}, recording_{false};
  std::atomic<std::int64_t> shown_{0};
  std::atomic<std::uint64_t> swaps_{0};
  std::mutex m_;
  std::vector<std::int64_t> times_;  // m_
};

}  // namespace bench

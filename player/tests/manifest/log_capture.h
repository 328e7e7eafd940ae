// Collects log records for assertions; restores the default sink on exit.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "utils/log.h"

namespace player::testing {

// Records log lines while it lives: the constructor lets every level through and installs a sink
// that copies records into `lines`, and has() and messages() search them under the same mutex. The
// sink and filter belong to the log module, not to this object, so a second live capture would
// replace the first.
struct LogCapture {
  struct Line {
    log::Level level;
    std::string target;
    std::string message;
  };
  std::mutex mu;
  std::vector<Line> lines;

  LogCapture() {
    log::set_filter([](log::Level, std::string_view) { return true; });
    log::set_sink([this](const log::Record& r) {
      std::lock_guard lock(mu);
      lines.push_back({r.level, std::string(r.target), std::string(r.message)});
    });
  }
  ~LogCapture() {
    log::set_sink(nullptr);
    log::set_filter(nullptr);
  }
  bool has(log::Level level, std::string_view target, std::string_view message) {
    std::lock_guard lock(mu);
    for (const auto& l : lines)
      if (l.level == level && l.target == target && l.message == message) return true;
    return false;
  }
  // Returns copies, so the caller can read them without holding the lock.
  std::vector<std::string> messages(log::Level level) {
    std::lock_guard lock(mu);
    std::vector<std::string> out;
    for (const auto& l : lines)
      if (l.level == level) out.push_back(l.message);
    return out;
  }
};

}  // namespace player::testing

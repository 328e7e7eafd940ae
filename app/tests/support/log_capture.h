// The records the process logs while a capture lives, for tests that check
// what was logged. One capture at a time: it owns the log's filter and sink
// and leaves neither behind.
#pragma once

#include <algorithm>
#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "utils/log.h"

namespace test_support {

class LogCapture {
 public:
  struct Line {
    player::log::Level level;
    std::string target;
    std::string message;
    bool operator==(const Line&) const = default;
  };

  // Every record, or only those of `target`.
  explicit LogCapture(std::optional<std::string> target = std::nullopt)
      : LogCapture([target](player::log::Level, std::string_view t) { return !target || t == *target; }) {}
  // Only the records `which` lets through; the others are not even formatted.
  explicit LogCapture(player::log::Filter which) {
    player::log::set_filter(std::move(which));
    player::log::set_sink([this](const player::log::Record& r) {
      std::lock_guard lock(mu_);
      lines_.push_back({r.level, std::string(r.target), std::string(r.message)});
    });
  }
  ~LogCapture() { stop(); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // Ends the capture early; what was caught stays readable.
  void stop() {
    player::log::set_sink(nullptr);
    player::log::set_filter(nullptr);
  }

  std::vector<Line> lines() const {
    std::lock_guard lock(mu_);
    return lines_;
  }
  std::vector<std::string> messages() const { return messages_of(lines()); }
  // The messages so far, which the capture then forgets.
  std::vector<std::string> take() {
    std::lock_guard lock(mu_);
    return messages_of(std::exchange(lines_, {}));
  }
  // Messages that contain `part`.
  std::size_t count(std::string_view part) const {
    const auto all = messages();
    return static_cast<std::size_t>(
        std::count_if(all.begin(), all.end(), [&](const std::string& m) { return m.find(part) != std::string::npos; }));
  }
  bool has(std::string_view message) const {
    const auto all = messages();
    return std::find(all.begin(), all.end(), message) != all.end();
  }
  // Every record as "LEVEL target message", a line each.
  std::string text() const {
    std::string all;
    for (const auto& l : lines())
      all += std::string(player::log::level_name(l.level)) + " " + l.target + " " + l.message + "\n";
    return all;
  }

 private:
  static std::vector<std::string> messages_of(std::vector<Line> lines) {
    std::vector<std::string> out;
    for (auto& l : lines) out.push_back(std::move(l.message));
    return out;
  }

  mutable std::mutex mu_;
  std::vector<Line> lines_;
};

}  // namespace test_support

// The records the process logs while a capture lives, for the player's and
// the application's tests that check what was logged. One capture at a time:
// it owns the log's filter and sink and leaves neither behind.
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

namespace player::testing {

class LogCapture {
 public:
  struct Line {
    log::Level level;
    std::string target;
    std::string message;
    bool operator==(const Line&) const = default;
  };

  // Every record, or only those of `target`.
  explicit LogCapture(std::optional<std::string> target = std::nullopt)
      : LogCapture([target](log::Level, std::string_view t) { return !target || t == *target; }) {}
  // Only the records `which` lets through; the others are not even formatted.
  explicit LogCapture(log::Filter which) {
    log::set_filter(std::move(which));
    log::set_sink([this](const log::Record& r) {
      std::lock_guard lock(mu_);
      lines_.push_back({r.level, std::string(r.target), std::string(r.message)});
    });
  }
  ~LogCapture() { stop(); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // Records of every target up to `level`; the log's default is Info.
  static log::Filter up_to(log::Level level) {
    return [level](log::Level l, std::string_view) { return l <= level; };
  }

  // Ends the capture early; what was caught stays readable.
  void stop() {
    log::set_sink(nullptr);
    log::set_filter(nullptr);
  }

  std::vector<Line> lines() const {
    std::lock_guard lock(mu_);
    return lines_;
  }
  std::vector<std::string> messages() const { return messages_of(lines()); }
  // The messages of the records at `level`.
  std::vector<std::string> messages(log::Level level) const {
    auto all = lines();
    std::erase_if(all, [&](const Line& l) { return l.level != level; });
    return messages_of(std::move(all));
  }
  // The messages that begin with `prefix`, and those that contain `part`.
  std::vector<std::string> starting_with(std::string_view prefix) const {
    auto all = messages();
    std::erase_if(all, [&](const std::string& m) { return !m.starts_with(prefix); });
    return all;
  }
  std::vector<std::string> containing(std::string_view part) const {
    auto all = messages();
    std::erase_if(all, [&](const std::string& m) { return m.find(part) == std::string::npos; });
    return all;
  }
  // The messages so far, which the capture then forgets.
  std::vector<std::string> take() {
    std::lock_guard lock(mu_);
    return messages_of(std::exchange(lines_, {}));
  }
  // Messages that contain `part`.
  std::size_t count(std::string_view part) const { return containing(part).size(); }
  bool has(std::string_view message) const {
    const auto all = messages();
    return std::find(all.begin(), all.end(), message) != all.end();
  }
  bool has(log::Level level, std::string_view target, std::string_view message) const {
    const auto all = lines();
    return std::any_of(all.begin(), all.end(), [&](const Line& l) {
      return l.level == level && l.target == target && l.message == message;
    });
  }
  // Every record as "LEVEL target message", a line each.
  std::string text() const {
    std::string all;
    for (const auto& l : lines()) all += std::string(log::level_name(l.level)) + " " + l.target + " " + l.message + "\n";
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

}  // namespace player::testing

// The messages the process logs while a capture lives, for tests that check
// what was logged. One capture at a time: it owns the log's filter and sink
// and leaves neither behind.
#pragma once

#include <algorithm>
#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "utils/log.h"

namespace test_support {

class LogCapture {
 public:
  // Every record, or only those of `target`.
  explicit LogCapture(std::optional<std::string> target = std::nullopt) {
    player::log::set_filter([target](player::log::Level, std::string_view t) { return !target || t == *target; });
    player::log::set_sink([this](const player::log::Record& r) {
      std::lock_guard lock(mu_);
      messages_.emplace_back(r.message);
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

  std::vector<std::string> messages() const {
    std::lock_guard lock(mu_);
    return messages_;
  }
  // Messages that contain `part`.
  std::size_t count(std::string_view part) const {
    std::lock_guard lock(mu_);
    return static_cast<std::size_t>(std::count_if(messages_.begin(), messages_.end(),
                                                  [&](const std::string& m) { return m.find(part) != std::string::npos; }));
  }
  bool has(std::string_view message) const {
    std::lock_guard lock(mu_);
    return std::find(messages_.begin(), messages_.end(), message) != messages_.end();
  }
  std::string joined() const {
    std::string all;
    for (const auto& m : messages()) all += m + "\n";
    return all;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> messages_;
};

}  // namespace test_support

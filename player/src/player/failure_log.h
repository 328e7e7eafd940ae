// FailureLog: the video pipeline failures of one generation, turned into
// the give-up message when the supervisor stops retrying. Keeps the first
// failure and the seven latest (at most 8). Owned by one task; not
// thread-safe.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace player::player {

struct StatsState;

struct FailureEntry {
  uint64_t at_ms = 0;  // playback position when the failure was handled
  std::string message;
};

class FailureLog {
 public:
  static constexpr size_t kMaxEntries = 8;
  static constexpr size_t kMessageChars = 240;

  // With 8 entries held, the second (oldest but one) goes first.
  void push(uint64_t at_ms, std::string_view message);
  void clear() { entries_.clear(); }
  const std::vector<FailureEntry>& entries() const { return entries_; }

  // prefix + " | gave up after {n} failure(s); decoded {} dropped {} frames;
  // decoder {quoted}" + " | #{i} at {s}s: {message}" for every entry but the
  // last (the caller's prefix already carries it). Messages are cut at 240
  // characters with "…"; invalid UTF-8 is replaced.
  std::string summarize(std::string_view prefix, const StatsState& stats) const;

 private:
  std::vector<FailureEntry> entries_;
};

}  // namespace player::player

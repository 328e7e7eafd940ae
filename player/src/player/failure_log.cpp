/*
 * Keeps a bounded list of failures and turns it into one line of text. push makes room before it
 * appends, so the list cannot pass its limit; summarize only reads the list and the shared
 * counters.
 */
#include "player/failure_log.h"

#include <algorithm>

#include <fmt/format.h>

#include "player/debug_text.h"
#include "player/stats.h"
#include "utils/utf8.h"

namespace player::player {

void FailureLog::push(uint64_t at_ms, std::string_view message) {
  if (entries_.size() >= kMaxEntries) entries_.erase(entries_.begin() + 1);
  entries_.push_back(FailureEntry{at_ms, std::string(message)});
}

std::string FailureLog::summarize(std::string_view prefix, const StatsState& stats) const {
  std::string out(prefix);
  // An empty log still reports one failure.
  size_t failures = std::max<size_t>(entries_.size(), 1);
  out += fmt::format(" | gave up after {} failure(s); decoded {} dropped {} frames; decoder {}", failures,
                     stats.frames_decoded.load(std::memory_order_relaxed),
                     stats.frames_dropped.load(std::memory_order_relaxed),
                     debug::quoted(stats.decoder.get_or(std::string())));
  // Comparing i + 1 with size() leaves out the last entry and, unlike size() - 1, cannot wrap when
  // the log is empty.
  for (size_t i = 0; i + 1 < entries_.size(); ++i) {
    const auto& e = entries_[i];
    std::string msg = utf8::lossy(e.message);
    std::string_view cut = utf8::truncate_chars(msg, kMessageChars);
    out += fmt::format(" | #{} at {}s{}: {}{}", i + 1, e.at_ms / 1000, "", cut,
                       cut.size() < msg.size() ? "\u2026" : "");
  }
  return out;
}

}  // namespace player::player

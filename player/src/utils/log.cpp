/*
 * Decides whether a record is wanted, formats it, and hands it to the installed sink, or to
 * standard error when there is none. Filter and sink sit in one mutex-guarded state as shared
 * pointers. Readers copy the pointer under the lock and call through the copy after releasing it,
 * so a callback may itself log or replace the filter or sink without blocking on this mutex.
 * emit_record does not consult the filter; callers ask enabled first.
 */
#include "utils/log.h"

#include <chrono>
#include <cstdio>
#include <ctime>
#include <memory>
#include <mutex>
#include <unistd.h>

namespace player::log {
namespace {

struct State {
  std::mutex mu;
  std::shared_ptr<const Filter> filter;
  std::shared_ptr<const Sink> sink;
};

State& state() {
  static State s;
  return s;
}

void write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    // write may accept only part of the bytes, so the loop goes on with the remainder.
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n <= 0) return;  // a closed stderr loses the record, nothing else
    bytes.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace

std::string_view level_name(Level level) {
  switch (level) {
    case Level::Error: return "ERROR";
    case Level::Warn: return "WARN";
    case Level::Info: return "INFO";
    case Level::Debug: return "DEBUG";
    case Level::Trace: return "TRACE";
  }
  return "INFO";
}

void set_filter(Filter filter) {
  // An empty function is stored as null, which brings back the default behaviour.
  auto p = filter ? std::make_shared<const Filter>(std::move(filter)) : nullptr;
  std::lock_guard lock(state().mu);
  state().filter = std::move(p);
}

void set_sink(Sink sink) {
  auto p = sink ? std::make_shared<const Sink>(std::move(sink)) : nullptr;
  std::lock_guard lock(state().mu);
  state().sink = std::move(p);
}

bool enabled(Level level, std::string_view target) {
  std::shared_ptr<const Filter> f;
  {
    std::lock_guard lock(state().mu);
    f = state().filter;
  }
  // Severe levels have the smaller values, so without a filter Debug and Trace are dropped.
  if (!f) return level <= Level::Info;
  return (*f)(level, target);
}

std::string format_record(const Record& r) {
  auto now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  std::tm tm{};
  gmtime_r(&now, &tm);
  std::string out = fmt::format("[{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z {:<5} {}] ", tm.tm_year + 1900,
                                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                                level_name(r.level), r.target);
  std::string_view msg = r.message;
  // "a\nb" becomes "a", then "b" indented; a final newline in the message adds no blank line, and
  // an empty message still ends the line.
  for (;;) {
    auto nl = msg.find('\n');
    out.append(msg.substr(0, nl));
    out.push_back('\n');
    if (nl == std::string_view::npos) break;
    msg.remove_prefix(nl + 1);
    if (msg.empty()) break;
    out.append("    ");
  }
  return out;
}

void emit_record(Level level, std::string_view target, std::string_view message) {
  std::shared_ptr<const Sink> s;
  {
    std::lock_guard lock(state().mu);
    s = state().sink;
  }
  Record r{level, target, message};
  if (s) {
    (*s)(r);
    return;
  }
  write_all(STDERR_FILENO, format_record(r));
}

}  // namespace player::log

// The process's logger: filter, the standard-error + file writer, panic hook.
//
// Call `init_logging()` once, first thing in main (after the update hook).
// It rotates "quellmont.log" to "quellmont.prev.log" in the data
// directory's "logs" folder, installs the filter and the Tee sink into the
// player's log facade, and a terminate handler that logs "panic: ..." before
// chaining to the one it replaced.
//
// Filter: QUELLMONT_LOG replaces the default "warn,player=info,quellmont_desktop=info".
// Syntax: comma-separated directives, each a bare level ("warn"), `target=level`
// or a bare target (every level); levels off, error, warn, info, debug, trace
// (any case). A target matches itself and its `::` children; the longest
// matching target wins, the bare level covers the rest. An empty or unusable
// value gives errors only. QUELLMONT_LOG_STYLE is read for symmetry with
// common loggers: "never"/"auto"/"always" are accepted, records are always plain.
#pragma once

#include <exception>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "utils/log.h"
#include "utils/result.h"

namespace logging {

inline constexpr std::string_view kDefaultFilter = "warn,player=info,quellmont_desktop=info";
inline constexpr const char* kFilterVar = "QUELLMONT_LOG";
inline constexpr const char* kStyleVar = "QUELLMONT_LOG_STYLE";

// Parsed filter. Immutable after parse; safe to share between threads.
class LogFilter {
 public:
  // Unknown directives are skipped with a note in `warnings()`.
  static LogFilter parse(std::string_view directives);
  bool enabled(player::log::Level level, std::string_view target) const;
  const std::vector<std::string>& warnings() const { return warnings_; }

 private:
  struct Rule {
    std::string target;  // empty: the bare level
    int max_level;       // 0 = off, else player::log::Level value
  };
  void add(Rule rule);

  std::vector<Rule> rules_;  // longest target first
  std::vector<std::string> warnings_;
};

// Writes every record to standard error, then to the log file (when open).
// Each write is write-all; a failure of one sink does not touch the other.
// Owns the file descriptor. Thread-safe: writes are serialised so that records
// from different threads never interleave in either sink.
class Tee {
 public:
  explicit Tee(int file_fd = -1);
  ~Tee();
  Tee(const Tee&) = delete;
  Tee& operator=(const Tee&) = delete;

  // From now on records are also kept in memory (up to kHeldLimit bytes)
  // until reset_file writes them into the file.
  void hold();
  // Replaces the log file (closing the old one); -1 for none. Held records
  // go into the new file first; holding ends.
  void reset_file(int file_fd);
  // Always reports every byte written.
  size_t write(std::string_view bytes);
  // Nothing is buffered here.
  void flush() {}
  bool has_file() const {
    std::lock_guard lock(mu_);
    return fd_ >= 0;
  }

 private:
  static constexpr size_t kHeldLimit = 1 << 20;
  mutable std::mutex mu_;
  int fd_;  // guarded by mu_
  bool holding_ = false;  // guarded by mu_
  std::string held_;      // guarded by mu_
};

// Outcome of the log file setup, for the first record and for tests.
struct LogFiles {
  std::optional<std::string> path;  // "quellmont.log" when the directory exists
  int fd = -1;                      // open file, or -1
};

// Steps 1-3: log directory, rotation, fresh "quellmont.log" (0666 before umask).
LogFiles open_log_file();

void init_logging();
// init_logging without touching the log files yet: records go to standard
// error and are held until open_held_log_file rotates the logs and opens
// the fresh file, held records first. A start refused by the
// single-instance lock never opens it, so the running instance keeps its
// file and nothing of the refused start lands in it.
void init_logging_held();
void open_held_log_file();

// "panic: {where}: {what}" as an error record of "quellmont_desktop"; called
// at task and thread boundaries where an exception escapes.
void log_panic(std::string_view where, std::string_view what);
// The same for the exception in flight (inside a catch block).
void log_current_exception(std::string_view where);
// what() of an exception, or a description for non-std exceptions.
std::string describe_exception(std::exception_ptr e);

// Completion handler for spawned tasks (e.g. co_spawn(ex, task(), logging::on_escape("catalog::load"))):
// an exception that escapes the task is logged as a panic and goes no further.
struct EscapeLogger {
  std::string where;
  template <typename... Results>
  void operator()(std::exception_ptr e, Results&&...) const {
    if (e) log_panic(where, describe_exception(e));
  }
};
inline EscapeLogger on_escape(std::string where) { return EscapeLogger{std::move(where)}; }

// An error in the detailed form records use: its text and, when it has
// causes, an empty line, "Caused by:" and each cause on its own indented line.
std::string detailed(const player::Error& error);


}  // namespace logging

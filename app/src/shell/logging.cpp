/*
 * Filters log records and copies them to standard error and a log file. install() parses the
 * filter and hooks it and the process-wide Tee into the player's log facade, so a record passes
 * LogFilter::enabled, is formatted, and ends in Tee::write. Start-up either calls init_logging,
 * which opens the file first, or init_logging_held and later open_held_log_file, which writes the
 * records kept in between. Uncaught exceptions take the same path through the terminate handler.
 */
#include "shell/logging.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <memory>
#include <new>
#include <unistd.h>

#include "shell/build_config.h"
#include "shell/dirs.h"

namespace logging {
namespace {

using player::log::Level;

constexpr const char* kTarget = "quellmont_desktop";

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// The empty result matters to LogFilter::parse, which uses it to tell a bare level from a bare
// target.
std::optional<int> parse_level(std::string_view s) {
  std::string l = lower(trim(s));
  if (l == "off") return 0;
  if (l == "error") return static_cast<int>(Level::Error);
  if (l == "warn") return static_cast<int>(Level::Warn);
  if (l == "info") return static_cast<int>(Level::Info);
  if (l == "debug") return static_cast<int>(Level::Debug);
  if (l == "trace") return static_cast<int>(Level::Trace);
  return std::nullopt;
}

bool target_matches(std::string_view rule, std::string_view target) {
  if (rule.empty()) return true;
  if (target.size() < rule.size() || target.substr(0, rule.size()) != rule) return false;
  // The rule "player" covers "player" and "player::x" but not "playerx", because a longer target
  // must go on with "::".
  return target.size() == rule.size() || target.substr(rule.size(), 2) == "::";
}

void write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    // Gives up silently: Tee calls this with its mutex held, and logging the failure would come
    // back to that same mutex.
    if (n <= 0) return;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
}

std::terminate_handler g_previous_terminate = nullptr;
std::atomic<bool> g_in_terminate{false};

[[noreturn]] void on_terminate() {
  // A second terminate from inside logging goes straight to the old handler.
  if (!g_in_terminate.exchange(true)) {
    if (auto e = std::current_exception()) {
      log_panic("uncaught exception", describe_exception(e));
    } else {
      log_panic("std::terminate", "called without an active exception");
    }
  }
  // The earlier handler is expected not to return; abort covers the case where there is none or it
  // does.
  if (g_previous_terminate) g_previous_terminate();
  std::abort();
}

// Never destroyed: records may still arrive from threads during exit. Static
// storage rather than a heap object so leak checkers stay quiet.
Tee& process_tee() {
  alignas(Tee) static unsigned char storage[sizeof(Tee)];
  static Tee* tee = new (storage) Tee(-1);
  return *tee;
}

}  // namespace

LogFilter LogFilter::parse(std::string_view directives) {
  LogFilter f;
  size_t pos = 0;
  // The end is marked by a position one past the size: "warn,player=info" has 16 characters, and
  // after its last part pos is 17.
  while (pos <= directives.size()) {
    size_t comma = directives.find(',', pos);
    std::string_view part = trim(directives.substr(pos, comma == std::string_view::npos ? directives.npos : comma - pos));
    pos = comma == std::string_view::npos ? directives.size() + 1 : comma + 1;
    if (part.empty()) continue;
    size_t eq = part.find('=');
    if (eq == std::string_view::npos) {
      // A bare word that is a level becomes the rule with the empty target, which matches
      // everything; any other word is a target with all levels on.
      if (auto level = parse_level(part)) {
        f.add({"", *level});
      } else {
        f.add({std::string(part), static_cast<int>(Level::Trace)});
      }
      continue;
    }
    std::string_view target = trim(part.substr(0, eq));
    auto level = parse_level(part.substr(eq + 1));
    // Rejects "=info", "player=loud" and "player=info=x" with a warning; the other directives
    // still count.
    if (target.empty() || !level || part.find('=', eq + 1) != std::string_view::npos) {
      f.warnings_.push_back(fmt::format("ignoring invalid log directive '{}'", part));
      continue;
    }
    f.add({std::string(target), *level});
  }
  if (f.rules_.empty()) f.rules_.push_back({"", static_cast<int>(Level::Error)});
  // enabled() stops at the first match, so longer targets must come first and the empty one last.
  std::stable_sort(f.rules_.begin(), f.rules_.end(),
                   [](const Rule& a, const Rule& b) { return a.target.size() > b.target.size(); });
  return f;
}

void LogFilter::add(Rule rule) {
  // A later directive for the same target replaces the earlier one.
  for (auto& r : rules_) {
    if (r.target == rule.target) {
      r = std::move(rule);
      return;
    }
  }
  rules_.push_back(std::move(rule));
}

bool LogFilter::enabled(Level level, std::string_view target) const {
  for (const auto& r : rules_) {
    // The first match decides even when it denies: with "debug,player=off" a player record never
    // reaches the bare level.
    if (target_matches(r.target, target)) return static_cast<int>(level) <= r.max_level;
  }
  return false;
}

Tee::Tee(int file_fd) : fd_(file_fd) {}

Tee::~Tee() {
  if (fd_ >= 0) ::close(fd_);
}

void Tee::hold() {
  std::lock_guard lock(mu_);
  holding_ = true;
}

void Tee::reset_file(int file_fd) {
  std::lock_guard lock(mu_);
  if (fd_ >= 0) ::close(fd_);
  fd_ = file_fd;
  // Held records are written under the same lock that sets the new descriptor, so no newer record
  // can get in ahead of them.
  if (fd_ >= 0) write_all(fd_, held_);
  held_.clear();
  held_.shrink_to_fit();
  holding_ = false;
}

size_t Tee::write(std::string_view bytes) {
  std::lock_guard lock(mu_);
  write_all(STDERR_FILENO, bytes);
  if (fd_ >= 0) write_all(fd_, bytes);
  // A record is held whole or not at all. The limit is 1 << 20, or 1,048,576 bytes; past it
  // records still reach standard error.
  if (holding_ && held_.size() + bytes.size() <= kHeldLimit) held_.append(bytes);
  return bytes.size();
}

namespace {

// "quellmont.log" in the log directory (created); nullopt without one.
std::optional<std::filesystem::path> log_path() {
  auto dir = dirs::log_dir();
  if (!dir) return std::nullopt;
  return *dir / "quellmont.log";
}

// The previous run's log kept as "quellmont.prev.log", a fresh one opened.
int rotate_and_open(const std::filesystem::path& log) {
  std::error_code ec;
  // Must run before the open below, whose O_TRUNC would empty the previous log. The rename
  // replaces an older "quellmont.prev.log", so one earlier run is kept.
  std::filesystem::rename(log, log.parent_path() / "quellmont.prev.log", ec);  // no previous log is fine
  return ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
}

void install(const std::optional<std::string>& path) {
  const char* env = std::getenv(kFilterVar);
  // Shared ownership keeps the filter alive inside the facade's callback after this function
  // returns. A variable that is set but empty does not bring the default back: parse turns it into
  // errors only.
  auto filter = std::make_shared<const LogFilter>(LogFilter::parse(env ? env : kDefaultFilter));
  Tee* tee = &process_tee();
  player::log::set_filter([filter](Level level, std::string_view target) { return filter->enabled(level, target); });
  player::log::set_sink([tee](const player::log::Record& r) { tee->write(player::log::format_record(r)); });

  static bool installed = false;
  // Hooked once per process: a second set_terminate would return on_terminate as its own
  // predecessor, and the handler would call itself without end.
  if (!installed) {
    installed = true;
    g_previous_terminate = std::set_terminate(on_terminate);
  }

  // Logged only after filter and sink are in place, because these records go through both.
  QM_INFO(kTarget, "quellmont-desktop {} — log file {}", build_config::kVersion, path.value_or("(none)"));
  for (const auto& w : filter->warnings()) QM_WARN(kTarget, "{} in {}", w, kFilterVar);
  if (const char* style = std::getenv(kStyleVar)) {
    std::string s = lower(style);
    if (s != "never" && s != "auto" && s != "always") QM_WARN(kTarget, "ignoring {}={}", kStyleVar, style);
  }
}

}  // namespace

LogFiles open_log_file() {
  LogFiles out;
  auto log = log_path();
  if (!log) return out;
  out.path = log->string();
  // Can be -1 while the path is set; the Tee then writes to standard error alone.
  out.fd = rotate_and_open(*log);
  return out;
}

void init_logging() {
  LogFiles files = open_log_file();
  process_tee().reset_file(files.fd);
  install(files.path);
}

void init_logging_held() {
  auto log = log_path();
  // Holding starts before install(), so the version record it logs is kept for the file as well.
  process_tee().hold();
  install(log ? std::optional<std::string>(log->string()) : std::nullopt);
}

// If the file cannot be opened, the held records are dropped; they have already gone to standard
// error.
void open_held_log_file() { process_tee().reset_file(open_log_file().fd); }

void log_panic(std::string_view where, std::string_view what) {
  QM_ERROR(kTarget, "panic: {}: {}", where, what);
}

std::string detailed(const player::Error& error) {
  const auto& chain = error.chain();
  std::string out = error.what();
  if (chain.size() > 1) {
    out += "\n\nCaused by:";
    // Counting starts at 1 since the text of the error itself already opens the output.
    for (size_t i = 1; i < chain.size(); ++i) out += "\n    " + chain[i];
  }
  return out;
}

std::string describe_exception(std::exception_ptr e) {
  if (!e) return "no exception";
  try {
    // Rethrowing is how the type behind an exception_ptr is reached; the catch clauses then sort
    // it.
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return ex.what();
  } catch (...) {
    return "unknown exception";
  }
}

void log_current_exception(std::string_view where) { log_panic(where, describe_exception(std::current_exception())); }

}  // namespace logging

// The process's one logging facade, shared by the player and the application.
//
// A record has a level, a target (module path such as "player::manifest" or
// "quellmont_desktop::storage") and a message. The filter is consulted before
// the message is formatted. The application installs its own filter and sink
// (standard error plus the log file); until then records go to standard error.
// Thread-safe: filter and sink are swapped atomically and called concurrently.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace player::log {

enum class Level { Error = 1, Warn, Info, Debug, Trace };

// "ERROR", "WARN", "INFO", "DEBUG", "TRACE".
std::string_view level_name(Level level);

struct Record {
  Level level;
  std::string_view target;
  std::string_view message;
};

using Filter = std::function<bool(Level, std::string_view target)>;
using Sink = std::function<void(const Record&)>;

void set_filter(Filter filter);
void set_sink(Sink sink);
bool enabled(Level level, std::string_view target);
void emit_record(Level level, std::string_view target, std::string_view message);

// "[2026-12-15T18:30:00Z INFO  player::manifest] message", continuation lines
// of a multi-line message indented by four blanks.
std::string format_record(const Record& record);

template <typename... Args>
void write(Level level, std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  if (!enabled(level, target)) return;
  emit_record(level, target, fmt::format(f, std::forward<Args>(args)...));
}

}  // namespace player::log

#define QM_LOG(level, target, ...) ::player::log::write(::player::log::Level::level, target, __VA_ARGS__)
#define QM_ERROR(target, ...) QM_LOG(Error, target, __VA_ARGS__)
#define QM_WARN(target, ...) QM_LOG(Warn, target, __VA_ARGS__)
#define QM_INFO(target, ...) QM_LOG(Info, target, __VA_ARGS__)
#define QM_DEBUG(target, ...) QM_LOG(Debug, target, __VA_ARGS__)
#define QM_TRACE(target, ...) QM_LOG(Trace, target, __VA_ARGS__)

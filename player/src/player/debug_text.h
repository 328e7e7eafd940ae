// The debug forms that engine log lines, ring entries and the heads-up lines
// print: optionals as Some(…)/None, quoted texts with backslash escapes,
// durations as 30s / 2.5s / 500ms / 1.5µs / 100ns, one-decimal floats.
// Pure functions, any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace player::player::debug {

// "\"x\"": `"` `\` newline, carriage return, tab and NUL as \" \\ \n \r \t \0,
// other control characters as \u{1b}; invalid UTF-8 becomes U+FFFD.
std::string quoted(std::string_view s);

// A duration as whole units with every significant decimal: 30s, 2.5s,
// 1.000000001s, 500ms, 1.5µs, 100ns, 0ns. Negative durations print as 0ns.
std::string duration(std::chrono::nanoseconds d);

// "{:.1}": one decimal, rounded half to even on the binary value as fmt does.
inline std::string fixed1(double v) { return fmt::format("{:.1f}", v); }

// Some(40) / None for numbers.
template <class T>
std::string some(const std::optional<T>& v) {
  if (!v) return "None";
  return fmt::format("Some({})", *v);
}
// Some("x") / None for texts.
std::string some_quoted(const std::optional<std::string>& v);

}  // namespace player::player::debug

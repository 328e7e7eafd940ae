// Small text readers shared by the MPD reader and the scanners.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace player::manifest {

inline bool is_xml_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

inline std::string_view trim_xml_space(std::string_view s) {
  while (!s.empty() && is_xml_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_xml_space(s.back())) s.remove_suffix(1);
  return s;
}

// A non-empty run of ASCII digits with an optional leading "+", at most `max`.
// No white space.
inline std::optional<uint64_t> parse_plain_unsigned(std::string_view s, uint64_t max) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    uint64_t d = static_cast<uint64_t>(c - '0');
    if (v > (max - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

// As parse_plain_unsigned, with surrounding XML white space allowed.
inline std::optional<uint64_t> parse_xml_unsigned(std::string_view s, uint64_t max) {
  return parse_plain_unsigned(trim_xml_space(s), max);
}

inline std::optional<bool> parse_xml_bool(std::string_view s) {
  s = trim_xml_space(s);
  if (s == "true" || s == "1") return true;
  if (s == "false" || s == "0") return false;
  return std::nullopt;
}

}  // namespace player::manifest

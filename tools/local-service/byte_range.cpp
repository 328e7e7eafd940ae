/*
 * Decides how much of a resource a Range header asks for. The text is cut into unit, first and
 * last part, and the decision falls back to the whole body as soon as a part cannot be read; only
 * a well-formed range is then compared with the size.
 */
#include "byte_range.h"

#include <cctype>
#include <charconv>

namespace localsvc::server {
namespace {

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Only plain decimal digits; no sign, no spaces inside.
std::optional<uint64_t> number(std::string_view s) {
  if (s.empty()) return std::nullopt;
  uint64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // Reading stops at the first non-digit, so "12a" is caught by the end check, and a value beyond
  // 64 bits by the error code.
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

}  // namespace

RangeDecision decide_range(std::optional<std::string_view> header, uint64_t size) {
  const RangeDecision full{};
  if (!header) return full;
  std::string_view h = trim(*header);
  constexpr std::string_view unit = "bytes=";
  if (h.size() < unit.size()) return full;
  for (size_t i = 0; i < unit.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(h[i])) != unit[i]) return full;
  }
  std::string_view ranges = trim(h.substr(unit.size()));
  if (ranges.find(',') != std::string_view::npos) return full;
  auto dash = ranges.find('-');
  if (dash == std::string_view::npos) return full;
  auto first_text = trim(ranges.substr(0, dash));
  auto last_text = trim(ranges.substr(dash + 1));

  if (first_text.empty()) {  // suffix: the last n bytes
    auto n = number(last_text);
    if (!n) return full;
    if (*n == 0 || size == 0) return {RangeVerdict::Unsatisfiable, {}};
    // A suffix longer than the resource means all of it: "bytes=-500" of 200 bytes gives first 0,
    // length 200.
    uint64_t len = *n < size ? *n : size;
    return {RangeVerdict::Partial, {size - len, len}};
  }
  auto first = number(first_text);
  if (!first) return full;
  uint64_t last = 0;
  if (last_text.empty()) {
    last = size == 0 ? 0 : size - 1;
  } else {
    auto l = number(last_text);
    if (!l || *l < *first) return full;  // invalid ranges: ignored
    last = *l;
  }
  // This also catches size 0, so size - 1 below cannot wrap.
  if (*first >= size) return {RangeVerdict::Unsatisfiable, {}};
  if (last >= size) last = size - 1;
  // Both ends are inclusive: "bytes=900-2000" of 1000 bytes is cut to last 999, giving length 100.
  return {RangeVerdict::Partial, {*first, last - *first + 1}};
}

}  // namespace localsvc::server

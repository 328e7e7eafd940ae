/*
 * Turns JSON members into typed values: walk matches members to slots by key, and a slot's read
 * function can use the read_* converters. The integer readers first go back to the source text,
 * because a Float no longer shows whether it was spelled as an integer; other values go to the
 * strict json readers. walk marks slots as seen and does not clear the marks, so a slot table
 * serves one walk.
 */
#include "party/fields.h"

#include <cmath>
#include <limits>

#include <fmt/format.h>

namespace party::fields {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Offset of a position (line from 1, column = bytes consumed on the line).
std::optional<std::size_t> offset_of(std::string_view text, json::Position pos) {
  if (pos.line == 0) return std::nullopt;
  std::size_t line_start = 0;
  for (std::uint32_t line = 1; line < pos.line; ++line) {
    std::size_t nl = text.find('\n', line_start);
    if (nl == std::string_view::npos) return std::nullopt;
    line_start = nl + 1;
  }
  std::size_t off = line_start + pos.column;
  // An offset equal to the size is valid: the number may be the last thing in the text.
  if (off > text.size()) return std::nullopt;
  return off;
}

// The number's text when it is spelled as an integer ("-0", "18446744073709551616").
std::optional<std::string_view> integer_spelling(const json::Value& v, Source src) {
  if (!v.is_float()) return std::nullopt;
  auto end = offset_of(src.text, v.position());
  if (!end || *end == 0) return std::nullopt;
  // The position is taken as the end of the number, so the scan runs backwards. In {"id":-0}
  // column 8 lies just past the 0; the run begins at 7, the sign moves it to 6, and the result is
  // "-0".
  std::size_t begin = *end;
  while (begin > 0 && is_digit(src.text[begin - 1])) --begin;
  if (begin == *end) return std::nullopt;  // ends in something else: not an integer
  if (begin > 0 && src.text[begin - 1] == '-') --begin;
  // A digit run preceded by '.', 'e' or a sign of an exponent belongs to a float.
  if (begin > 0) {
    char before = src.text[begin - 1];
    // Rejects the tail of a fraction or exponent: "1.5" stops at '.', "1e5" at 'e', and in "1e-5"
    // the '-' has joined the run, leaving 'e' before it.
    if (before == '.' || before == 'e' || before == 'E' || before == '+' || is_digit(before)) return std::nullopt;
    if (src.text[begin] != '-' && before == '-') return std::nullopt;
  }
  return src.text.substr(begin, *end - begin);
}

template <class I>
player::Result<I> read_int(const json::Value& v, Source src, std::string_view name,
                           player::Result<I> (*strict)(const json::Value&)) {
  if (auto spelled = integer_spelling(v, src)) {
    // Reads as zero for unsigned types too. Other integer spellings that arrive as a Float exceed
    // 64 bits, so they fit no I.
    if (*spelled == "-0") return I{0};
    return player::Err(player::Error(json::at(fmt::format("invalid value: integer `{}`, expected {}", *spelled, name), v.position())));
  }
  return strict(v);
}

}  // namespace

player::Result<std::uint64_t> read_u64(const json::Value& v, Source src) { return read_int<std::uint64_t>(v, src, "u64", json::read_u64); }
player::Result<std::int64_t> read_i64(const json::Value& v, Source src) { return read_int<std::int64_t>(v, src, "i64", json::read_i64); }
player::Result<std::int32_t> read_i32(const json::Value& v, Source src) { return read_int<std::int32_t>(v, src, "i32", json::read_i32); }
player::Result<std::string> read_string(const json::Value& v) { return json::read_string(v); }
player::Result<bool> read_bool(const json::Value& v) { return json::read_bool(v); }

player::Status walk(const json::Value& obj, std::span<Slot> slots) {
  for (const auto& [key, value] : obj.as_object()) {
    for (Slot& s : slots) {
      if (s.key != key) continue;
      if (s.seen) return player::Err(player::Error(json::at(fmt::format("duplicate field `{}`", key), value.position())));
      // Set before the null check, so a null followed by a second value for the same key still
      // counts as a duplicate.
      s.seen = true;
      if (s.presence == Presence::Optional && value.is_null()) break;
      QM_TRY_STATUS(s.read(value));
      break;
    }
  }
  // Table order, not document order, decides which missing field is reported.
  for (const Slot& s : slots)
    if (s.presence == Presence::Required && !s.seen) return player::Err(json::missing_field(obj, s.key));
  return player::ok_status();
}

}  // namespace party::fields

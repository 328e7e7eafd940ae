// Saturating arithmetic on the party's millisecond values. Server-chosen
// numbers (clock readings, positions) meet local ones here; a hostile or
// broken value must clamp at the ends of the range, never wrap.
#pragma once

#include <cstdint>
#include <limits>

namespace party::sat {

inline constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
inline constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();

constexpr std::int64_t add(std::int64_t a, std::int64_t b) {
  std::int64_t r = 0;
  if (__builtin_add_overflow(a, b, &r)) return b > 0 ? kMax : kMin;
  return r;
}

constexpr std::int64_t sub(std::int64_t a, std::int64_t b) {
  std::int64_t r = 0;
  if (__builtin_sub_overflow(a, b, &r)) return b < 0 ? kMax : kMin;
  return r;
}

// An unsigned position or duration as a signed one, capped at INT64_MAX.
constexpr std::int64_t to_i64(std::uint64_t v) {
  return v > static_cast<std::uint64_t>(kMax) ? kMax : static_cast<std::int64_t>(v);
}

// A signed value as an unsigned position, negatives at 0.
constexpr std::uint64_t to_u64(std::int64_t v) { return v < 0 ? 0 : static_cast<std::uint64_t>(v); }

}  // namespace party::sat

// Big-endian field readers over a byte cursor (ISO base media file format).
// The cursor is a view of the remaining bytes; a read shortens it from the
// front, or fails without consuming anything.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include <fmt/format.h>

#include "utils/result.h"

namespace player::parsers::mp4 {

using ByteCursor = std::span<const uint8_t>;

namespace detail {
template <typename T>
Result<T, std::string> read_be(ByteCursor& c) {
  constexpr size_t n = sizeof(T);
  if (c.size() < n) return Err(fmt::format("sidx truncated: need {} more bytes, have {}", n, c.size()));
  T v = 0;
  for (size_t i = 0; i < n; ++i) v = static_cast<T>((v << 8) | c[i]);
  c = c.subspan(n);
  return v;
}
}  // namespace detail

inline Result<uint16_t, std::string> read_u16(ByteCursor& c) { return detail::read_be<uint16_t>(c); }
inline Result<uint32_t, std::string> read_u32(ByteCursor& c) { return detail::read_be<uint32_t>(c); }
inline Result<uint64_t, std::string> read_u64(ByteCursor& c) { return detail::read_be<uint64_t>(c); }

}  // namespace player::parsers::mp4

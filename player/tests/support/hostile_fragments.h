// Hostile variants of generated fragmented MP4: the boxes stay where they
// are (so a file's sidx still points at every fragment), only the fields
// named here change.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

namespace player::testing {

namespace detail {

inline uint32_t be32(const uint8_t* p) {
  return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | uint32_t{p[3]};
}

// Calls f(type, payload offset, payload size) for each box in [from, to);
// stops at a malformed size.
template <class F>
void each_box(const std::vector<uint8_t>& b, size_t from, size_t to, F&& f) {
  while (from + 8 <= to) {
    uint64_t size = be32(&b[from]);
    size_t header = 8;
    if (size == 1 && from + 16 <= to) {
      size = uint64_t{be32(&b[from + 8])} << 32 | be32(&b[from + 12]);
      header = 16;
    } else if (size == 0) {
      size = to - from;
    }
    if (size < header || size > to - from) return;
    f(&b[from + 4], from + header, static_cast<size_t>(size) - header);
    from += static_cast<size_t>(size);
  }
}

}  // namespace detail

// Sets the sample_count of every trun (moof > traf > trun) to 0, leaving
// the entries behind it in place; answers how many were changed. Works on a
// whole file or on one media segment.
inline size_t zero_trun_sample_counts(std::vector<uint8_t>& bytes) {
  size_t changed = 0;
  auto is = [](const uint8_t* type, const char* name) { return std::memcmp(type, name, 4) == 0; };
  detail::each_box(bytes, 0, bytes.size(), [&](const uint8_t* type, size_t at, size_t n) {
    if (!is(type, "moof")) return;
    detail::each_box(bytes, at, at + n, [&](const uint8_t* t, size_t traf, size_t tn) {
      if (!is(t, "traf")) return;
      detail::each_box(bytes, traf, traf + tn, [&](const uint8_t* r, size_t trun, size_t rn) {
        if (!is(r, "trun") || rn < 8) return;
        std::memset(&bytes[trun + 4], 0, 4);  // after version and flags
        ++changed;
      });
    });
  });
  return changed;
}

}  // namespace player::testing

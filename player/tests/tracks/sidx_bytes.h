// Builds sidx boxes byte by byte for tests.
#pragma once

#include <cstdint>
#include <vector>

namespace player::testing {

// One reference entry, written as three 32-bit words.
struct SidxRef {
  uint32_t size;
  uint32_t duration;
  bool nested = false;
  uint32_t sap_word = 0x90000000;  // starts with SAP, type 1
};

// Appends the low bytes of v, highest first, and drops what doesn't fit: 0x1234 in two bytes gives
// 0x12, 0x34.
inline void put_be(std::vector<uint8_t>& out, uint64_t v, int bytes) {
  for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

inline std::vector<uint8_t> sidx_box(uint8_t version, uint32_t timescale, uint64_t ept, uint64_t first_offset,
                                     const std::vector<SidxRef>& refs, bool large_size = false,
                                     int declared_refs = -1) {
  std::vector<uint8_t> b;
  put_be(b, large_size ? 1 : 0, 4);  // patched below
  b.insert(b.end(), {'s', 'i', 'd', 'x'});
  // This size stays 0, because only the 32-bit size is filled in at the end.
  if (large_size) put_be(b, 0, 8);
  put_be(b, (uint32_t(version) << 24) | 0, 4);
  put_be(b, 1, 4);  // reference_ID
  put_be(b, timescale, 4);
  put_be(b, ept, version == 0 ? 4 : 8);
  put_be(b, first_offset, version == 0 ? 4 : 8);
  put_be(b, 0, 2);
  // A declared count that differs from refs.size() gives a box whose header disagrees with its
  // content.
  put_be(b, declared_refs < 0 ? refs.size() : size_t(declared_refs), 2);
  for (const auto& r : refs) {
    // The top bit marks a nested index, which leaves 31 bits for the size.
    put_be(b, (uint32_t(r.nested) << 31) | (r.size & 0x7FFFFFFF), 4);
    put_be(b, r.duration, 4);
    put_be(b, r.sap_word, 4);
  }
  if (!large_size) {
    uint32_t n = uint32_t(b.size());
    b[0] = uint8_t(n >> 24), b[1] = uint8_t(n >> 16), b[2] = uint8_t(n >> 8), b[3] = uint8_t(n);
  }
  return b;
}

}  // namespace player::testing

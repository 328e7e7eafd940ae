// Builds ISO base media boxes for parser tests.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string_view>
#include <vector>

namespace player::parsers::testing {

using Bytes = std::vector<uint8_t>;

// Most significant byte first, as the box format requires: 0x01020304 is appended as 1, 2, 3, 4.
inline void put32(Bytes& b, uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) b.push_back(static_cast<uint8_t>(v >> s));
}

// The size counts its own four bytes and the type as well, so a 3-byte payload gives 11. The type
// is copied as it is and must have exactly four characters, or the header is no longer 8 bytes.
inline Bytes box(std::string_view type, const Bytes& payload) {
  Bytes b;
  put32(b, static_cast<uint32_t>(payload.size() + 8));
  b.insert(b.end(), type.begin(), type.end());
  b.insert(b.end(), payload.begin(), payload.end());
  return b;
}

inline Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// One word holds both fields: the version in the top byte, the flags in the lower 24 bits.
inline Bytes full_box(std::string_view type, uint32_t version_flags, const Bytes& body) {
  Bytes p;
  put32(p, version_flags);
  p.insert(p.end(), body.begin(), body.end());
  return box(type, p);
}

inline Bytes u32s(std::initializer_list<uint32_t> v) {
  Bytes b;
  for (auto x : v) put32(b, x);
  return b;
}

// A movie box declaring one track (tkhd, mdhd, hdlr) with its trex.
inline Bytes movie(uint32_t track_id, uint32_t timescale, std::string_view handler = "soun") {
  // The two zero words stand for the version 0 times and put the track id at payload offset 12.
  Bytes tkhd = full_box("tkhd", 0, u32s({0, 0, track_id, 0, 0}));
  Bytes mdhd = full_box("mdhd", 0, u32s({0, 0, timescale, 0, 0}));
  Bytes hdlr = full_box("hdlr", 0, cat({u32s({0}), Bytes(handler.begin(), handler.end()), u32s({0, 0, 0})}));
  Bytes trex = full_box("trex", 0, u32s({track_id, 1, 0, 0, 0}));
  return box("moov", cat({box("trak", cat({tkhd, box("mdia", cat({mdhd, hdlr}))})), box("mvex", trex)}));
}

}  // namespace player::parsers::testing

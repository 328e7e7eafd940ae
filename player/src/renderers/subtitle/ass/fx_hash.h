// The hasher of the ASS renderer's internal maps: fast, not collision-proof,
// only for filling hash tables whose keys are not chosen by an attacker in
// bulk (font requests, event indices, cache keys).
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace player::renderers::subtitle::ass {

class FxHasher {
 public:
  // h = (rotl(h, 5) ^ word) * K, wrapping.
  void write_u64(uint64_t word) { h_ = (std::rotl(h_, 5) ^ word) * kSeed; }

  // Little-endian 8-byte words, then each remaining byte as its own word,
  // then the byte 0xFF (so "a" + "b" and "ab" hash apart).
  void write_bytes(std::string_view bytes) {
    size_t i = 0;
    for (; i + 8 <= bytes.size(); i += 8) {
      uint64_t w = 0;
      for (int k = 7; k >= 0; --k) w = (w << 8) | static_cast<uint8_t>(bytes[i + k]);
      write_u64(w);
    }
    for (; i < bytes.size(); ++i) write_u64(static_cast<uint8_t>(bytes[i]));
    write_u64(0xFF);
  }

  uint64_t finish() const { return h_; }

 private:
  static constexpr uint64_t kSeed = 0x517CC1B727220A95ull;
  uint64_t h_ = 0;
};

// std::hash-style functor for integer keys.
struct FxHashInt {
  template <typename T>
  size_t operator()(T v) const {
    FxHasher h;
    h.write_u64(static_cast<uint64_t>(v));
    return static_cast<size_t>(h.finish());
  }
};

}  // namespace player::renderers::subtitle::ass

// SipHash-c-d over a byte string with a 128-bit key (k0, k1 little-endian
// halves). The renderer identifies added font files by SipHash-1-3 with a
// zero key over the 64-bit little-endian length followed by the bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace player::renderers::subtitle::ass {

class SipHasher {
 public:
  SipHasher(int c_rounds, int d_rounds, uint64_t k0 = 0, uint64_t k1 = 0);
  void write(std::span<const uint8_t> bytes);
  void write_u64(uint64_t v);
  uint64_t finish() const;

 private:
  void compress(uint64_t m, int rounds);
  uint64_t v_[4];
  uint64_t tail_ = 0;  // pending bytes, little-endian
  size_t ntail_ = 0;
  uint64_t length_ = 0;
  int c_, d_;
};

// The content hash of one font file.
uint64_t font_hash(std::span<const uint8_t> bytes);

}  // namespace player::renderers::subtitle::ass

/*
 * Computes SipHash over data that may arrive in pieces. write packs bytes into 64-bit words and
 * compresses each full one into the four-word state, and finish adds the last partial word and the
 * length. How the input is split between calls does not change the result.
 */
#include "renderers/subtitle/ass/siphash.h"

#include <bit>

namespace player::renderers::subtitle::ass {
namespace {

void sip_round(uint64_t (&v)[4]) {
  v[0] += v[1];
  v[1] = std::rotl(v[1], 13) ^ v[0];
  v[0] = std::rotl(v[0], 32);
  v[2] += v[3];
  v[3] = std::rotl(v[3], 16) ^ v[2];
  v[0] += v[3];
  v[3] = std::rotl(v[3], 21) ^ v[0];
  v[2] += v[1];
  v[1] = std::rotl(v[1], 17) ^ v[2];
  v[2] = std::rotl(v[2], 32);
}

}  // namespace

SipHasher::SipHasher(int c_rounds, int d_rounds, uint64_t k0, uint64_t k1)
    : v_{k0 ^ 0x736f6d6570736575ULL, k1 ^ 0x646f72616e646f6dULL, k0 ^ 0x6c7967656e657261ULL,
         k1 ^ 0x7465646279746573ULL},
      c_(c_rounds),
      d_(d_rounds) {}

void SipHasher::compress(uint64_t m, int rounds) {
  v_[3] ^= m;
  for (int i = 0; i < rounds; ++i) sip_round(v_);
  v_[0] ^= m;
}

// Between calls ntail_ stays in 0 to 7, and the unused high bytes of tail_ are zero.
void SipHasher::write(std::span<const uint8_t> bytes) {
  length_ += bytes.size();
  for (uint8_t b : bytes) {
    tail_ |= uint64_t(b) << (8 * ntail_);
    if (++ntail_ == 8) {
      compress(tail_, c_);
      tail_ = 0;
      ntail_ = 0;
    }
  }
}

void SipHasher::write_u64(uint64_t v) {
  uint8_t le[8];
  for (int i = 0; i < 8; ++i) le[i] = uint8_t(v >> (8 * i));
  write(le);
}

uint64_t SipHasher::finish() const {
  // Works on a copy, so more bytes can be written after a digest is read.
  SipHasher s = *this;
  // The top byte is the length modulo 256, and the tail's seven bytes at most never reach it.
  // After 10 bytes it is 0x0A above two pending bytes.
  const uint64_t b = (s.length_ & 0xFF) << 56 | s.tail_;
  s.compress(b, s.c_);
  s.v_[2] ^= 0xFF;
  for (int i = 0; i < s.d_; ++i) sip_round(s.v_);
  return s.v_[0] ^ s.v_[1] ^ s.v_[2] ^ s.v_[3];
}

uint64_t font_hash(std::span<const uint8_t> bytes) {
  SipHasher h(1, 3);
  h.write_u64(bytes.size());
  h.write(bytes);
  return h.finish();
}

}  // namespace player::renderers::subtitle::ass

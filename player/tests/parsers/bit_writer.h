// Writes bit fields MSB-first, for building parameter sets in tests.
#pragma once

#include <cstdint>
#include <vector>

namespace player::parsers::testing {

class BitWriter {
 public:
  void u(unsigned n, uint64_t v) {
    for (unsigned i = n; i-- > 0;) bit((v >> i) & 1);
  }
  void ue(uint32_t v) {
    uint64_t x = uint64_t{v} + 1;
    unsigned len = 0;
    while ((x >> len) > 1) ++len;
    u(len, 0);
    u(len + 1, x);
  }
  void flag(bool b) { bit(b); }
  // Pads the last byte with zero bits.
  std::vector<uint8_t> bytes() const { return bytes_; }
  size_t bits() const { return bits_; }

 private:
  void bit(bool b) {
    if (bits_ % 8 == 0) bytes_.push_back(0);
    if (b) bytes_.back() |= static_cast<uint8_t>(0x80 >> (bits_ % 8));
    ++bits_;
  }
  std::vector<uint8_t> bytes_;
  size_t bits_ = 0;
};

// Inserts emulation prevention bytes as an encoder does.
inline std::vector<uint8_t> escape_rbsp(const std::vector<uint8_t>& rbsp) {
  std::vector<uint8_t> out;
  int zeros = 0;
  for (uint8_t b : rbsp) {
    if (zeros >= 2 && b <= 3) {
      out.push_back(3);
      zeros = 0;
    }
    zeros = b == 0 ? zeros + 1 : 0;
    out.push_back(b);
  }
  return out;
}

}  // namespace player::parsers::testing

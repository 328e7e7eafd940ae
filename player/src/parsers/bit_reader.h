// MSB-first bit reader over RBSP bytes (emulation prevention already removed).
// Reads never move past the end: a read that would fails, leaves the position
// unchanged and returns absent.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

namespace player::parsers::hevc {

class BitReader {
 public:
  explicit BitReader(std::span<const uint8_t> bytes) : bytes_(bytes) {}

  // The next n bits (1 to 32), most significant first.
  std::optional<uint32_t> u(unsigned n) {
    if (n < 1 || n > 32 || n > remaining_bits()) return std::nullopt;
    uint32_t v = 0;
    for (unsigned i = 0; i < n; ++i, ++pos_) v = (v << 1) | ((bytes_[pos_ >> 3] >> (7 - (pos_ & 7))) & 1u);
    return v;
  }

  // Exp-Golomb ue(v); 32 or more leading zeros fail. se(v) skips the same way.
  std::optional<uint32_t> ue() {
    size_t start = pos_;
    unsigned zeros = 0;
    for (;;) {
      auto bit = u(1);
      if (!bit) break;
      if (*bit) {
        if (zeros == 0) return 0;
        if (auto rest = u(zeros)) return static_cast<uint32_t>((uint64_t{1} << zeros) - 1 + *rest);
        break;
      }
      if (++zeros > 31) break;
    }
    pos_ = start;
    return std::nullopt;
  }

  // Skips n bits (any count); false when fewer remain.
  bool skip(size_t n) {
    if (n > remaining_bits()) return false;
    pos_ += n;
    return true;
  }

  size_t position() const { return pos_; }
  size_t remaining_bits() const { return bytes_.size() * 8 - pos_; }

 private:
  std::span<const uint8_t> bytes_;
  size_t pos_ = 0;  // bits from the first byte's MSB
};

}  // namespace player::parsers::hevc

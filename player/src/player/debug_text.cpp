/*
 * Builds the quoted-text and duration forms used in debug output. Quoting walks the input one code
 * point at a time, while durations pick the largest unit that gives a nonzero whole part and print
 * the rest as decimals.
 */
#include "player/debug_text.h"

#include "utils/utf8.h"

namespace player::player::debug {

std::string quoted(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  size_t pos = 0;
  while (pos < s.size()) {
    auto d = utf8::decode_next(s, pos);
    pos += d.length;
    char32_t c = d.code_point;
    switch (c) {
      case U'"': out += "\\\""; break;
      case U'\\': out += "\\\\"; break;
      case U'\n': out += "\\n"; break;
      case U'\r': out += "\\r"; break;
      case U'\t': out += "\\t"; break;
      case U'\0': out += "\\0"; break;
      default:
        if (c < 0x20 || (c >= 0x7f && c < 0xa0)) {
          out += fmt::format("\\u{{{:x}}}", static_cast<uint32_t>(c));
        } else {
          utf8::append(out, c);
        }
    }
  }
  out += '"';
  return out;
}

namespace {

// whole units, then the fraction (< divisor × 10) digit by digit until it is 0.
std::string decimal(uint64_t whole, uint64_t frac, uint64_t first_digit_div, std::string_view unit) {
  std::string out = fmt::format("{}", whole);
  if (frac != 0) {
    out += '.';
    uint64_t div = first_digit_div;
    // For 2.5 s, frac is 500,000,000 and div 100,000,000: the digit is 5 and the remainder 0 ends
    // the loop, so no trailing zeros appear.
    while (frac != 0 && div != 0) {
      out += static_cast<char>('0' + frac / div);
      frac %= div;
      div /= 10;
    }
  }
  out += unit;
  return out;
}

}  // namespace

std::string duration(std::chrono::nanoseconds d) {
  constexpr uint64_t kSec = 1'000'000'000, kMs = 1'000'000, kUs = 1'000;
  uint64_t ns = d.count() < 0 ? 0 : static_cast<uint64_t>(d.count());
  uint64_t secs = ns / kSec, nanos = ns % kSec;
  if (secs > 0) return decimal(secs, nanos, kSec / 10, "s");
  if (nanos >= kMs) return decimal(nanos / kMs, nanos % kMs, kMs / 10, "ms");
  if (nanos >= kUs) return decimal(nanos / kUs, nanos % kUs, kUs / 10, "µs");
  // Zero also ends up here and prints as "0ns".
  return decimal(nanos, 0, 1, "ns");
}

std::string some_quoted(const std::optional<std::string>& v) {
  if (!v) return "None";
  return "Some(" + quoted(*v) + ")";
}

}  // namespace player::player::debug

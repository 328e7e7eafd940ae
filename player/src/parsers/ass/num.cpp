/*
 * Turns text prefixes into booleans, integers and doubles without reporting errors. Each public
 * reader skips leading blanks, then consumes characters until one does not fit. parse_bool and
 * strtoi32 share one saturating 64-bit reader, while strtou32_modulo runs its own loop because it
 * has to wrap instead of saturate. strtod checks the syntax by hand first and gives only the
 * accepted slice to the C library, with a "C" locale created once on first use.
 */
#include "parsers/ass/num.h"

#include <clocale>
#include <cstdlib>
#include <limits>
#include <locale.h>
#include <string>

namespace player::parsers::ass::num {
namespace {

// 2^63 is one more than the largest int64_t, so it marks a magnitude that fits only when negated.
constexpr uint64_t kSat = uint64_t{1} << 63;

bool c_space(unsigned char c) { return c == ' ' || (c >= 0x09 && c <= 0x0D); }
bool blank(unsigned char c) { return c == ' ' || c == '\t'; }
bool digit(unsigned char c) { return c >= '0' && c <= '9'; }

// Digit value in bases up to 36, or 99.
unsigned digit_value(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'z') return c - 'a' + 10;
  if (c >= 'A' && c <= 'Z') return c - 'A' + 10;
  return 99;
}

// Magnitude with saturation at 2^63, sign applied, capped at 2^63 - 1.
struct SatInt {
  int64_t value = 0;
  bool any_digit = false;
};

SatInt read_saturating(std::string_view s, size_t i, unsigned base) {
  SatInt out;
  bool neg = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) neg = s[i++] == '-';
  // The prefix is skipped only when a hex digit follows, so "0xg" is read as the digit 0, ending
  // at the x.
  if (base == 16 && i + 2 < s.size() && s[i] == '0' && (s[i + 1] == 'x' || s[i + 1] == 'X') &&
      digit_value(static_cast<unsigned char>(s[i + 2])) < 16)
    i += 2;
  uint64_t mag = 0;
  for (; i < s.size(); ++i) {
    unsigned d = digit_value(static_cast<unsigned char>(s[i]));
    if (d >= base) break;
    out.any_digit = true;
    // Once saturated, the remaining digits are consumed without changing the magnitude.
    if (mag >= kSat) continue;
    // mag is below 2^63 here, but times a base of up to 36 it can pass 64 bits, so the step is
    // done in 128.
    unsigned __int128 next = static_cast<unsigned __int128>(mag) * base + d;
    mag = next >= kSat ? kSat : static_cast<uint64_t>(next);
  }
  if (!out.any_digit) return out;
  // -2^63 stays representable; +2^63 caps at 2^63 - 1.
  if (neg) out.value = mag >= kSat ? std::numeric_limits<int64_t>::min() : -static_cast<int64_t>(mag);
  else out.value = mag >= kSat ? std::numeric_limits<int64_t>::max() : static_cast<int64_t>(mag);
  return out;
}

locale_t c_locale() {
  static locale_t loc = newlocale(LC_ALL_MASK, "C", nullptr);
  return loc;
}

}  // namespace

bool parse_bool(std::string_view s) {
  size_t i = 0;
  while (i < s.size() && blank(static_cast<unsigned char>(s[i]))) ++i;
  if (s.size() - i >= 3) {
    auto lower = [](char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c); };
    if (lower(s[i]) == 'y' && lower(s[i + 1]) == 'e' && lower(s[i + 2]) == 's') return true;
  }
  while (i < s.size() && c_space(static_cast<unsigned char>(s[i]))) ++i;
  // Only decimal: a "0x" stays the number 0.
  size_t j = i;
  // The sign is only looked past here; the read below starts again at i, so "-5" gives -5 and thus
  // false.
  if (j < s.size() && (s[j] == '+' || s[j] == '-')) ++j;
  if (j >= s.size() || !digit(static_cast<unsigned char>(s[j]))) return false;
  return read_saturating(s, i, 10).value > 0;
}

uint32_t strtou32_modulo(std::string_view s, unsigned base) {
  size_t i = 0;
  while (i < s.size() && blank(static_cast<unsigned char>(s[i]))) ++i;
  bool neg = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) neg = s[i++] == '-';
  // Unlike read_saturating, this drops "0x" even with no hex digit after it.
  if (base == 16 && s.size() - i >= 2 && s[i] == '0' && (s[i + 1] == 'x' || s[i + 1] == 'X')) i += 2;
  uint32_t v = 0;
  for (; i < s.size(); ++i) {
    unsigned d = digit_value(static_cast<unsigned char>(s[i]));
    if (d >= base) break;
    v = v * base + d;
  }
  return neg ? 0u - v : v;
}

double strtod(std::string_view s) {
  size_t i = 0;
  while (i < s.size() && c_space(static_cast<unsigned char>(s[i]))) ++i;
  size_t start = i;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  size_t digits = 0;
  while (i < s.size() && digit(static_cast<unsigned char>(s[i]))) ++i, ++digits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && digit(static_cast<unsigned char>(s[i]))) ++i, ++digits;
  }
  // ".5" and "5." pass, but a lone sign or point holds no digit and ends here.
  if (digits == 0) return 0.0;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    size_t j = i + 1;
    if (j < s.size() && (s[j] == '+' || s[j] == '-')) ++j;
    // An exponent counts only with a digit in it: "2e+" stops before the e and gives 2.
    if (j < s.size() && digit(static_cast<unsigned char>(s[j]))) {
      while (j < s.size() && digit(static_cast<unsigned char>(s[j]))) ++j;
      i = j;
    }
  }
  // The prefix is already validated; the C locale keeps "." the decimal point.
  std::string prefix(s.substr(start, i - start));
  // strtod_l needs a terminated string, which a string_view does not promise.
  return strtod_l(prefix.c_str(), nullptr, c_locale());
}

int32_t strtoi32(std::string_view s, unsigned base) {
  size_t i = 0;
  while (i < s.size() && c_space(static_cast<unsigned char>(s[i]))) ++i;
  SatInt r = read_saturating(s, i, base);
  if (r.value < std::numeric_limits<int32_t>::min()) return std::numeric_limits<int32_t>::min();
  if (r.value > std::numeric_limits<int32_t>::max()) return std::numeric_limits<int32_t>::max();
  return static_cast<int32_t>(r.value);
}

}  // namespace player::parsers::ass::num

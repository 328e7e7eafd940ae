/*
 * Turns floating-point numbers into decimal text for JSON output and error messages. One step
 * extracts the sign, the shortest digits and a decimal exponent; the layout functions then place
 * the point and pad with zeros from those three alone. The input must be finite, since infinities
 * and NaN have no digits to extract.
 */
#include "utils/json_number.h"

#include <charconv>
#include <cstdlib>
#include <cstring>
#include <string_view>

namespace player::json::detail {
namespace {

// Shortest decimal digits of v (no sign, no leading zeros) and exp10 such
// that |v| = 0.d1d2d3... * 10^exp10, i.e. kk in the usual notation.
struct Digits {
  bool negative = false;
  std::string digits;  // "0" for zero
  int kk = 1;          // 10^(kk-1) <= |v| < 10^kk
};

// to_chars without a precision gives the fewest digits that read back to the same F, so a float
// must not be widened before it gets here. 1500.0 comes out as "1.5e+03", which becomes digits
// "15" and kk 4.
template <typename F>
Digits shortest(F v) {
  Digits d;
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view s(buf, static_cast<size_t>(res.ptr - buf));
  // The sign is taken from the text, not from v < 0, so that -0.0 keeps it.
  if (!s.empty() && s.front() == '-') {
    d.negative = true;
    s.remove_prefix(1);
  }
  size_t e = s.find('e');
  std::string_view mant = s.substr(0, e);
  int exp = std::atoi(std::string(s.substr(e + 1)).c_str());
  for (char c : mant)
    if (c != '.') d.digits.push_back(c);
  while (d.digits.size() > 1 && d.digits.back() == '0') d.digits.pop_back();
  d.kk = exp + 1;
  if (d.digits == "0") d.kk = 1;
  return d;
}

// Plain/scientific choice with the plain range (-low, high] for kk.
void append_pretty(std::string& out, const Digits& d, int high, int low) {
  if (d.negative) out.push_back('-');
  if (d.digits == "0") {
    out += "0.0";
    return;
  }
  const int length = static_cast<int>(d.digits.size());
  // Zeros missing between the last digit and the point: "15" with kk 4 gives k = 2 and "1500.0". A
  // negative k means that some digits belong after the point.
  const int k = d.kk - length;
  const int kk = d.kk;
  if (k >= 0 && kk <= high) {
    out += d.digits;
    out.append(static_cast<size_t>(k), '0');
    out += ".0";
  } else if (kk > 0 && kk <= high) {
    out.append(d.digits, 0, static_cast<size_t>(kk));
    out.push_back('.');
    out.append(d.digits, static_cast<size_t>(kk));
  } else if (kk > -low && kk <= 0) {
    out += "0.";
    out.append(static_cast<size_t>(-kk), '0');
    out += d.digits;
  } else {
    out.push_back(d.digits[0]);
    if (length > 1) {
      out.push_back('.');
      out.append(d.digits, 1);
    }
    out.push_back('e');
    // One digit stands before the point, hence kk - 1: "15" with kk -6 gives "1.5e-7".
    out += std::to_string(kk - 1);
  }
}

}  // namespace

// Plain from 1e-5 up to but not including 1e16; the float form below switches at 1e-6 and 1e13.
void append_f64(std::string& out, double v) { append_pretty(out, shortest(v), 16, 5); }
void append_f32(std::string& out, float v) { append_pretty(out, shortest(v), 13, 6); }

std::string plain_f64(double v) {
  Digits d = shortest(v);
  std::string out;
  if (d.negative) out.push_back('-');
  if (d.digits == "0") return out + "0.0";
  const int length = static_cast<int>(d.digits.size());
  if (d.kk <= 0) {
    out += "0.";
    out.append(static_cast<size_t>(-d.kk), '0');
    out += d.digits;
  } else if (d.kk >= length) {
    out += d.digits;
    out.append(static_cast<size_t>(d.kk - length), '0');
    out += ".0";
  } else {
    out.append(d.digits, 0, static_cast<size_t>(d.kk));
    out.push_back('.');
    out.append(d.digits, static_cast<size_t>(d.kk));
  }
  return out;
}

}  // namespace player::json::detail

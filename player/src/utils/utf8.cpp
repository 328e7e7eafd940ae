/*
 * Decodes, checks, counts, cuts, encodes and repairs UTF-8. The scanning functions all step by the
 * length decode_next returns, which is at least 1 even for invalid input, so their loops end and
 * each invalid sequence counts as one character.
 */
#include "utils/utf8.h"

namespace player::utf8 {

// pos must be below s.size(), since the first byte is read unchecked.
Decoded decode_next(std::string_view s, size_t pos) {
  auto byte = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char b0 = byte(pos);
  if (b0 < 0x80) return {b0, 1, true};
  size_t need = 0;
  char32_t cp = 0;
  // Allowed range of the second byte narrows for E0, ED, F0 and F4.
  unsigned char lo = 0x80, hi = 0xBF;
  // C0 and C1 could only begin overlong forms, and bytes from F5 up would exceed U+10FFFF; like
  // stray continuation bytes, they reach the last branch.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
    cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    cp = b0 & 0x0F;
    // The E0 and F0 limits shut out overlong forms, ED surrogates, and F4 values above U+10FFFF.
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    cp = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return {kReplacement, 1, false};
  }
  size_t len = 1;
  for (size_t k = 0; k < need; ++k) {
    if (pos + len >= s.size()) return {kReplacement, len, false};
    const unsigned char b = byte(pos + len);
    const unsigned char l = k == 0 ? lo : 0x80;
    const unsigned char h = k == 0 ? hi : 0xBF;
    // The offending byte is not counted, so it is decoded afresh next: E2 82 41 yields one
    // replacement of length 2, then 'A'.
    if (b < l || b > h) return {kReplacement, len, false};
    // Each continuation byte adds six bits: E2 82 AC goes 0x2, 0x82, 0x20AC.
    cp = (cp << 6) | (b & 0x3F);
    ++len;
  }
  return {cp, len, true};
}

size_t first_invalid(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    Decoded d = decode_next(s, i);
    if (!d.valid) return i;
    i += d.length;
  }
  return std::string_view::npos;
}

bool valid(std::string_view s) { return first_invalid(s) == std::string_view::npos; }

size_t char_count(std::string_view s) {
  size_t n = 0;
  for (size_t i = 0; i < s.size(); ++n) i += decode_next(s, i).length;
  return n;
}

std::string_view truncate_chars(std::string_view s, size_t n) {
  size_t i = 0;
  // Stepping by whole sequences means the cut never splits a character; the result views the
  // storage of s.
  for (size_t k = 0; k < n && i < s.size(); ++k) i += decode_next(s, i).length;
  return s.substr(0, i);
}

void append(std::string& out, char32_t cp) {
  // Surrogates and values past U+10FFFF have no valid UTF-8 form.
  if ((cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) cp = kReplacement;
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

std::string lossy(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    Decoded d = decode_next(s, i);
    if (d.valid) {
      out.append(s.substr(i, d.length));
    } else {
      append(out, kReplacement);
    }
    i += d.length;
  }
  return out;
}

}  // namespace player::utf8

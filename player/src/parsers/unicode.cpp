/*
 * Trims white space from UTF-8 text and brings text to NFC. Trimming steps over whole code points
 * and returns views into the argument, so a result lives only as long as the caller's bytes.
 * Normalising first tries a cheap byte scan; only text that fails it pays for the UTF-8 check or
 * repair and for utf8proc.
 */
#include "parsers/unicode.h"

#include <cstdlib>
#include <memory>

#include <utf8proc.h>

#include "utils/utf8.h"

namespace player::parsers::unicode {

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

std::string_view trim_start(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    auto d = utf8::decode_next(s, i);
    if (!d.valid || !is_white_space(d.code_point)) break;
    i += d.length;
  }
  return s.substr(i);
}

std::string_view trim_end(std::string_view s) {
  // White space is ASCII or 2-3 byte sequences: step back over continuation bytes.
  size_t end = s.size();
  // Each round removes one code point. For "a" followed by U+3000 (E3 80 80), start steps back
  // from 3 to 1, the decoded length 3 ends exactly at 4, and end becomes 1.
  while (end > 0) {
    size_t start = end - 1;
    while (start > 0 && end - start < 4 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    auto d = utf8::decode_next(s, start);
    // The sequence must end exactly at end. With a space and then a stray 0x80, start lands on the
    // space, whose length 1 falls short of end, so the stray byte and the space are both kept.
    if (!d.valid || start + d.length != end || !is_white_space(d.code_point)) break;
    end = start;
  }
  return s.substr(0, end);
}

std::string_view trim(std::string_view s) { return trim_end(trim_start(s)); }

namespace {

// Code points that are unchanged by NFC and never combine with a neighbour:
// a text made only of them is already in NFC (quick check "Yes" throughout).
bool nfc_stable(char32_t c) {
  // A code point left out costs only time; one wrongly included would let unnormalised text
  // through. The gaps hold combining marks such as U+0301, so "e" followed by it takes the full
  // path.
  return c < 0x0300 || (c >= 0x0400 && c <= 0x0482) || (c >= 0x048A && c <= 0x052F) ||
         (c >= 0x3000 && c <= 0x3029) || (c >= 0x3030 && c <= 0x3098) || (c >= 0x309D && c <= 0x30FF) ||
         (c >= 0x4E00 && c <= 0x9FFF) || (c >= 0xAC00 && c <= 0xD7A3) || (c >= 0xFF01 && c <= 0xFFEF);
}

// Valid UTF-8 made only of stable code points.
bool already_nfc(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const size_t n = s.size();
  size_t i = 0;
  while (i < n) {
    unsigned char b = p[i];
    if (b < 0x80) {
      ++i;
      continue;
    }
    char32_t c;
    size_t len;
    // Starting at 0xC2 shuts out 0xC0 and 0xC1, which could only begin overlong forms of ASCII.
    if (b >= 0xC2 && b <= 0xDF && i + 1 < n && (p[i + 1] & 0xC0) == 0x80) {
      c = (char32_t(b & 0x1F) << 6) | (p[i + 1] & 0x3F);
      len = 2;
    } else if (b >= 0xE0 && b <= 0xEF && i + 2 < n && (p[i + 1] & 0xC0) == 0x80 && (p[i + 2] & 0xC0) == 0x80) {
      c = (char32_t(b & 0x0F) << 12) | (char32_t(p[i + 1] & 0x3F) << 6) | (p[i + 2] & 0x3F);
      // Overlong three-byte forms and surrogates have well-formed bytes but are not valid UTF-8:
      // E0 80 80 would decode to 0.
      if (c < 0x800 || (c >= 0xD800 && c <= 0xDFFF)) return false;
      len = 3;
    } else {
      return false;  // 4-byte forms and anything odd take the full path
    }
    if (!nfc_stable(c)) return false;
    i += len;
  }
  return true;
}

}  // namespace

bool is_nfc(std::string_view s) { return already_nfc(s); }

std::string nfc(std::string_view s) {
  if (already_nfc(s)) return std::string(s);
  std::string valid = utf8::valid(s) ? std::string(s) : utf8::lossy(s);
  utf8proc_uint8_t* out = nullptr;
  utf8proc_ssize_t n = utf8proc_map(reinterpret_cast<const utf8proc_uint8_t*>(valid.data()),
                                    static_cast<utf8proc_ssize_t>(valid.size()), &out,
                                    static_cast<utf8proc_option_t>(UTF8PROC_STABLE | UTF8PROC_COMPOSE));
  // A negative count is utf8proc's error code; the text is then returned valid but not normalised.
  if (n < 0) return valid;
  // utf8proc_map allocates the buffer with malloc. The guard frees it even if building the string
  // throws.
  std::unique_ptr<utf8proc_uint8_t, decltype(&std::free)> hold(out, &std::free);
  return std::string(reinterpret_cast<const char*>(out), static_cast<size_t>(n));
}

}  // namespace player::parsers::unicode

// UTF-8 checks and code point iteration (RFC 3629: no surrogates, no
// overlong forms, nothing above U+10FFFF). Pure functions, any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace player::utf8 {

inline constexpr char32_t kReplacement = 0xFFFD;

// One step of decoding at byte offset pos (< s.size()).
struct Decoded {
  char32_t code_point;  // kReplacement when !valid
  size_t length;        // bytes taken, >= 1; an invalid sequence takes its
                        // longest valid-looking prefix (one U+FFFD per
                        // maximal subpart, as the Unicode standard advises)
  bool valid;
};
Decoded decode_next(std::string_view s, size_t pos);

bool valid(std::string_view s);
// Offset of the first byte of the first invalid sequence, or npos.
size_t first_invalid(std::string_view s);
// Code points; each invalid sequence counts as one.
size_t char_count(std::string_view s);
// The longest prefix of at most n code points; never cuts inside a sequence.
std::string_view truncate_chars(std::string_view s, size_t n);
// s with every invalid sequence replaced by U+FFFD.
std::string lossy(std::string_view s);
// Appends the UTF-8 form of cp (surrogates and values past U+10FFFF become U+FFFD).
void append(std::string& out, char32_t cp);

}  // namespace player::utf8

// The decoding of application/x-www-form-urlencoded names and values, shared
// by the routes that read forms and the request log that masks them.
#pragma once

#include <string>
#include <string_view>

namespace localsvc::server {

inline int form_hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// "+" is a space, "%XX" its byte; a malformed escape stays as sent.
inline std::string form_decode(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%' && i + 2 < s.size() && form_hex(s[i + 1]) >= 0 && form_hex(s[i + 2]) >= 0) {
      out += static_cast<char>(form_hex(s[i + 1]) * 16 + form_hex(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

}  // namespace localsvc::server

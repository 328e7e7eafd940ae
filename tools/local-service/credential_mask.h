// What the request log keeps of a credential: the scheme and a short SHA-256
// fingerprint of the rest, so tests can tell which token, ticket or
// password was sent without the log holding any.
#pragma once

#include <cstdio>
#include <string>
#include <string_view>

#include <openssl/sha.h>

namespace localsvc {

// "<sha256:…12 hex…>" of the whole secret.
inline std::string fingerprint(std::string_view secret) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(secret.data()), secret.size(), digest);
  std::string out = "<sha256:";
  char hex[3];
  for (int i = 0; i < 6; ++i) {
    std::snprintf(hex, sizeof hex, "%02x", digest[i]);
    out += hex;
  }
  out += '>';
  return out;
}

// "Bearer tok-1" gives "Bearer <sha256:…12 hex…>"; a value without a scheme
// gives "<sha256:…>" alone.
inline std::string mask_credentials(std::string_view value) {
  std::string_view scheme, secret = value;
  if (auto sp = value.find(' '); sp != std::string_view::npos) {
    scheme = value.substr(0, sp + 1);
    secret = value.substr(sp + 1);
  }
  return std::string(scheme) + fingerprint(secret);
}

// Authorization and Proxy-Authorization, any letter case.
inline bool is_credential_header(std::string_view name) {
  auto eq = [](std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
      char x = a[i], y = b[i];
      if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
      if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
      if (x != y) return false;
    }
    return true;
  };
  return eq(name, "authorization") || eq(name, "proxy-authorization");
}

}  // namespace localsvc

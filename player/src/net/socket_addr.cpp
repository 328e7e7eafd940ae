/*
 * Converts socket addresses between text and bytes and puts them in order. The bytes stay in
 * network order, as inet_pton writes them, so inet_ntop can read them back and memcmp orders
 * addresses by numeric value.
 */
#include "net/socket_addr.h"

#include <arpa/inet.h>

#include <cstring>

namespace player::net {

SocketAddr SocketAddr::v4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d, std::uint16_t port) {
  SocketAddr s;
  s.bytes[0] = a;
  s.bytes[1] = b;
  s.bytes[2] = c;
  s.bytes[3] = d;
  s.port = port;
  return s;
}

std::optional<SocketAddr> SocketAddr::from_ip(std::string_view ip, std::uint16_t port) {
  // inet_pton needs a terminating NUL, which a string_view does not promise.
  std::string text(ip);
  SocketAddr s;
  s.port = port;
  in_addr a4{};
  if (inet_pton(AF_INET, text.c_str(), &a4) == 1) {
    std::memcpy(s.bytes.data(), &a4, 4);
    return s;
  }
  in6_addr a6{};
  if (inet_pton(AF_INET6, text.c_str(), &a6) == 1) {
    s.v6 = true;
    std::memcpy(s.bytes.data(), &a6, 16);
    return s;
  }
  return std::nullopt;
}

std::string SocketAddr::ip_text() const {
  char buf[INET6_ADDRSTRLEN] = {};
  inet_ntop(v6 ? AF_INET6 : AF_INET, bytes.data(), buf, sizeof buf);
  return buf;
}

std::string SocketAddr::to_string() const {
  if (v6) return "[" + ip_text() + "]:" + std::to_string(port);
  return ip_text() + ":" + std::to_string(port);
}

std::strong_ordering operator<=>(const SocketAddr& a, const SocketAddr& b) {
  if (a.v6 != b.v6) return a.v6 ? std::strong_ordering::greater : std::strong_ordering::less;
  std::size_t n = a.v6 ? 16 : 4;
  int c = std::memcmp(a.bytes.data(), b.bytes.data(), n);
  if (c != 0) return c < 0 ? std::strong_ordering::less : std::strong_ordering::greater;
  if (auto p = a.port <=> b.port; p != 0) return p;
  if (!a.v6) return std::strong_ordering::equal;
  if (auto f = a.flow_info <=> b.flow_info; f != 0) return f;
  return a.scope_id <=> b.scope_id;
}

// The port has no influence on parsing, so 0 will do.
bool is_ip_literal(std::string_view text) { return SocketAddr::from_ip(text, 0).has_value(); }

}  // namespace player::net

// A socket address (IPv4 or IPv6 and port) with the balancer's ordering.
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace player::net {

struct SocketAddr {
  bool v6 = false;
  // IPv4 uses the first four bytes.
  std::array<std::uint8_t, 16> bytes{};
  std::uint16_t port = 0;
  std::uint32_t flow_info = 0;  // IPv6 only
  std::uint32_t scope_id = 0;   // IPv6 only

  static SocketAddr v4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d, std::uint16_t port);
  // Parses an IP literal (IPv6 without brackets); nothing for anything else.
  static std::optional<SocketAddr> from_ip(std::string_view ip, std::uint16_t port);

  // "127.0.0.1" / "::1", without port or brackets.
  std::string ip_text() const;
  // "127.0.0.1:443" / "[::1]:443".
  std::string to_string() const;

  // Every IPv4 before every IPv6; then address, port, flow info, scope.
  friend std::strong_ordering operator<=>(const SocketAddr& a, const SocketAddr& b);
  friend bool operator==(const SocketAddr& a, const SocketAddr& b) = default;
};

// True when text is an IPv4 or IPv6 literal in standard notation.
bool is_ip_literal(std::string_view text);

}  // namespace player::net

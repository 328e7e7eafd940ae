// The balancing key of a request URL and whether it is balanced at all.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace player::net_balance {

struct HostKey {
  std::string name;  // brackets stripped, ASCII lower case
  std::uint16_t port = 0;
};

// Host and port (explicit, else the scheme's default); nothing without them.
std::optional<HostKey> host_key(std::string_view url);
// IP literals and "localhost" go straight out with the base client.
bool is_direct_host(std::string_view name);

}  // namespace player::net_balance

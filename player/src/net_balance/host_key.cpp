#include "net_balance/host_key.h"

#include <curl/curl.h>

#include "net/socket_addr.h"

namespace player::net_balance {

std::optional<HostKey> host_key(std::string_view url) {
  CURLU* u = curl_url();
  if (!u) return std::nullopt;
  std::string text(url);
  std::optional<HostKey> out;
  char* host = nullptr;
  char* port = nullptr;
  if (curl_url_set(u, CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK &&
      curl_url_get(u, CURLUPART_HOST, &host, 0) == CURLUE_OK &&
      curl_url_get(u, CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) == CURLUE_OK && host && *host && port) {
    std::string name(host);
    while (!name.empty() && name.front() == '[') name.erase(name.begin());
    while (!name.empty() && name.back() == ']') name.pop_back();
    for (auto& c : name)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    long p = std::strtol(port, nullptr, 10);
    if (p > 0 && p < 65536) out = HostKey{std::move(name), static_cast<std::uint16_t>(p)};
  }
  curl_free(host);
  curl_free(port);
  curl_url_cleanup(u);
  return out;
}

bool is_direct_host(std::string_view name) { return name == "localhost" || net::is_ip_literal(name); }

}  // namespace player::net_balance

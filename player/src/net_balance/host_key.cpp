/*
 * Turns a request URL into the name and port under which its host is balanced, using curl's URL
 * parser, and tells which names skip balancing. The request loop calls host_key first and passes
 * the resulting name to is_direct_host.
 */
#include "net_balance/host_key.h"

#include <curl/curl.h>

#include "net/socket_addr.h"

namespace player::net_balance {

namespace {

// The WHATWG special schemes' default ports; curl's own table has no ws here.
std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

}  // namespace

std::optional<HostKey> host_key(std::string_view url) {
  CURLU* u = curl_url();
  if (!u) return std::nullopt;
  std::string text(url);
  std::optional<HostKey> out;
  // Null until curl fills them, so the curl_free calls below hold on every path.
  char* host = nullptr;
  char* port = nullptr;
  char* scheme = nullptr;
  if (curl_url_set(u, CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK &&
      curl_url_get(u, CURLUPART_HOST, &host, 0) == CURLUE_OK && host && *host &&
      curl_url_get(u, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK && scheme) {
    std::string name(host);
    while (!name.empty() && name.front() == '[') name.erase(name.begin());
    while (!name.empty() && name.back() == ']') name.pop_back();
    // One spelling per host: "Example.COM" and "example.com" must give the same key.
    for (auto& c : name)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    std::optional<std::uint16_t> p;
    if (curl_url_get(u, CURLUPART_PORT, &port, 0) == CURLUE_OK && port) {
      long n = std::strtol(port, nullptr, 10);
      // An explicit port outside 1 to 65535 leaves p empty and so yields no key; it does not fall
      // back to the scheme's default.
      if (n > 0 && n < 65536) p = static_cast<std::uint16_t>(n);
    } else {
      p = default_port(scheme);  // curl gives the scheme in lower case
    }
    if (p) out = HostKey{std::move(name), *p};
  }
  curl_free(host);
  curl_free(port);
  curl_free(scheme);
  curl_url_cleanup(u);
  return out;
}

// The comparison is case-sensitive, so name must already be in the lower-case form host_key
// produces.
bool is_direct_host(std::string_view name) { return name == "localhost" || net::is_ip_literal(name); }

}  // namespace player::net_balance

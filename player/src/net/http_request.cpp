/*
 * Builds shared immutable bodies and client options, looks up headers, and checks a request before
 * it is sent. validate goes through the method, the headers and then the URL, and returns the
 * first problem as a Builder error, so a bad request is refused without touching the network.
 */
#include <curl/curl.h>

#include <algorithm>
#include <cctype>

#include "net/http.h"

namespace player::net {

Bytes make_bytes(std::vector<std::uint8_t> v) {
  return std::make_shared<const std::vector<std::uint8_t>>(std::move(v));
}

Bytes make_bytes(std::string_view text) {
  return std::make_shared<const std::vector<std::uint8_t>>(text.begin(), text.end());
}

static bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// Names match without regard to case and the first match wins; a header with an empty value still
// counts as present.
std::optional<std::string> find_header(const Headers& headers, std::string_view name) {
  for (const auto& [n, v] : headers)
    if (iequals(n, name)) return v;
  return std::nullopt;
}

std::optional<Request> Request::try_clone() const {
  if (body_is_stream) return std::nullopt;
  return *this;
}

static bool is_token_char(unsigned char c) {
  if (std::isalnum(c)) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

static HttpError builder(std::string msg) { return HttpError{HttpErrorKind::Builder, false, std::move(msg)}; }

HttpResult<Unit> validate(const Request& r, bool allow_http) {
  if (r.method.empty() || !std::all_of(r.method.begin(), r.method.end(), [](char c) { return is_token_char(c); }))
    return Err(builder(fmt::format("invalid HTTP method {:?}", r.method)));
  for (const auto& [name, value] : r.headers) {
    if (name.empty() || !std::all_of(name.begin(), name.end(), [](char c) { return is_token_char(c); }))
      return Err(builder(fmt::format("invalid header name {:?}", name)));
    // The explicit length 3 keeps the NUL in the set. A line break would let a value start a
    // header of its own.
    if (value.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos)
      return Err(builder(fmt::format("invalid value for header {}", name)));
  }
  // Has to come before c_str() below, where a NUL would cut the URL short unnoticed.
  if (r.url.find_first_of(std::string_view("\r\n\0 ", 4)) != std::string::npos)
    return Err(builder("builder error: invalid URL"));
  CURLU* u = curl_url();
  if (!u) return Err(builder("builder error: out of memory"));
  CURLUcode rc = curl_url_set(u, CURLUPART_URL, r.url.c_str(), 0);
  char* scheme = nullptr;
  char* host = nullptr;
  // Each step runs only after the one before succeeded, so rc ends as the first failure.
  if (rc == CURLUE_OK) rc = curl_url_get(u, CURLUPART_SCHEME, &scheme, 0);
  if (rc == CURLUE_OK) rc = curl_url_get(u, CURLUPART_HOST, &host, 0);
  // Copied out before the strings are freed; both pointers may still be null here, which curl_free
  // accepts.
  std::string s = scheme ? scheme : "";
  bool has_host = host && *host;
  curl_free(scheme);
  curl_free(host);
  curl_url_cleanup(u);
  if (rc != CURLUE_OK || !has_host) return Err(builder(fmt::format("builder error: invalid URL {:?}", r.url)));
  if (s != "https" && !(allow_http && s == "http"))
    return Err(builder(fmt::format("builder error: URL scheme {:?} is not allowed", s)));
  return Unit{};
}

}  // namespace player::net

namespace player::net {
// Sets only these four; callers such as HttpClient::create fill in others afterwards.
ClientOptions client_builder(std::chrono::milliseconds connect_timeout, std::string ca_file) {
  ClientOptions o;
  o.connect_timeout = connect_timeout;
  o.read_timeout = std::chrono::seconds(8);
  o.max_redirects = 10;
  o.ca_file = std::move(ca_file);
  return o;
}
}  // namespace player::net

// The service API client's pure helpers: error texts of failed answers,
// answer and path classifiers, Retry-After reading, and the construction of
// the application balancer. Error texts are English only.
// All functions are pure and never wait (build_balancer creates objects).
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "net/api_types.h"
#include "net/balancer.h"
#include "utils/result.h"

namespace http {

// Number of characters (code points) of the body shown in an error text.
inline constexpr std::size_t kDetailChars = 220;

// The error of an answer that is not a success, for the API path as the
// caller gave it: "Unauthorized (401) on {path}{detail}", "Payment required
// (402) ...", "Too many devices (409) ..." (device-limit body only),
// "Server busy (429) on {path}, try again shortly" (no detail), else
// "HTTP {status} on {path}{detail}". The detail is " — " and the body's first
// 220 characters trimmed, with the query of every URL in it redacted, or
// empty when nothing is left.
player::Error error_from(const Fetched& answer, std::string_view path);
// The detail part alone (for other texts that show a body).
std::string body_detail(std::string_view body);

// Status 409 and a body that is a JSON object whose "error" is "device_limit".
bool is_device_limit(std::uint16_t status, std::string_view body);
// Device/Devices... or Device/Remove... (leading "/" ignored, ASCII case ignored).
bool is_device_management(std::string_view path);
// The text before its first "?" or "#".
std::string_view strip_query(std::string_view text);
// text with the query and fragment of every http(s) URL in it replaced by
// "?…", so signed references do not reach logs.
std::string redact_urls(std::string_view text);
// A transport error's text without the URLs it names.
std::string transport_text(std::string_view message);

// A Retry-After value as whole seconds: visible ASCII and tabs, trimmed, an
// optional "+", decimal digits, no overflow. A date gives nothing.
std::optional<std::uint64_t> parse_retry_after(std::string_view value);

// "QuellmontConsole/0.3.21 (Linux) libcurl".
const std::string& user_agent();

// Per-address client settings for the balancer: the connect limit given, a
// 15 s read limit, redirects up to 10, the build's extra CA.
player::net::ClientOptions client_builder(std::chrono::milliseconds connect_limit);
// The application balancer over a base client with a 10 s connect and 15 s
// read limit; fails with the context "building HTTP client".
player::Result<balancer::Balancer> build_balancer();

}  // namespace http

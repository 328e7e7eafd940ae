/*
 * Builds the wording shown or logged when a service request fails, and sets up the balancer those
 * requests use. Body text takes one path: body_detail cuts it, trims it, has redact_urls strip
 * queries, and error_from appends the result to its status line. Transport messages go through
 * transport_text instead, which drops whole URLs; both rewriters find a URL's bounds with find_url
 * and ends_url. The functions keep no state between calls, apart from the user agent string.
 */
#include "net/http_error.h"

#include <fmt/format.h>

#include "shell/build_config.h"
#include "utils/json.h"
#include "utils/utf8.h"

// A Blocked passes through as its bare text, without prefix or context, because
// net_guard::blocked_in recognises a refusal by comparing exactly that text.
player::Error NoAnswer::into_error() const {
  if (auto* b = std::get_if<net_guard::Blocked>(&why)) return b->to_error();
  if (auto* t = std::get_if<Transport>(&why)) return player::Error::format("HTTP request failed: {}", *t->text);
  return player::Error(*std::get<Auth>(why).text);
}

namespace http {

namespace {

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// Trims Unicode White_Space from both ends.
std::string_view trim_unicode(std::string_view s) {
  size_t begin = 0;
  while (begin < s.size()) {
    auto d = player::utf8::decode_next(s, begin);
    if (!d.valid || !is_white_space(d.code_point)) break;
    begin += d.length;
  }
  // UTF-8 is decoded forwards, so the right end is found by remembering where the last kept
  // character ended. For two spaces, "a b" and two more spaces, begin is 2 and last_keep ends at
  // 5, which leaves "a b". Ill-formed bytes count as content and stay.
  size_t end = begin, last_keep = begin;
  while (end < s.size()) {
    auto d = player::utf8::decode_next(s, end);
    end += d.length;
    if (!d.valid || !is_white_space(d.code_point)) last_keep = end;
  }
  return s.substr(begin, last_keep - begin);
}

// Where a URL token ends: white space, quotes and brackets end it.
bool ends_url(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '"' || c == '\'' || c == '<' || c == '>' ||
         c == ')' || c == ']' || c == '}' || c == ',';
}

// npos is the largest size_t, so the minimum is the earlier hit and is npos only when neither
// scheme occurs.
size_t find_url(std::string_view s, size_t from) {
  size_t a = s.find("https://", from), b = s.find("http://", from);
  return std::min(a, b);
}

}  // namespace

std::string redact_urls(std::string_view s) {
  std::string out;
  size_t pos = 0;
  for (size_t at; (at = find_url(s, pos)) != std::string_view::npos;) {
    size_t end = at;
    while (end < s.size() && !ends_url(s[end])) ++end;
    std::string_view url = s.substr(at, end - at);
    out.append(s.substr(pos, at - pos));
    size_t q = std::min(url.find('?'), url.find('#'));
    if (q == std::string_view::npos) {
      out.append(url);
    } else {
      out.append(url.substr(0, q));
      out.append("?\u2026");
    }
    pos = end;
  }
  out.append(s.substr(pos));
  return out;
}

std::string transport_text(std::string_view message) {
  std::string out;
  size_t pos = 0;
  for (size_t at; (at = find_url(message, pos)) != std::string_view::npos;) {
    size_t end = at;
    while (end < message.size() && !ends_url(message[end])) ++end;
    out.append(message.substr(pos, at - pos));
    out.append("(url)");
    pos = end;
  }
  out.append(message.substr(pos));
  return out;
}

std::string body_detail(std::string_view body) {
  // The limit applies before trimming, so the shown text can be shorter than kDetailChars.
  // Redaction comes last and still covers a query that the limit cut short.
  std::string_view shown = trim_unicode(player::utf8::truncate_chars(body, kDetailChars));
  if (shown.empty()) return {};
  return fmt::format(" \u2014 {}", redact_urls(shown));
}

player::Error error_from(const Fetched& answer, std::string_view path) {
  const std::string& body = answer.text();
  switch (answer.status) {
    case 401: return player::Error::format("Unauthorized (401) on {}{}", path, body_detail(body));
    case 402: return player::Error::format("Payment required (402) on {}{}", path, body_detail(body));
    case 429: return player::Error::format("Server busy (429) on {}, try again shortly", path);
    case 409:
      // Other conflicts share status 409, so the body decides; without the device-limit marker the
      // answer gets the general text below.
      if (is_device_limit(409, body)) return player::Error::format("Too many devices (409) on {}{}", path, body_detail(body));
      break;
    default: break;
  }
  return player::Error::format("HTTP {} on {}{}", answer.status, path, body_detail(body));
}

bool is_device_limit(std::uint16_t status, std::string_view body) {
  if (status != 409) return false;
  auto v = player::json::parse(body);
  if (!v.ok() || !v->is_object()) return false;
  const player::json::Value* e = v->find("error");
  return e && e->is_string() && e->as_string() == "device_limit";
}

bool is_device_management(std::string_view path) {
  // An empty or all-slash path gives npos here; the minimum with the size then removes everything
  // instead of running past the end.
  path.remove_prefix(std::min(path.find_first_not_of('/'), path.size()));
  // 14 is the length of "device/devices", the longer of the two prefixes, so no more needs
  // lowering.
  std::string lower(path.substr(0, 14));
  for (char& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  std::string_view l(lower);
  return l.starts_with("device/devices") || l.starts_with("device/remove");
}

std::string_view strip_query(std::string_view text) { return text.substr(0, std::min(text.find('?'), text.find('#'))); }

std::optional<std::uint64_t> parse_retry_after(std::string_view v) {
  // This runs on the raw value before trimming, so a control character or non-ASCII byte at either
  // end also rejects it.
  for (char c : v) {
    unsigned char u = static_cast<unsigned char>(c);
    if (!(u == '\t' || (u >= 0x20 && u <= 0x7E))) return std::nullopt;
  }
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
  if (!v.empty() && v.front() == '+') v.remove_prefix(1);
  if (v.empty()) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : v) {
    if (c < '0' || c > '9') return std::nullopt;
    std::uint64_t d = static_cast<std::uint64_t>(c - '0');
    // Tested before multiplying, because unsigned overflow would wrap silently. With n at
    // 1844674407370955161, a final 5 gives exactly UINT64_MAX and passes, while a final 6 is
    // refused.
    if (n > (UINT64_MAX - d) / 10) return std::nullopt;
    n = n * 10 + d;
  }
  return n;
}

// Built on the first call and kept until the program ends, so callers may hold the reference.
const std::string& user_agent() {
  static const std::string ua = fmt::format("{}/{} {} {}", "QuellmontConsole", build_config::kVersion, "(Linux)", "libcurl");
  return ua;
}

// Also handed to the balancer as its client factory, so a change here affects the per-address
// clients as well as the base client.
player::net::ClientOptions client_builder(std::chrono::milliseconds connect_limit) {
  player::net::ClientOptions o;
  o.connect_timeout = connect_limit;
  o.read_timeout = std::chrono::seconds(15);
  o.max_redirects = 10;
  o.ca_file = build_config::kExtraCaFile;
  return o;
}

player::Result<balancer::Balancer> build_balancer() {
  auto base = player::net::Client::build(client_builder(std::chrono::seconds(10)));
  if (!base.ok()) return player::Err(base.error().to_error().context("building HTTP client"));
  return balancer::Balancer::create(std::move(base).value(), &client_builder);
}

}  // namespace http

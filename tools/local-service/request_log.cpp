/*
 * Turns each request into a log entry with its credentials fingerprinted, and keeps the entries in
 * a deque bounded by count and by body bytes. RequestLog::add masks the target, headers and body
 * before it prints or queues the entry, so the stderr line and the JSON export both work from the
 * masked copy. The sequence number it returns is the handle by which mark_faulted and
 * add_body_sent find the entry later; once the entry has been dropped, both do nothing.
 */
#include "request_log.h"

#include <cstdio>

#include <fmt/format.h>

#include "credential_mask.h"
#include "form_decode.h"
#include "utils/json.h"
#include "utils/json_writer.h"

namespace localsvc::server {

namespace {

namespace json = player::json;

// Fields whose values are credentials: sign-in passwords, socket tickets
// and the identity server's tokens (token, refresh and logout calls).
bool secret_name(std::string_view name) {
  return name == "password" || name == "ticket" || name == "refresh_token" || name == "access_token" ||
         name == "id_token";
}

// "a=1&password=x" with each secret's non-empty value fingerprinted. Names
// are compared once decoded, as the routes read them; ";" separates too.
std::string mask_pairs(std::string_view pairs) {
  // For "a=1&password=x" the first pass copies "a=1" and its "&"; the second finds no separator,
  // writes "password=" and the fingerprint of "x", and ends. Separators are copied as found, so
  // the shape of the text survives.
  std::string out;
  out.reserve(pairs.size());
  for (;;) {
    const size_t end = pairs.find_first_of("&;");
    std::string_view pair = pairs.substr(0, end);
    const size_t eq = pair.find('=');
    if (eq != std::string_view::npos && eq + 1 < pair.size() && secret_name(form_decode(pair.substr(0, eq)))) {
      out += pair.substr(0, eq + 1);
      out += localsvc::fingerprint(pair.substr(eq + 1));
    } else {
      out += pair;
    }
    if (end == std::string_view::npos) break;
    out += pairs[end];
    pairs.remove_prefix(end + 1);
  }
  return out;
}

std::string mask_target(const std::string& target) {
  const size_t q = target.find('?');
  if (q == std::string::npos) return target;
  return target.substr(0, q + 1) + mask_pairs(std::string_view(target).substr(q + 1));
}

// Masks in place at any depth and tells whether anything changed, which lets mask_body keep an
// untouched body as received.
bool mask_json(json::Value& v) {
  bool masked = false;
  if (v.is_object()) {
    for (auto& [key, x] : v.as_object()) {
      if (secret_name(key) && x.is_string() && !x.as_string().empty()) {
        x = json::Value(localsvc::fingerprint(x.as_string()));
        masked = true;
      } else {
        // The recursive call stands first because || would skip it once masked is true, leaving
        // later siblings unmasked.
        masked = mask_json(x) || masked;
      }
    }
  } else if (v.is_array()) {
    for (auto& x : v.as_array()) masked = mask_json(x) || masked;
  }
  return masked;
}

// Credentials of a body, fingerprinted. The routes read JSON and forms
// whatever the Content-Type says, so the body is masked as what it parses as.
std::string mask_body(const Request& r) {
  if (r.body.empty()) return r.body;
  // Only a body with a masked value is written out again from the parsed tree, so its spacing may
  // differ from what was sent.
  if (auto v = json::parse(r.body); v.ok()) return mask_json(*v) ? json::to_string(*v) : r.body;
  return mask_pairs(r.body);
}

}  // namespace

uint64_t RequestLog::add(const Request& r, int64_t time_ms) {
  LoggedRequest e;
  e.seq = next_seq_++;
  e.time_ms = time_ms;
  e.method = r.method;
  e.target = mask_target(r.target);
  e.headers = r.headers;
  for (auto& [name, value] : e.headers) {
    if (localsvc::is_credential_header(name)) value = localsvc::mask_credentials(value);
  }
  // This is the full size received; the stored text may be shorter because of the cut, or differ
  // in length because of masking.
  e.body_bytes = r.body.size();
  // Masking comes before the cut: a JSON body cut first might no longer parse, and its secrets
  // would then be missed.
  e.body = mask_body(r).substr(0, kBodyKept);
  e.local_address = r.local_address;
  e.local_port = r.local_port;
  e.peer_address = r.peer_address;
  e.peer_port = r.peer_port;
  if (to_stderr_) {
    fmt::print(stderr, "local-service: {} {} {} on {}:{} from port {}\n", e.seq, e.method, e.target,
               e.local_address, e.local_port, e.peer_port);
  }
  // The size is added before the move on the next line, which leaves e.body unspecified.
  body_bytes_kept_ += e.body.size();
  entries_.push_back(std::move(e));
  // Full bodies of 64 KiB reach the 16 MiB budget at 256 entries, so the 257th drops the oldest.
  // The newest entry is never dropped, which keeps back() valid below.
  while (entries_.size() > kMaxEntries || (body_bytes_kept_ > kBodyBudget && entries_.size() > 1)) {
    body_bytes_kept_ -= entries_.front().body.size();
    entries_.pop_front();
  }
  return entries_.back().seq;
}

void RequestLog::mark_faulted(uint64_t seq) {
  for (auto it = entries_.rbegin(); it != entries_.rend(); ++it) {
    if (it->seq == seq) {
      it->faulted = true;
      return;
    }
  }
}

void RequestLog::add_body_sent(uint64_t seq, uint64_t bytes) {
  // Sequence numbers rise towards the back, so the walk from the newest can stop at the first
  // smaller one.
  for (auto it = entries_.rbegin(); it != entries_.rend() && it->seq >= seq; ++it) {
    if (it->seq == seq) {
      it->body_sent += bytes;
      return;
    }
  }
}

std::string requests_to_json(const std::deque<LoggedRequest>& entries) {
  player::json::Writer w;
  w.begin_array();
  for (const auto& e : entries) {
    w.begin_object();
    w.key("seq").write_u64(e.seq);
    w.key("time_ms").write_i64(e.time_ms);
    w.key("method").write_string(e.method);
    w.key("target").write_string(e.target);
    w.key("headers").begin_array();
    // Headers become [name, value] pairs, not an object, which keeps their order and repeated
    // names.
    for (const auto& [k, v] : e.headers) w.begin_array().write_string(k).write_string(v).end_array();
    w.end_array();
    w.key("body_bytes").write_u64(e.body_bytes);
    w.key("body").write_string(e.body);
    w.key("local_address").write_string(e.local_address);
    w.key("local_port").write_u64(e.local_port);
    w.key("peer_address").write_string(e.peer_address);
    w.key("peer_port").write_u64(e.peer_port);
    w.key("faulted").write_bool(e.faulted);
    w.key("body_sent").write_u64(e.body_sent);
    w.end_object();
  }
  w.end_array();
  return w.take();
}

}  // namespace localsvc::server

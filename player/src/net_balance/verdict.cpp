/*
 * Holds the rules that need no host: mapping HTTP statuses and transport errors to verdicts, the
 * length of a quarantine, the ranking of unhealthy states, random draws and status texts. The
 * verdicts feed report_locked, while pick_locked uses the ranking and, by default, the random
 * draws. Apart from the per-thread keys behind random, nothing here keeps state.
 */
#include "net_balance/verdict.h"

#include <random>

namespace player::net_balance {

std::string_view verdict_name(Verdict v) {
  switch (v) {
    case Verdict::Success: return "Success";
    case Verdict::ConnectFail: return "ConnectFail";
    case Verdict::Fail: return "Fail";
    case Verdict::Neutral: return "Neutral";
  }
  return "?";
}

// pick_locked takes the lowest rank, and only after finding no healthy candidate, which is why
// Healthy can stand last.
int Health::rank() const {
  switch (state) {
    case State::Trial: return 0;
    case State::Probing: return 1;
    case State::Quarantined: return 2;
    case State::Healthy: return 3;
  }
  return 3;
}

Verdict verdict_for_status(std::uint16_t status, const net::Headers& headers) {
  if (status == 502 || status == 504) return Verdict::Fail;
  // With retry-after the server is answering on purpose, so the address is not blamed.
  // report_locked handles Neutral like Success, so such a 503 also clears the failure count.
  if (status == 503) return net::find_header(headers, "retry-after") ? Verdict::Neutral : Verdict::Fail;
  if (status < 400) return Verdict::Success;
  return Verdict::Neutral;
}

Verdict verdict_for_error(const net::HttpError& e) {
  // Tested before the kind, because ConnectFail weighs more than Fail: it quarantines at the first
  // report and lets the request loop move on even for a POST, provided it has a copy.
  if (e.connect) return Verdict::ConnectFail;
  switch (e.kind) {
    case net::HttpErrorKind::Request:
    case net::HttpErrorKind::Body:
    case net::HttpErrorKind::Upgrade:
      return Verdict::Fail;
    default:
      return Verdict::Neutral;
  }
}

std::chrono::seconds quarantine_length(std::uint32_t strikes) {
  // Capping the exponent keeps the shift small for any strikes. Strikes 0 to 3 give 30, 60, 120
  // and 240 s; 4 gives 480, cut to 300.
  std::uint32_t s = strikes < 4 ? strikes : 4;
  long len = 30L << s;
  return std::chrono::seconds(len < 300 ? len : 300);
}

namespace {

// b must lie within 1 and 63, since a shift by 64 is undefined; the rounds use 13 to 32.
inline std::uint64_t rotl(std::uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

// SipHash-1-3 of the empty message.
std::uint64_t siphash13_empty(std::uint64_t k0, std::uint64_t k1) {
  std::uint64_t v0 = k0 ^ 0x736f6d6570736575ULL, v1 = k1 ^ 0x646f72616e646f6dULL;
  std::uint64_t v2 = k0 ^ 0x6c7967656e657261ULL, v3 = k1 ^ 0x7465646279746573ULL;
  auto round = [&] {
    v0 += v1; v1 = rotl(v1, 13); v1 ^= v0; v0 = rotl(v0, 32);
    v2 += v3; v3 = rotl(v3, 16); v3 ^= v2;
    v0 += v3; v3 = rotl(v3, 21); v3 ^= v0;
    v2 += v1; v1 = rotl(v1, 17); v1 ^= v2; v2 = rotl(v2, 32);
  };
  std::uint64_t b = 0;  // length 0 in the top byte, no message bytes
  // With b at 0, this xor and the one after the round change nothing, so the result depends on the
  // keys alone.
  v3 ^= b;
  round();
  v0 ^= b;
  v2 ^= 0xff;
  round(); round(); round();
  return v0 ^ v1 ^ v2 ^ v3;
}

struct Keys {
  std::uint64_t k0, k1;
  Keys() {
    // Each rd() call supplies 32 bits, so two are joined for each key.
    std::random_device rd;
    k0 = (std::uint64_t(rd()) << 32) | rd();
    k1 = (std::uint64_t(rd()) << 32) | rd();
  }
};

}  // namespace

std::size_t random(std::size_t n) {
  // Also keeps n = 0 away from the modulo below.
  if (n < 2) return 0;
  // Each thread owns its keys, so draws need no lock; the bump gives the next draw a different key
  // and thus a new hash.
  thread_local Keys keys;
  keys.k0 += 1;
  return static_cast<std::size_t>(siphash13_empty(keys.k0, keys.k1) % n);
}

std::string status_text(std::uint16_t status) {
  // Kept for any code the switch lacks, so 418 also gets this phrase.
  const char* phrase = "<unknown status code>";
  switch (status) {
    case 100: phrase = "Continue"; break;
    case 101: phrase = "Switching Protocols"; break;
    case 200: phrase = "OK"; break;
    case 201: phrase = "Created"; break;
    case 202: phrase = "Accepted"; break;
    case 204: phrase = "No Content"; break;
    case 206: phrase = "Partial Content"; break;
    case 301: phrase = "Moved Permanently"; break;
    case 302: phrase = "Found"; break;
    case 303: phrase = "See Other"; break;
    case 304: phrase = "Not Modified"; break;
    case 307: phrase = "Temporary Redirect"; break;
    case 308: phrase = "Permanent Redirect"; break;
    case 400: phrase = "Bad Request"; break;
    case 401: phrase = "Unauthorized"; break;
    case 403: phrase = "Forbidden"; break;
    case 404: phrase = "Not Found"; break;
    case 408: phrase = "Request Timeout"; break;
    case 416: phrase = "Range Not Satisfiable"; break;
    case 425: phrase = "Too Early"; break;
    case 429: phrase = "Too Many Requests"; break;
    case 500: phrase = "Internal Server Error"; break;
    case 501: phrase = "Not Implemented"; break;
    case 502: phrase = "Bad Gateway"; break;
    case 503: phrase = "Service Unavailable"; break;
    case 504: phrase = "Gateway Timeout"; break;
    case 505: phrase = "HTTP Version Not Supported"; break;
  }
  return fmt::format("{} {}", status, phrase);
}

}  // namespace player::net_balance

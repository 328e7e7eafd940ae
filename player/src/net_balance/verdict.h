// Verdicts, health and the pure rules both host balancers share.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "net/http.h"

namespace player::net_balance {

using Clock = std::chrono::steady_clock;

// Outcome of one request on one address.
enum class Verdict : std::uint8_t { Success = 0, ConnectFail = 1, Fail = 2, Neutral = 3 };
std::string_view verdict_name(Verdict v);

struct Health {
  enum class State : std::uint8_t { Healthy, Quarantined, Probing, Trial };
  State state = State::Healthy;
  Clock::time_point until{};  // Quarantined only
  bool taken = false;         // Trial only

  static Health healthy() { return {}; }
  static Health quarantined(Clock::time_point until) { return {State::Quarantined, until, false}; }
  static Health probing() { return {State::Probing, {}, false}; }
  static Health trial(bool taken = false) { return {State::Trial, {}, taken}; }
  bool is(State s) const { return state == s; }
  // Preference when nothing is healthy (lower first): Trial, Probing, Quarantined, Healthy.
  int rank() const;
};

// 502 and 504 Fail; 503 Fail unless it carries retry-after; below 400
// Success; every other status Neutral.
Verdict verdict_for_status(std::uint16_t status, const net::Headers& headers);

// Verdict of a transport error: connect errors ConnectFail, then by kind.
Verdict verdict_for_error(const net::HttpError& error);

// min(30 * 2^min(strikes, 4), 300) seconds.
std::chrono::seconds quarantine_length(std::uint32_t strikes);

// A number below n (0 when n < 2): SipHash-1-3 of an empty input under
// per-thread keys from the OS, the first key bumped on every draw.
std::size_t random(std::size_t n);

// "502 Bad Gateway", "599 <unknown status code>".
std::string status_text(std::uint16_t status);

}  // namespace player::net_balance

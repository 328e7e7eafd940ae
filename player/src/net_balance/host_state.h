// The per-host address list and the pure rules that change it: resolution,
// choice (trial, power of two choices, least bad), verdicts, quarantine and
// probe outcomes. Every *_locked function runs with the host's lock held and
// never waits; `now` comes from the balancer's clock.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "net/http.h"
#include "net_balance/verdict.h"

namespace player::net_balance {

// What differs between the application's and the player's balancer.
struct Flavor {
  std::string_view target;  // log target
  std::string_view prefix;  // put before every log text
  bool single_records_nothing = false;  // application: a lease of a one-address host records nothing
};

struct Addr {
  net::SocketAddr socket;
  std::chrono::milliseconds connect_limit{10000};
  Health health;
  net::ClientPtr client;
  std::shared_ptr<std::atomic<std::size_t>> in_flight = std::make_shared<std::atomic<std::size_t>>(0);
  std::uint32_t strikes = 0;   // 0..5
  std::uint32_t failures = 0;  // consecutive Fail verdicts
};

struct HostState {
  std::vector<Addr> addrs;  // ascending socket order, no duplicates
  std::optional<Clock::time_point> resolved_at;
};

// How `host` treats an entry by the age of its last resolution.
enum class Freshness { Fresh, Refresh, Resolve };
Freshness freshness(std::optional<Clock::time_point> resolved_at, Clock::time_point now);

// Builds a pinned client for one address with a connect limit.
using PinnedBuilder = std::function<net::HttpResult<net::ClientPtr>(const net::SocketAddr&, std::chrono::milliseconds)>;

// Applies a successful resolver answer; false when no address is usable.
bool apply_resolution_locked(HostState& s, const Flavor& f, std::string_view host, std::vector<net::SocketAddr> answer,
                             Clock::time_point now, const PinnedBuilder& build);
// After a resolver error or empty answer: whether the old list stays usable.
bool usable_after_failure_locked(const HostState& s, Clock::time_point now);

struct Choice {
  std::size_t index = 0;
  bool trial = false;
};
struct PickOutcome {
  std::optional<Choice> choice;
  std::vector<net::SocketAddr> to_probe;  // turned Probing by this pick
};
// Chooses an address and increments its in-flight counter.
PickOutcome pick_locked(HostState& s, Clock::time_point now, std::span<const net::SocketAddr> exclude,
                        const std::function<std::size_t(std::size_t)>& rng);

void quarantine_locked(Addr& a, const Flavor& f, std::string_view host, Clock::time_point now);
void report_locked(HostState& s, const Flavor& f, std::string_view host, const net::SocketAddr& socket, bool trial,
                   Verdict v, Clock::time_point now);
// Frees the trial slot of an unreported trial lease.
void release_trial_locked(HostState& s, const net::SocketAddr& socket);
void probe_outcome_locked(HostState& s, const Flavor& f, std::string_view host, const net::SocketAddr& socket,
                          bool answer, Clock::time_point now);

}  // namespace player::net_balance

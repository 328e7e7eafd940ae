// The balancer machinery both twins share: host table, resolution and
// background refresh, pick with leases, reports and TCP probes. The twins
// (`net_balance::Balancer`, `balancer::Balancer`) wrap one `Core` each and
// add their request loops and texts.
//
// Threads: every operation may be called from any thread. Background work
// (refreshes, probes) runs as tasks of the network context of the base
// client (net/net_context.h), which also owns every pinned client's
// connections; once it is closed, nothing new starts. Locks: `Core::hosts_mu_` only for the
// table lookup; `Host::mu` for the host's state, never held across a wait.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <span>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "net/http.h"
#include "net_balance/host_state.h"

namespace player::net_balance {

// (host name, port) → addresses, or an I/O error text.
using Resolver = std::function<boost::asio::awaitable<Result<std::vector<net::SocketAddr>>>(std::string, std::uint16_t)>;
// Whether the address accepts a TCP connection.
using Prober = std::function<boost::asio::awaitable<bool>(net::SocketAddr)>;
// A client configuration for a connect limit; the core adds the pin.
using Factory = std::function<net::ClientOptions(std::chrono::milliseconds connect_limit)>;

// OS name resolution (IP literals returned without a lookup).
Resolver default_resolver();
// TCP connect within 3 s, closed at once.
Prober default_prober();
// Whether a TCP connection to addr is established within limit (closed at once).
boost::asio::awaitable<bool> tcp_connects_within(net::SocketAddr addr, std::chrono::milliseconds limit);

struct Host {
  Host(std::string n, std::uint16_t p) : name(std::move(n)), port(p) {}
  const std::string name;
  const std::uint16_t port;
  std::mutex mu;
  HostState state;  // guarded by mu
  std::atomic<bool> refreshing{false};
};
using HostPtr = std::shared_ptr<Host>;

class Core;

// One request's hold on one address; released (in-flight count down) when
// dropped. Movable between tasks and threads.
class Lease {
 public:
  Lease(Lease&& o) noexcept;
  Lease& operator=(Lease&&) = delete;
  ~Lease();

  // Records the verdict on the address, then releases the lease.
  void report(Verdict v) &&;

  net::SocketAddr socket;
  HostPtr host;
  net::ClientPtr client;
  std::shared_ptr<std::atomic<std::size_t>> in_flight;
  bool trial = false;
  bool reported = false;
  // Connect limit at pick time, for holders that open their own connection.
  std::chrono::milliseconds connect_limit{10000};
  // The host had exactly one address at pick time.
  bool single = false;

 private:
  friend class Core;
  Lease() = default;
  std::shared_ptr<const Core> core_;
};

struct CoreConfig {
  Flavor flavor;
  net::ClientPtr base;
  Factory factory;
  Resolver resolver;
  Prober prober;
  std::function<Clock::time_point()> clock = [] { return Clock::now(); };
  std::function<std::size_t(std::size_t)> rng = [](std::size_t n) { return random(n); };
};

class Core : public std::enable_shared_from_this<Core> {
 public:
  static std::shared_ptr<Core> create(CoreConfig config);

  boost::asio::awaitable<std::optional<HostPtr>> host(std::string name, std::uint16_t port);
  boost::asio::awaitable<bool> resolve(HostPtr host);
  // Never waits; probes it starts begin after the host's lock is released.
  std::optional<Lease> pick(const HostPtr& host, std::span<const net::SocketAddr> exclude);

  const CoreConfig& config() const { return cfg_; }
  Clock::time_point now() const { return cfg_.clock(); }
  std::size_t address_count(const HostPtr& host) const;

 private:
  explicit Core(CoreConfig c) : cfg_(std::move(c)) {}
  void start_probe(const HostPtr& host, net::SocketAddr socket);
  friend class Lease;

  CoreConfig cfg_;
  std::mutex hosts_mu_;
  std::map<std::pair<std::string, std::uint16_t>, HostPtr> hosts_;  // guarded by hosts_mu_
};

}  // namespace player::net_balance

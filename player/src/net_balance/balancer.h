// The player's host balancer: spreads manifest requests over a host's
// addresses and fails over between them. A cheap shared handle; every copy
// shares one balancer. Log target "player::net_balance", texts prefixed "[net] ".
#pragma once

#include <memory>
#include <optional>
#include <span>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "net/http.h"
#include "net_balance/core.h"

namespace player::net_balance {

// A fully read answer; the body is the client's shared buffer.
struct Full {
  std::uint16_t status = 0;
  net::Headers headers;
  net::Bytes body;
};

// Reads the answer's whole body into a Full.
boost::asio::awaitable<net::HttpResult<Full>> full(net::Response response);

class Balancer {
 public:
  // Default resolver and prober.
  static Balancer create(net::ClientPtr base, Factory factory);
  static Balancer with(net::ClientPtr base, Factory factory, Resolver resolver, Prober prober);
  // Tests: a virtual clock and random source as well.
  static Balancer with_config(CoreConfig config);

  boost::asio::awaitable<std::optional<HostPtr>> host(std::string name, std::uint16_t port) const {
    return core_->host(std::move(name), port);
  }
  boost::asio::awaitable<bool> resolve(HostPtr host) const { return core_->resolve(std::move(host)); }
  std::optional<Lease> pick(const HostPtr& host, std::span<const net::SocketAddr> exclude) const {
    return core_->pick(host, exclude);
  }

  // Sends a built request, failing over between the host's addresses (GET
  // and HEAD after any failure, every method after a connect failure), and
  // reads the whole body. Hosts with fewer than two addresses, IP literals
  // and "localhost" go straight out with the base client.
  boost::asio::awaitable<net::HttpResult<Full>> send_full(net::Request request) const;

  const std::shared_ptr<Core>& core() const { return core_; }

 private:
  explicit Balancer(std::shared_ptr<Core> core) : core_(std::move(core)) {}
  std::shared_ptr<Core> core_;
};

// The process-wide player balancer: one per network context (the process
// has one, owned with its Runtime), created on the first call with ca_file
// as the extra CA bundle of its clients; later calls return the same one.
// Nothing once the context is closed. Stops the process when its base client
// cannot be built.
std::optional<Balancer> global(net::NetContext& net, const std::string& ca_file = {});

inline constexpr Flavor kPlayerFlavor{"player::net_balance", "[net] ", false};

}  // namespace player::net_balance

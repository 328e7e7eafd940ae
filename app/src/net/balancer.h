// The application's host balancer: spreads its HTTP traffic (service API,
// images, sign-in, update checks) over each host's addresses and fails over
// between them. A cheap shared handle; every copy shares one balancer.
// Log target "quellmont_desktop::balancer".
//
// Threads: every operation may run on any thread of the runtime. `pick`
// starts probe tasks on the host's executor (the one of its first `host`).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "net/http.h"
#include "net_balance/core.h"
#include "net_balance/dial.h"

namespace balancer {

namespace net = player::net;
using player::net_balance::Factory;
using player::net_balance::Health;
using player::net_balance::HostPtr;
using player::net_balance::Lease;
using player::net_balance::Prober;
using player::net_balance::Resolver;
using player::net_balance::Verdict;
using player::net_balance::verdict_for_status;
using Host = player::net_balance::Host;

// A fully read answer with its own copy of the body.
struct Full {
  std::uint16_t status = 0;
  net::Headers headers;
  std::vector<std::uint8_t> body;
  // The body as UTF-8, each maximal ill-formed subsequence replaced by U+FFFD.
  std::string text() const;
};

// Result of `run`: the answer unread (read_body false) or read (true).
using Done = std::variant<net::Response, Full>;

// A request being prepared; a builder error is kept until it is sent.
struct RequestBuilder {
  net::Request request;
  std::optional<net::HttpError> error;
  net::HttpResult<net::Request> build() &&;
};

class Balancer {
 public:
  // Default resolver (OS lookup) and prober (TCP connect within 3 s).
  static Balancer create(net::ClientPtr base, Factory factory);
  // Tests: other resolver, prober, clock and random source.
  static Balancer with_config(player::net_balance::CoreConfig config);

  boost::asio::awaitable<std::optional<HostPtr>> host(std::string name, std::uint16_t port) const {
    return core_->host(std::move(name), port);
  }
  std::optional<Lease> pick(const HostPtr& host, std::span<const net::SocketAddr> exclude) const {
    return core_->pick(host, exclude);
  }

  // The balanced request loop; see send and send_full.
  boost::asio::awaitable<net::HttpResult<Done>> run(net::Request request, bool read_body) const;
  // The answer as soon as its head arrives, body unread.
  boost::asio::awaitable<net::HttpResult<net::Response>> send(RequestBuilder builder) const;
  // The answer with its whole body read.
  boost::asio::awaitable<net::HttpResult<Full>> send_full(RequestBuilder builder) const;

  // A TCP connection to one of host's addresses (for the websocket); the
  // caller reports on the returned lease.
  boost::asio::awaitable<player::Result<player::net_balance::Dialed>> dial(const HostPtr& host,
                                                                           std::vector<net::SocketAddr>& tried) const;

  const net::ClientPtr& base() const { return core_->config().base; }

 private:
  explicit Balancer(std::shared_ptr<player::net_balance::Core> core) : core_(std::move(core)) {}
  std::shared_ptr<player::net_balance::Core> core_;
};

// Finishes an answer: unread, or read into a Full.
boost::asio::awaitable<net::HttpResult<Done>> finish(net::Response response, bool read_body);

// Sends a request prepared with the HTTP client's builder through the balancer.
boost::asio::awaitable<net::HttpResult<net::Response>> send_via(RequestBuilder builder, Balancer balancer);

inline constexpr player::net_balance::Flavor kAppFlavor{"quellmont_desktop::balancer", "", true};

}  // namespace balancer

/*
 * Sends player requests through the shared balancing loop and returns answers with their bodies
 * fully read. send_full hands run_balanced a PlayerAnswers, which reads each leased answer,
 * reports a verdict on the address and says whether to try another. The factory functions wrap a
 * Core in a Balancer handle, and global keeps one such handle as a service of the network context.
 */
#include "net_balance/balancer.h"

#include <cstdlib>

#include "net_balance/request_loop.h"
#include "utils/log.h"

namespace player::net_balance {

namespace asio = boost::asio;

asio::awaitable<net::HttpResult<Full>> full(net::Response response) {
  // Status and headers are copied first, so the Full has them whatever reading the body does to
  // the response.
  Full f{response.status(), response.headers(), nullptr};
  auto body = co_await response.read_all();
  if (!body) co_return Err(std::move(body).error());
  f.body = std::move(body).value();
  co_return f;
}

Balancer Balancer::create(net::ClientPtr base, Factory factory) {
  return with(std::move(base), std::move(factory), default_resolver(), default_prober());
}

Balancer Balancer::with(net::ClientPtr base, Factory factory, Resolver resolver, Prober prober) {
  CoreConfig c;
  c.flavor = kPlayerFlavor;
  c.base = std::move(base);
  c.factory = std::move(factory);
  c.resolver = std::move(resolver);
  c.prober = std::move(prober);
  return with_config(std::move(c));
}

Balancer Balancer::with_config(CoreConfig config) { return Balancer(Core::create(std::move(config))); }

namespace {

// Every answer's body is read while the lease is held, then reported.
struct PlayerAnswers {
  using Outcome = Full;
  static constexpr bool kDirectBelowTwo = true;

  asio::awaitable<net::HttpResult<Full>> finish(net::Response response) { return full(std::move(response)); }

  asio::awaitable<Step<Full>> answer(net::Response response, Lease lease, bool may_move_on, const Host& host) {
    // The verdict must be taken here, since the next line moves the response away.
    Verdict v = verdict_for_status(response.status(), response.headers());
    auto got = co_await full(std::move(response));
    if (!got) {
      // A body that breaks off counts against the address even if the status was good.
      std::move(lease).report(Verdict::Fail);
      co_return Step<Full>{may_move_on, std::move(got)};
    }
    // Copied for the log line below, because report() consumes the lease.
    const auto socket = lease.socket;
    std::move(lease).report(v);
    if (v == Verdict::Fail && may_move_on) {
      QM_DEBUG(kPlayerFlavor.target, "{}{}: {} answered {}, moving on", kPlayerFlavor.prefix, host.name,
               socket.to_string(), status_text(got->status));
      co_return Step<Full>{true, std::move(got)};
    }
    // When no further move is allowed, a failing status still goes back to the caller as an
    // ordinary answer.
    co_return Step<Full>{false, std::move(got)};
  }
};

}  // namespace

asio::awaitable<net::HttpResult<Full>> Balancer::send_full(net::Request request) const {
  // Lives in the coroutine frame, so the reference passed to run_balanced holds until the answer
  // is ready.
  PlayerAnswers answers;
  co_return co_await run_balanced(*core_, std::move(request), answers);
}

namespace {
// The context's player balancer.
struct GlobalBalancer {
  Balancer balancer;
};
}  // namespace

std::optional<Balancer> global(net::NetContext& net, const std::string& ca_file) {
  auto made = net.service<GlobalBalancer>([&]() -> std::shared_ptr<GlobalBalancer> {
    auto base = net::Client::build(net.shared_from_this(), net::client_builder(std::chrono::seconds(10), ca_file));
    if (!base) {
      QM_ERROR("player::net_balance", "[net] balancer base client: {}", base.error().text());
      std::abort();
    }
    // The factory outlives this call, so it captures ca_file by value.
    return std::make_shared<GlobalBalancer>(GlobalBalancer{Balancer::create(
        std::move(base).value(), [ca_file](std::chrono::milliseconds limit) { return net::client_builder(limit, ca_file); })});
  });
  if (!made) return std::nullopt;
  return made->balancer;
}

}  // namespace player::net_balance

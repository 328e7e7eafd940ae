// The balanced request loop both twins share: the host key, the direct
// sends, and the attempt skeleton (pick with the tried list, a copy before
// each send, send, verdict and report of a transport error, moving on).
// What an answer becomes is the twin's answer policy:
//
//   struct Policy {
//     using Outcome = ...;                     // what a call yields
//     static constexpr bool kDirectBelowTwo;   // hosts with < 2 addresses go direct
//     // An answer of a direct send, finished.
//     awaitable<HttpResult<Outcome>> finish(net::Response);
//     // An answer on a leased address: reports on the lease (exactly once)
//     // and says whether the call moves on, with may_move_on telling
//     // whether it may (GET or HEAD, and a copy for the next attempt).
//     awaitable<Step<Outcome>> answer(net::Response, Lease, bool may_move_on, const Host&);
//   };
//
// The loop runs in the calling task, holds no lock while it waits and tries
// each socket address at most once per call.
#pragma once

#include <optional>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "net/http.h"
#include "net_balance/core.h"
#include "net_balance/host_key.h"
#include "utils/log.h"

namespace player::net_balance {

template <class Outcome>
struct Step {
  bool move_on = false;  // keep `outcome` as the last one and try the next address
  net::HttpResult<Outcome> outcome;
};

template <class Policy>
boost::asio::awaitable<net::HttpResult<typename Policy::Outcome>> run_balanced(Core& core, net::Request request,
                                                                               Policy& policy) {
  using Result = net::HttpResult<typename Policy::Outcome>;
  const auto& base = core.config().base;
  auto direct = [&](net::Request r) -> boost::asio::awaitable<Result> {
    auto sent = co_await base->send(std::move(r));
    if (!sent) co_return Err(std::move(sent).error());
    co_return co_await policy.finish(std::move(sent).value());
  };
  auto key = host_key(request.url);
  if (!key || is_direct_host(key->name)) co_return co_await direct(std::move(request));
  auto host = co_await core.host(key->name, key->port);
  if (!host || (Policy::kDirectBelowTwo && core.address_count(*host) < 2)) co_return co_await direct(std::move(request));

  const Flavor& f = core.config().flavor;
  const bool idempotent = request.method == "GET" || request.method == "HEAD";
  std::optional<net::Request> next(std::move(request));
  std::vector<net::SocketAddr> tried;
  std::optional<Result> last;
  while (true) {
    if (!next) {
      if (last) co_return std::move(*last);
      co_return Err(net::HttpError{net::HttpErrorKind::Request, false, "a call left before the request was used up"});
    }
    net::Request current = std::move(*next);
    next.reset();
    auto lease = core.pick(*host, tried);
    if (!lease) {
      if (last) co_return std::move(*last);
      co_return co_await direct(std::move(current));
    }
    tried.push_back(lease->socket);
    auto copy = current.try_clone();
    auto client = lease->client;
    auto sent = co_await client->send(std::move(current));
    if (!sent) {
      Verdict v = verdict_for_error(sent.error());
      auto socket = lease->socket;
      std::move(*lease).report(v);
      if (copy && (v == Verdict::ConnectFail || (v == Verdict::Fail && idempotent))) {
        QM_DEBUG(f.target, "{}{}: {} failed ({}), moving on", f.prefix, (*host)->name, socket.to_string(),
                 verdict_name(v));
        next = std::move(copy);
        last = Err(std::move(sent).error());
        continue;
      }
      co_return Err(std::move(sent).error());
    }
    const bool may_move_on = idempotent && copy.has_value();
    Lease held(std::move(*lease));
    lease.reset();
    net::Response response = std::move(sent).value();
    // Named awaitable: g++ 12 mishandles temporaries inside co_await.
    auto answering = policy.answer(std::move(response), std::move(held), may_move_on, **host);
    Step<typename Policy::Outcome> step = co_await std::move(answering);
    if (step.move_on && may_move_on) {
      next = std::move(copy);
      last = std::move(step.outcome);
      continue;
    }
    co_return std::move(step.outcome);
  }
}

}  // namespace player::net_balance

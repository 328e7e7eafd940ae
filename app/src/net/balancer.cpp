/*
 * Sends HTTP requests through a shared balancing core and decides what each answer means for the
 * host that gave it. A builder is first turned into a checked request, which run() passes to the
 * request loop together with an AppAnswers. The loop's answers come back through AppAnswers, which
 * reports a verdict on the lease and says whether to move on. The read_body flag runs through the
 * whole path and fixes whether the result holds an unread response or a complete body.
 */
#include "net/balancer.h"

#include "net_balance/request_loop.h"
#include "utils/log.h"
#include "utils/utf8.h"

namespace balancer {

namespace asio = boost::asio;
namespace nb = player::net_balance;
using player::Err;

std::string Full::text() const {
  return player::utf8::lossy(std::string_view(reinterpret_cast<const char*>(body.data()), body.size()));
}

net::HttpResult<net::Request> RequestBuilder::build() && {
  // An error stored while building wins over validation, and the request is then not looked at.
  if (error) return Err(std::move(*error));
  if (auto v = net::validate(request, false); !v) return Err(std::move(v).error());
  return std::move(request);
}

Balancer Balancer::create(net::ClientPtr base, Factory factory) {
  nb::CoreConfig c;
  c.base = std::move(base);
  c.factory = std::move(factory);
  return with_config(std::move(c));
}

Balancer Balancer::with_config(nb::CoreConfig config) {
  // Overwrites whatever flavor the caller's config carried.
  config.flavor = kAppFlavor;
  return Balancer(nb::Core::create(std::move(config)));
}

asio::awaitable<net::HttpResult<Done>> finish(net::Response response, bool read_body) {
  if (!read_body) co_return Done(std::move(response));
  // Status and headers are taken before the body is read, and the body is filled in afterwards.
  Full f{response.status(), response.headers(), {}};
  auto body = co_await response.read_all();
  if (!body) co_return Err(std::move(body).error());
  f.body.assign((*body)->begin(), (*body)->end());
  co_return Done(std::move(f));
}

namespace {

// A Fail answer is reported before its body is read; any other answer is
// returned unread (read_body false) or reported once its body is in.
struct AppAnswers {
  using Outcome = Done;
  static constexpr bool kDirectBelowTwo = false;
  bool read_body = false;

  asio::awaitable<net::HttpResult<Done>> finish(net::Response response) {
    return balancer::finish(std::move(response), read_body);
  }

  asio::awaitable<nb::Step<Done>> answer(net::Response response, Lease lease, bool may_move_on, const Host& host) {
    Verdict v = verdict_for_status(response.status(), response.headers());
    if (v == Verdict::Fail) {
      // The verdict rests on status and headers alone, so it is reported at once and doesn't wait
      // for a slow body.
      std::move(lease).report(Verdict::Fail);
      if (may_move_on)
        QM_DEBUG(kAppFlavor.target, "{}: moving on after HTTP {}", host.name, nb::status_text(response.status()));
      // The answer is finished even when moving on, so the step still carries this host's response
      // or its read error.
      auto done = co_await balancer::finish(std::move(response), read_body);
      co_return nb::Step<Done>{may_move_on, std::move(done)};
    }
    if (!read_body) {
      // The caller reads the body later, so a failure during that read no longer affects this
      // verdict.
      std::move(lease).report(v);
      co_return nb::Step<Done>{false, Done(std::move(response))};
    }
    auto done = co_await balancer::finish(std::move(response), true);
    if (!done) {
      // A good status with a body that breaks off counts as Fail, and another host may be tried if
      // may_move_on allows it.
      std::move(lease).report(Verdict::Fail);
      co_return nb::Step<Done>{may_move_on, std::move(done)};
    }
    std::move(lease).report(v);
    co_return nb::Step<Done>{false, std::move(done)};
  }
};

}  // namespace

asio::awaitable<net::HttpResult<Done>> Balancer::run(net::Request request, bool read_body) const {
  AppAnswers answers{read_body};
  co_return co_await nb::run_balanced(*core_, std::move(request), answers);
}

asio::awaitable<net::HttpResult<net::Response>> Balancer::send(RequestBuilder builder) const {
  auto req = std::move(builder).build();
  if (!req) co_return Err(std::move(req).error());
  auto done = co_await run(std::move(req).value(), false);
  if (!done) co_return Err(std::move(done).error());
  // With read_body false, a successful Done holds a net::Response; std::get would throw on the
  // other alternative.
  co_return std::get<net::Response>(std::move(done).value());
}

asio::awaitable<net::HttpResult<Full>> Balancer::send_full(RequestBuilder builder) const {
  auto req = std::move(builder).build();
  if (!req) co_return Err(std::move(req).error());
  auto done = co_await run(std::move(req).value(), true);
  if (!done) co_return Err(std::move(done).error());
  // With read_body true, a successful Done holds a Full.
  co_return std::get<Full>(std::move(done).value());
}

asio::awaitable<player::Result<nb::Dialed>> Balancer::dial(const HostPtr& host, std::vector<net::SocketAddr>& tried) const {
  co_return co_await nb::dial(*core_, host, tried);
}

// Takes the balancer by value, so the coroutine frame keeps it alive until send(), which works
// through its this pointer, has finished.
asio::awaitable<net::HttpResult<net::Response>> send_via(RequestBuilder builder, Balancer balancer) {
  co_return co_await balancer.send(std::move(builder));
}

}  // namespace balancer

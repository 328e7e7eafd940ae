/*
 * Keeps the known hosts, resolves and probes their addresses, and leases one address per request.
 * host() finds or creates a Host and resolves it when needed; pick() then chooses an address and
 * returns a Lease, whose report() or destructor feeds the result back into the host's state.
 * hosts_mu_ guards the map and each host's mu guards its state. Lookups and probes run without
 * these locks, which are taken only to apply results.
 */
#include "net_balance/core.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "utils/log.h"

namespace player::net_balance {

namespace asio = boost::asio;
using asio::use_awaitable;

// The Core must be owned by a shared_ptr, because leases and background tasks take
// shared_from_this().
std::shared_ptr<Core> Core::create(CoreConfig config) {
  if (!config.resolver) config.resolver = default_resolver();
  if (!config.prober) config.prober = default_prober();
  return std::shared_ptr<Core>(new Core(std::move(config)));
}

namespace {

// Clears `refreshing` when the refresh task ends or is dropped.
struct Refreshing {
  HostPtr host;
  ~Refreshing() {
    if (host) host->refreshing.store(false, std::memory_order_release);
  }
};

// Ends an unanswered probe with a quarantine that is over at once.
struct Probe {
  std::shared_ptr<const Core> core;
  HostPtr host;
  net::SocketAddr socket;
  bool done = false;

  // Setting done keeps the destructor from overriding the outcome recorded here.
  void finish(bool answer) {
    done = true;
    std::lock_guard lock(host->mu);
    probe_outcome_locked(host->state, core->config().flavor, host->name, socket, answer, core->now());
  }
  // Covers a task that was dropped or threw before finish(), which would leave the address in
  // Probing with no probe to end it. The state is checked because something else may have changed
  // it meanwhile.
  ~Probe() {
    if (done || !host) return;
    std::lock_guard lock(host->mu);
    for (auto& a : host->state.addrs)
      if (a.socket == socket && a.health.is(Health::State::Probing)) a.health = Health::quarantined(core->now());
  }
};

}  // namespace

asio::awaitable<std::optional<HostPtr>> Core::host(std::string name, std::uint16_t port) {
  HostPtr h;
  {
    std::lock_guard lock(hosts_mu_);
    // Simultaneous first calls for one name and port get the same Host, as lookup and insertion
    // share the lock.
    auto& slot = hosts_[{name, port}];
    if (!slot) slot = std::make_shared<Host>(name, port);
    h = slot;
  }
  std::optional<Clock::time_point> at;
  {
    std::lock_guard lock(h->mu);
    at = h->state.resolved_at;
  }
  switch (freshness(at, now())) {
    case Freshness::Fresh:
      co_return h;
    case Freshness::Refresh:
      // Only the caller that flips the flag starts a refresh; the others go on with the present
      // addresses, as this one does.
      if (!h->refreshing.exchange(true)) {
        // Shared because std::function copies its callable: a guard held by value would clear the
        // flag as each copy died. If there is no context to run the task, leaving this block
        // clears it.
        auto guard = std::make_shared<Refreshing>();  // released with the task, or here
        guard->host = h;
        if (auto net = cfg_.base->context()) {
          net->spawn([self = shared_from_this(), guard]() -> asio::awaitable<void> {
            (void)co_await self->resolve(guard->host);
          });
        }
      }
      co_return h;
    case Freshness::Resolve:
      break;
  }
  // Here the caller has to wait for the lookup, and gets nullopt if it leaves no usable address.
  if (co_await resolve(h)) co_return h;
  co_return std::nullopt;
}

asio::awaitable<bool> Core::resolve(HostPtr h) {
  auto answer = co_await cfg_.resolver(std::string(h->name), h->port);
  // Locked only after the await: a std::mutex must be released by the thread that took it, and a
  // coroutine may resume on another.
  std::lock_guard lock(h->mu);
  auto t = now();
  if (!answer) {
    QM_DEBUG(cfg_.flavor.target, "{}resolving {}: {}", cfg_.flavor.prefix, h->name, answer.error().full());
    co_return usable_after_failure_locked(h->state, t);
  }
  // An empty answer is handled like a failed lookup, so addresses from an earlier one may still
  // serve.
  if (answer->empty()) co_return usable_after_failure_locked(h->state, t);
  auto net = cfg_.base->context();
  auto build = [&](const net::SocketAddr& sock, std::chrono::milliseconds limit) -> net::HttpResult<net::ClientPtr> {
    net::ClientOptions o = cfg_.factory(limit);
    // Ties each client to one address under the host's name, so choosing an address comes down to
    // choosing its client.
    o.pin = net::Pin{h->name, sock};
    return net::Client::build(net, std::move(o));
  };
  co_return apply_resolution_locked(h->state, cfg_.flavor, h->name, std::move(answer).value(), t, build);
}

std::optional<Lease> Core::pick(const HostPtr& h, std::span<const net::SocketAddr> exclude) {
  auto t = now();
  std::optional<Lease> lease;
  std::vector<net::SocketAddr> to_probe;
  {
    std::lock_guard lock(h->mu);
    auto out = pick_locked(h->state, t, exclude, cfg_.rng);
    to_probe = std::move(out.to_probe);
    if (out.choice) {
      // The index and this reference hold only under the lock, as a new resolution may change the
      // list; the lease therefore takes copies.
      const Addr& a = h->state.addrs[out.choice->index];
      Lease l;
      l.core_ = shared_from_this();
      l.socket = a.socket;
      l.host = h;
      l.client = a.client;
      l.in_flight = a.in_flight;
      l.trial = out.choice->trial;
      l.connect_limit = a.connect_limit;
      l.single = h->state.addrs.size() == 1;
      // The move empties l's in_flight, so l's destructor does not give back the count that the
      // lease now holds.
      lease.emplace(std::move(l));
    }
  }
  // Probes start once the lock is released: one that completes without
  // suspending applies its outcome under the same lock.
  for (const auto& sock : to_probe) start_probe(h, sock);
  return lease;
}

std::size_t Core::address_count(const HostPtr& h) const {
  std::lock_guard lock(h->mu);
  return h->state.addrs.size();
}

void Core::start_probe(const HostPtr& h, net::SocketAddr socket) {
  auto probe = std::make_shared<Probe>();  // built in place: a moved-from guard must not fire
  probe->core = shared_from_this();
  probe->host = h;
  probe->socket = socket;
  // Without a context the guard's drop ends the probe at once.
  if (auto net = cfg_.base->context()) {
    net->spawn([probe]() -> asio::awaitable<void> {
      bool ok = co_await probe->core->config().prober(probe->socket);
      probe->finish(ok);
    });
  }
}

// Moving in_flight leaves the source null, which is how the destructor knows that it has nothing
// to release.
Lease::Lease(Lease&& o) noexcept
    : socket(o.socket),
      host(std::move(o.host)),
      client(std::move(o.client)),
      in_flight(std::move(o.in_flight)),
      trial(o.trial),
      reported(o.reported),
      connect_limit(o.connect_limit),
      single(o.single),
      core_(std::move(o.core_)) {}

Lease::~Lease() {
  if (!in_flight) return;  // moved from
  in_flight->fetch_sub(1);
  // A trial that ends without a verdict, say in a cancelled request, is handed back so that the
  // address isn't left waiting for its result.
  if (trial && !reported && host) {
    std::lock_guard lock(host->mu);
    release_trial_locked(host->state, socket);
  }
}

void Lease::report(Verdict v) && {
  // Set before the move below, which carries it into done; otherwise done's destructor would also
  // release the trial.
  reported = true;
  const Flavor& f = core_->config().flavor;
  if (!(f.single_records_nothing && single)) {
    std::lock_guard lock(host->mu);
    report_locked(host->state, f, host->name, socket, trial, v, core_->now());
  }
  Lease done(std::move(*this));  // released here
}

Resolver default_resolver() {
  return [](std::string name, std::uint16_t port) -> asio::awaitable<Result<std::vector<net::SocketAddr>>> {
    // A literal address needs no lookup and comes back as the only entry.
    if (auto lit = net::SocketAddr::from_ip(name, port)) co_return std::vector<net::SocketAddr>{*lit};
    auto ex = co_await asio::this_coro::executor;
    asio::ip::tcp::resolver r(ex);
    boost::system::error_code ec;
    auto results = co_await r.async_resolve(name, std::to_string(port), asio::redirect_error(use_awaitable, ec));
    if (ec) co_return Err(Error(ec.message()));
    std::vector<net::SocketAddr> out;
    for (const auto& e : results) {
      auto ep = e.endpoint();
      auto s = net::SocketAddr::from_ip(ep.address().to_string(), ep.port());
      if (!s) continue;
      if (ep.address().is_v6()) s->scope_id = static_cast<std::uint32_t>(ep.address().to_v6().scope_id());
      out.push_back(*s);
    }
    co_return out;
  };
}

asio::awaitable<bool> tcp_connects_within(net::SocketAddr addr, std::chrono::milliseconds limit) {
  using namespace asio::experimental::awaitable_operators;
  auto ex = co_await asio::this_coro::executor;
  asio::ip::tcp::socket sock(ex);
  asio::steady_timer timer(ex, limit);
  boost::system::error_code ec;
  asio::ip::tcp::endpoint ep(asio::ip::make_address(addr.ip_text()), addr.port);
  // The first to finish cancels the other. Errors arrive as values instead of exceptions, so a
  // refused connect ends the wait at once rather than letting the timer run out.
  auto r = co_await (sock.async_connect(ep, asio::redirect_error(use_awaitable, ec)) ||
                     timer.async_wait(asio::as_tuple(use_awaitable)));
  // Index 0 means that the connect finished first, but perhaps with an error, so ec counts too.
  co_return r.index() == 0 && !ec;
}

Prober default_prober() {
  return [](net::SocketAddr addr) -> asio::awaitable<bool> {
    co_return co_await tcp_connects_within(addr, std::chrono::seconds(3));
  };
}

}  // namespace player::net_balance

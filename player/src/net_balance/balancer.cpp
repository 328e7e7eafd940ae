#include "net_balance/balancer.h"

#include <cstdlib>
#include <mutex>

#include "net_balance/host_key.h"
#include "utils/log.h"

namespace player::net_balance {

namespace asio = boost::asio;

asio::awaitable<net::HttpResult<Full>> full(net::Response response) {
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

asio::awaitable<net::HttpResult<Full>> Balancer::direct(net::Request request) const {
  auto sent = co_await core_->config().base->send(std::move(request));
  if (!sent) co_return Err(std::move(sent).error());
  co_return co_await full(std::move(sent).value());
}

asio::awaitable<net::HttpResult<Full>> Balancer::send_full(net::Request request) const {
  auto key = host_key(request.url);
  if (!key || is_direct_host(key->name)) co_return co_await direct(std::move(request));
  auto host = co_await core_->host(key->name, key->port);
  if (!host || core_->address_count(*host) < 2) co_return co_await direct(std::move(request));
  const auto& f = core_->config().flavor;
  const bool idempotent = request.method == "GET" || request.method == "HEAD";
  std::optional<net::Request> next(std::move(request));
  std::vector<net::SocketAddr> tried;
  std::optional<net::HttpResult<Full>> last;
  while (true) {
    if (!next) {
      if (last) co_return std::move(*last);
      co_return Err(net::HttpError{net::HttpErrorKind::Request, false, "a call left before the request was used up"});
    }
    net::Request current = std::move(*next);
    next.reset();
    auto lease = core_->pick(*host, tried);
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
        QM_DEBUG(f.target, "{}{}: {} failed ({}), moving on", f.prefix, (*host)->name, socket.to_string(), verdict_name(v));
        next = std::move(copy);
        last = Err(std::move(sent).error());
        continue;
      }
      co_return Err(std::move(sent).error());
    }
    net::Response resp = std::move(sent).value();
    Verdict v = verdict_for_status(resp.status(), resp.headers());
    auto got = co_await full(std::move(resp));
    if (!got) {
      std::move(*lease).report(Verdict::Fail);
      if (idempotent && copy) {
        next = std::move(copy);
        last = std::move(got);
        continue;
      }
      co_return got;
    }
    auto socket = lease->socket;
    std::move(*lease).report(v);
    if (v == Verdict::Fail && idempotent && copy) {
      QM_DEBUG(f.target, "{}{}: {} answered {}, moving on", f.prefix, (*host)->name, socket.to_string(),
               status_text(got->status));
      next = std::move(copy);
      last = std::move(got);
      continue;
    }
    co_return got;
  }
}

namespace {
std::mutex g_mu;
std::string g_ca_file;
bool g_created = false;
}  // namespace

void configure_global(std::string ca_file) {
  std::lock_guard lock(g_mu);
  if (!g_created) g_ca_file = std::move(ca_file);
}

Balancer global() {
  static Balancer instance = [] {
    std::string ca;
    {
      std::lock_guard lock(g_mu);
      g_created = true;
      ca = g_ca_file;
    }
    auto base = net::Client::build(net::client_builder(std::chrono::seconds(10), ca));
    if (!base) {
      QM_ERROR("player::net_balance", "[net] balancer base client: {}", base.error().text());
      std::abort();
    }
    return Balancer::create(std::move(base).value(),
                            [ca](std::chrono::milliseconds limit) { return net::client_builder(limit, ca); });
  }();
  return instance;
}

}  // namespace player::net_balance

#include "net/balancer.h"

#include "net_balance/host_key.h"
#include "utils/log.h"

namespace balancer {

namespace asio = boost::asio;
namespace nb = player::net_balance;
using player::Err;

namespace {

// Decodes one UTF-8 sequence at s[i]; returns its length, or 0 with `bad`
// set to the length of the maximal ill-formed subsequence.
std::size_t utf8_seq(const std::vector<std::uint8_t>& s, std::size_t i, std::size_t& bad) {
  std::uint8_t c = s[i];
  bad = 1;
  if (c < 0x80) return 1;
  std::size_t need;
  std::uint8_t lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) need = 1;
  else if (c == 0xE0) { need = 2; lo = 0xA0; }
  else if (c >= 0xE1 && c <= 0xEC) need = 2;
  else if (c == 0xED) { need = 2; hi = 0x9F; }
  else if (c >= 0xEE && c <= 0xEF) need = 2;
  else if (c == 0xF0) { need = 3; lo = 0x90; }
  else if (c >= 0xF1 && c <= 0xF3) need = 3;
  else if (c == 0xF4) { need = 3; hi = 0x8F; }
  else return 0;
  for (std::size_t k = 1; k <= need; ++k) {
    if (i + k >= s.size()) return 0;
    std::uint8_t b = s[i + k];
    if (b < lo || b > hi) return 0;
    lo = 0x80;
    hi = 0xBF;
    bad = k + 1;
  }
  return need + 1;
}

}  // namespace

std::string Full::text() const {
  std::string out;
  out.reserve(body.size());
  for (std::size_t i = 0; i < body.size();) {
    std::size_t bad = 1;
    std::size_t n = utf8_seq(body, i, bad);
    if (n) {
      out.append(reinterpret_cast<const char*>(body.data() + i), n);
      i += n;
    } else {
      out += "\xEF\xBF\xBD";
      i += bad;
    }
  }
  return out;
}

net::HttpResult<net::Request> RequestBuilder::build() && {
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
  config.flavor = kAppFlavor;
  return Balancer(nb::Core::create(std::move(config)));
}

asio::awaitable<net::HttpResult<Done>> finish(net::Response response, bool read_body) {
  if (!read_body) co_return Done(std::move(response));
  Full f{response.status(), response.headers(), {}};
  auto body = co_await response.read_all();
  if (!body) co_return Err(std::move(body).error());
  f.body.assign((*body)->begin(), (*body)->end());
  co_return Done(std::move(f));
}

asio::awaitable<net::HttpResult<Done>> Balancer::run(net::Request request, bool read_body) const {
  const auto& base = core_->config().base;
  auto direct = [&](net::Request r) -> asio::awaitable<net::HttpResult<Done>> {
    auto sent = co_await base->send(std::move(r));
    if (!sent) co_return Err(std::move(sent).error());
    co_return co_await finish(std::move(sent).value(), read_body);
  };
  auto key = nb::host_key(request.url);
  if (!key || nb::is_direct_host(key->name)) co_return co_await direct(std::move(request));
  auto host = co_await core_->host(key->name, key->port);
  if (!host) co_return co_await direct(std::move(request));
  const auto target = kAppFlavor.target;
  const bool idempotent = request.method == "GET" || request.method == "HEAD";
  std::optional<net::Request> next(std::move(request));
  std::vector<net::SocketAddr> tried;
  std::optional<net::HttpResult<Done>> last;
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
      Verdict v = nb::verdict_for_error(sent.error());
      auto socket = lease->socket;
      std::move(*lease).report(v);
      if (copy && (v == Verdict::ConnectFail || (v == Verdict::Fail && idempotent))) {
        QM_DEBUG(target, "{}: {} failed ({}), moving on", (*host)->name, socket.to_string(), nb::verdict_name(v));
        next = std::move(copy);
        last = Err(std::move(sent).error());
        continue;
      }
      co_return Err(std::move(sent).error());
    }
    net::Response resp = std::move(sent).value();
    Verdict v = verdict_for_status(resp.status(), resp.headers());
    if (v == Verdict::Fail) {
      std::move(*lease).report(Verdict::Fail);
      if (idempotent && copy) {
        QM_DEBUG(target, "{}: moving on after HTTP {}", (*host)->name, nb::status_text(resp.status()));
        next = std::move(copy);
        last = co_await finish(std::move(resp), read_body);
        continue;
      }
      co_return co_await finish(std::move(resp), read_body);
    }
    if (!read_body) {
      std::move(*lease).report(v);
      co_return Done(std::move(resp));
    }
    auto done = co_await finish(std::move(resp), true);
    if (!done) {
      std::move(*lease).report(Verdict::Fail);
      if (idempotent && copy) {
        next = std::move(copy);
        last = std::move(done);
        continue;
      }
      co_return done;
    }
    std::move(*lease).report(v);
    co_return done;
  }
}

asio::awaitable<net::HttpResult<net::Response>> Balancer::send(RequestBuilder builder) const {
  auto req = std::move(builder).build();
  if (!req) co_return Err(std::move(req).error());
  auto done = co_await run(std::move(req).value(), false);
  if (!done) co_return Err(std::move(done).error());
  co_return std::get<net::Response>(std::move(done).value());
}

asio::awaitable<net::HttpResult<Full>> Balancer::send_full(RequestBuilder builder) const {
  auto req = std::move(builder).build();
  if (!req) co_return Err(std::move(req).error());
  auto done = co_await run(std::move(req).value(), true);
  if (!done) co_return Err(std::move(done).error());
  co_return std::get<Full>(std::move(done).value());
}

asio::awaitable<player::Result<nb::Dialed>> Balancer::dial(const HostPtr& host, std::vector<net::SocketAddr>& tried) const {
  co_return co_await nb::dial(*core_, host, tried);
}

asio::awaitable<net::HttpResult<net::Response>> send_via(RequestBuilder builder, Balancer balancer) {
  co_return co_await balancer.send(std::move(builder));
}

}  // namespace balancer

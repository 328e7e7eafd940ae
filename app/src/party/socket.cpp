#include "party/socket.h"

#include <algorithm>
#include <filesystem>
#include <map>
#include <mutex>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/compose.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "api/api_client.h"
#include "api/models/api_models_fields.h"
#include "net/balancer.h"
#include "party/rest_answers.h"
#include "party/watch_party.h"
#include "utils/log.h"

namespace party {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace ssl = asio::ssl;
namespace websocket = beast::websocket;
using asio::ip::tcp;
using player::Err;
using player::Error;
using player::Result;
using player::Status;
using player::rt::Task;
constexpr std::size_t kMaxMessage = 65536;
constexpr auto kWriteLimit = std::chrono::seconds(10);
constexpr auto kCloseLimit = std::chrono::seconds(2);

namespace {

// The TLS layer under the websocket, with a teardown of its own: when the
// websocket fails a connection (a message too big, invalid UTF-8, a bad
// close code) it sends its close and tears TLS down, and a peer that writes
// on after its close notify fails that teardown. The websocket would then
// report the teardown's error in place of its own reason; keeping the
// teardown's error here lets the read report both.
class Tls : public beast::ssl_stream<beast::tcp_stream> {
 public:
  using beast::ssl_stream<beast::tcp_stream>::ssl_stream;
  beast::error_code teardown_error;
};

struct KeepTeardownCause {
  Tls& tls;
  beast::role_type role;
  bool started = false;
  template <class Self>
  void operator()(Self& self, beast::error_code ec = {}) {
    if (!started) {
      started = true;
      boost::beast::async_teardown(role, static_cast<beast::ssl_stream<beast::tcp_stream>&>(tls), std::move(self));
      return;
    }
    if (ec && ec != asio::error::eof) tls.teardown_error = ec;
    self.complete(beast::error_code{});
  }
};

// Found by the websocket through argument-dependent lookup; preferred to
// the ssl_stream one as the exact match.
template <class Handler>
void async_teardown(beast::role_type role, Tls& tls, Handler&& handler) {
  asio::async_compose<Handler, void(beast::error_code)>(KeepTeardownCause{tls, role}, handler, tls);
}

// Why the websocket failed the connection, and the close code it sent.
std::string failure_text(const beast::error_code& ec) {
  if (ec == websocket::error::message_too_big) return "message too big (close 1009 sent)";
  if (ec == websocket::error::bad_frame_payload) return "invalid UTF-8 (close 1007 sent)";
  if (ec == websocket::error::bad_close_code) return "bad close code (close 1002 sent)";
  return fmt::format("{} (close 1002 sent)", ec.message());
}

}  // namespace

using Ws = websocket::stream<Tls>;

namespace {

// The bound on a write, kept lazily: one timer armed at the first write and
// re-armed only when it fires during a write, so a stream of small writes
// does not arm and cancel a timer (two more wake-ups) per frame. A write
// still running kWriteLimit after it began closes the socket.
struct WriteGuard {
  explicit WriteGuard(const asio::any_io_executor& ex) : timer(ex) {}
  asio::steady_timer timer;
  tcp::socket* socket = nullptr;
  std::chrono::steady_clock::time_point since{};
  bool writing = false;
  bool armed = false;
  bool timed_out = false;
};

void arm(const std::shared_ptr<WriteGuard>& g) {
  g->armed = true;
  g->timer.expires_at(g->since + kWriteLimit);
  g->timer.async_wait([weak = std::weak_ptr<WriteGuard>(g)](const beast::error_code& ec) {
    if (ec) return;  // the socket went first
    const std::shared_ptr<WriteGuard> g = weak.lock();
    if (!g) return;
    g->armed = false;
    if (!g->writing) return;
    if (std::chrono::steady_clock::now() < g->since + kWriteLimit) {
      arm(g);
      return;
    }
    g->timed_out = true;
    beast::error_code ignored;
    g->socket->close(ignored);
  });
}

}  // namespace

struct Socket::Impl {
  std::unique_ptr<ssl::context> ctx;  // outlives the stream built on it
  Ws ws;
  beast::flat_buffer buffer;
  std::shared_ptr<WriteGuard> guard;  // made by the first write, on its strand
  Impl(std::unique_ptr<ssl::context> c, tcp::socket s) : ctx(std::move(c)), ws(beast::tcp_stream(std::move(s)), *ctx) {}
};

Socket::Socket(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Socket::~Socket() = default;

Task<Socket::Frame> Socket::read() {
  for (;;) {
    impl_->buffer.clear();
    auto [ec, n] = co_await impl_->ws.async_read(impl_->buffer, asio::as_tuple(asio::use_awaitable));
    if (ec == websocket::error::closed) {
      const auto code = static_cast<std::uint16_t>(impl_->ws.reason().code);
      co_return Frame{Frame::Kind::Close, {}, code == 0 ? std::nullopt : std::optional<std::uint16_t>(code)};
    }
    if (ec == asio::error::eof || ec == asio::ssl::error::stream_truncated)
      co_return Frame{Frame::Kind::End, {}, std::nullopt};
    if (ec) {
      // The websocket's own reason first; how TLS ended after it, as its cause.
      const bool failed_by_websocket = ec.category() == websocket::make_error_code(websocket::error::closed).category();
      std::string text = fmt::format("websocket: {}", failed_by_websocket ? failure_text(ec) : ec.message());
      const beast::error_code cause = std::exchange(impl_->ws.next_layer().teardown_error, {});
      if (cause) text += fmt::format("; cause: {}", cause.message());
      co_return Frame{Frame::Kind::Error, std::move(text), std::nullopt};
    }
    if (!impl_->ws.got_text()) continue;  // binary frames mean nothing here
    co_return Frame{Frame::Kind::Text, beast::buffers_to_string(impl_->buffer.data()), std::nullopt};
  }
}

Task<Status> Socket::write(std::string text) {
  // A stalled write closes the stream: the loop must not freeze behind it.
  if (!impl_->guard) {
    const asio::any_io_executor ex = co_await asio::this_coro::executor;
    impl_->guard = std::make_shared<WriteGuard>(ex);
    impl_->guard->socket = &beast::get_lowest_layer(impl_->ws).socket();
  }
  const std::shared_ptr<WriteGuard> guard = impl_->guard;
  guard->writing = true;
  guard->since = std::chrono::steady_clock::now();
  if (!guard->armed) arm(guard);
  impl_->ws.text(true);
  auto [ec, n] = co_await impl_->ws.async_write(asio::buffer(text), asio::as_tuple(asio::use_awaitable));
  guard->writing = false;
  if (ec && guard->timed_out) ec = beast::error::timeout;
  if (ec) co_return Err(Error(fmt::format("websocket send: {}", ec.message())));
  co_return player::Unit{};
}

Task<void> Socket::close(std::uint16_t code, std::string reason) {
  beast::get_lowest_layer(impl_->ws).expires_after(kCloseLimit);
  websocket::close_reason why(static_cast<websocket::close_code>(code), reason);
  auto [ec] = co_await impl_->ws.async_close(why, asio::as_tuple(asio::use_awaitable));
  (void)ec;
}

void Socket::abort() {
  beast::error_code ec;
  beast::get_lowest_layer(impl_->ws).socket().close(ec);
}

// ---- pure parts ----

std::optional<ApiHost> api_host(std::string_view url) {
  const std::size_t scheme = url.find("://");
  if (scheme == std::string_view::npos) return std::nullopt;
  std::string_view rest = url.substr(scheme + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (const std::size_t at = rest.rfind('@'); at != std::string_view::npos) rest.remove_prefix(at + 1);
  ApiHost h;
  std::string_view port;
  if (rest.starts_with('[')) {
    const std::size_t close = rest.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    h.host = std::string(rest.substr(1, close - 1));
    rest.remove_prefix(close + 1);
    if (rest.starts_with(':')) port = rest.substr(1);
    else if (!rest.empty()) return std::nullopt;
  } else {
    const std::size_t colon = rest.rfind(':');
    h.host = std::string(rest.substr(0, colon));
    if (colon != std::string_view::npos) port = rest.substr(colon + 1);
  }
  if (h.host.empty()) return std::nullopt;
  if (!port.empty()) {
    unsigned v = 0;
    for (char c : port) {
      if (c < '0' || c > '9') return std::nullopt;
      v = v * 10 + static_cast<unsigned>(c - '0');
      if (v > 65535) return std::nullopt;
    }
    if (v == 0) return std::nullopt;
    h.port = static_cast<std::uint16_t>(v);
  }
  return h;
}

bool usable_ws_path(std::string_view path) {
  if (!path.starts_with('/')) return false;
  return std::none_of(path.begin(), path.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return c == '?' || c == '#' || c == ' ' || u < 0x20 || u == 0x7f;
  });
}

std::string ws_target(const std::optional<std::string>& ws_path, std::string_view ticket) {
  const std::string_view path = ws_path && usable_ws_path(*ws_path) ? std::string_view(*ws_path) : kDefaultWsPath;
  return fmt::format("{}?ticket={}", path, api::url_encode(ticket));
}

std::string redact(std::string text, std::string_view ticket) {
  if (ticket.empty()) return text;
  for (const std::string& form : {std::string(ticket), api::url_encode(ticket)}) {
    for (std::size_t at = text.find(form); at != std::string::npos; at = text.find(form, at + 10))
      text.replace(at, form.size(), "<redacted>");
  }
  return text;
}

std::string refused_text(bool cs) {
  return cs ? "Služba odmítla vaše přihlášení do místnosti" : "The service refused your sign-in for the room";
}

std::chrono::seconds rate_limit_wait(std::optional<std::uint64_t> retry_after) {
  const std::uint64_t s = retry_after.value_or(10);
  return std::chrono::seconds(std::clamp<std::uint64_t>(s, 1, 120));
}

// ---- the opening ----

namespace {

bool is_ip_literal(const std::string& host) {
  beast::error_code ec;
  asio::ip::make_address(host, ec);
  return !ec;
}

std::string tls_error(const char* what) {
  char text[256] = {};
  ERR_error_string_n(ERR_get_error(), text, sizeof text);
  return fmt::format("tls: {}: {}", what, text);
}

// The trust store: the system store plus the build's extra CA, loaded once
// per extra CA file and shared by reference count. Loading the system
// bundle parses every certificate in it (about 0.8 MiB of heap and a few
// milliseconds), which each connection's configuration would repeat.
Result<X509_STORE*> shared_trust_store(const std::string& extra_ca) {
  static std::mutex mu;
  // Never freed: contexts still alive at exit hold the stores.
  static auto* stores = new std::map<std::string, X509_STORE*>();
  std::lock_guard lock(mu);
  if (auto it = stores->find(extra_ca); it != stores->end()) return it->second;
  X509_STORE* store = X509_STORE_new();
  if (!store) return Err(Error(tls_error("trust store")));
  if (X509_STORE_set_default_paths(store) != 1) {
    X509_STORE_free(store);
    return Err(Error(tls_error("system trust store")));
  }
  std::error_code fs;
  if (!extra_ca.empty() && std::filesystem::exists(extra_ca, fs) && X509_STORE_load_file(store, extra_ca.c_str()) != 1) {
    X509_STORE_free(store);
    return Err(Error(tls_error(extra_ca.c_str())));
  }
  stores->emplace(extra_ca, store);
  return store;
}

// A configuration of its own per connection over the shared trust store;
// TLS 1.2 and 1.3; peers checked.
Result<std::unique_ptr<ssl::context>> tls_config(const std::string& extra_ca) {
  auto ctx = std::make_unique<ssl::context>(ssl::context::tls_client);
  SSL_CTX_set_min_proto_version(ctx->native_handle(), TLS1_2_VERSION);
  SSL_CTX_set_max_proto_version(ctx->native_handle(), TLS1_3_VERSION);
  Result<X509_STORE*> store = shared_trust_store(extra_ca);
  if (!store.ok()) return Err(std::move(store).error());
  SSL_CTX_set1_cert_store(ctx->native_handle(), *store);
  ctx->set_verify_mode(ssl::verify_peer);
  return ctx;
}

struct Dial {
  tcp::socket socket;
  std::optional<balancer::Lease> lease;
};

// Plain lookup, the addresses in turn, the whole within `limit`.
Task<Result<tcp::socket>> plain_connect(const std::string& host, std::uint16_t port, std::chrono::milliseconds limit) {
  auto ex = co_await asio::this_coro::executor;
  tcp::resolver resolver(ex);
  auto [rec, found] = co_await resolver.async_resolve(host, std::to_string(port), asio::as_tuple(asio::use_awaitable));
  if (rec) co_return Err(Error(rec.message()));
  if (found.empty()) co_return Err(Error("could not resolve to any address"));
  beast::tcp_stream stream(ex);
  stream.expires_after(limit);
  auto [cec, ep] = co_await stream.async_connect(found, asio::as_tuple(asio::use_awaitable));
  if (cec == beast::error::timeout) co_return Err(Error("connect timed out"));
  if (cec) co_return Err(Error(cec.message()));
  stream.expires_never();
  co_return stream.release_socket();
}

Task<Result<Dial>> connect_tcp(balancer::Balancer* b, const std::string& host, std::uint16_t port,
                               std::chrono::milliseconds limit) {
  std::optional<balancer::HostPtr> entry;
  if (b) {
    auto looking = b->host(host, port);
    entry = co_await std::move(looking);
  }
  std::vector<player::net::SocketAddr> tried;
  if (entry) {
    auto dialing = b->dial(*entry, tried);
    Result<player::net_balance::Dialed> d = co_await std::move(dialing);
    if (d.ok()) co_return Dial{std::move(d->socket), std::move(d->lease)};
    if (!tried.empty()) co_return Err(std::move(d).error());
  }
  auto connecting = plain_connect(host, port, limit);
  Result<tcp::socket> s = co_await std::move(connecting);
  if (!s.ok()) co_return Err(std::move(s).error());
  co_return Dial{std::move(s).value(), std::nullopt};
}

player::net::Headers headers_of(const websocket::response_type& res) {
  player::net::Headers h;
  for (const auto& f : res) h.emplace_back(std::string(f.name_string()), std::string(f.value()));
  return h;
}

}  // namespace

Task<Result<Opening>> open_socket(std::string room_id, bool& room_gone, OpenParts parts) {
  // 0. No session, no membership: asking on would only spin.
  {
    auto checking = parts.api->has_session();
    const bool alive = co_await std::move(checking);
    if (!alive) {
      QM_WARN(kLogTarget, "watch party: no session to connect with");
      co_return Opening{ConnectOutcome{ConnectOutcome::End{refused_text(parts.cs)}}};
    }
  }
  // 1. The token must outlive the opening; a failed refresh only loses renewal.
  std::optional<std::int64_t> expiry;
  {
    auto refreshing = parts.api->fresh_token_expiry(150);
    Result<std::int64_t> e = co_await std::move(refreshing);
    if (e.ok()) expiry = *e;
  }
  // 2. The ticket. A token the service refuses is renewed once (the
  // identity server may have been restarted); refused again, the member is
  // not let in on this account and asking on would only spin.
  const std::string ticket_path = fmt::format("WatchParty/rooms/{}/ticket", segment(room_id));
  auto asking = parts.api->call("POST", ticket_path, std::nullopt);
  Result<CallAnswer> a = co_await std::move(asking);
  if (a.ok() && a->status == 401) {
    QM_WARN(kLogTarget, "watch party: ticket refused (HTTP 401), renewing the session");
    auto renewing = parts.api->renew_session();
    const Status renewed = co_await std::move(renewing);
    // A refusal of the renewal has ended the session: the application's
    // session-lost path leaves the room with its last token meanwhile.
    if (!renewed.ok())
      co_return Err(Error(fmt::format("ticket: HTTP 401; renewing the session: {}", renewed.error().what())));
    auto again = parts.api->call("POST", ticket_path, std::nullopt);
    a = co_await std::move(again);
    if (a.ok() && a->status == 401) {
      QM_WARN(kLogTarget, "watch party: ticket refused (HTTP 401) after renewing the session");
      co_return Opening{ConnectOutcome{ConnectOutcome::End{refused_text(parts.cs), true}}};
    }
  }
  if (!a.ok()) co_return Err(std::move(a).error());
  if (a->status == 404) {
    room_gone = true;
    co_return Opening{ConnectOutcome{ConnectOutcome::End{
        std::string(parts.cs ? "Místnost už neexistuje" : "The room no longer exists")}}};
  }
  if (a->status == 429) {
    const std::chrono::seconds wait = rate_limit_wait(a->retry_after);
    QM_WARN(kLogTarget, "watch party: ticket rate-limited, retrying in {} s", wait.count());
    co_return Opening{ConnectOutcome{ConnectOutcome::RetryAfter{wait}}};
  }
  if (a->status < 200 || a->status > 299) co_return Err(Error(fmt::format("ticket: HTTP {}", a->status)));
  Result<Ticket> t = read_ticket(a->body);
  if (!t.ok()) co_return Err(std::move(t).error());
  const std::string ticket = std::move(t->ticket);

  // 3. The URL.
  if (t->ws_path && !usable_ws_path(*t->ws_path)) QM_WARN(kLogTarget, "watch party: unusable ws_path");
  const std::string target = ws_target(t->ws_path, ticket);
  const std::optional<ApiHost> where = api_host(parts.api->base_url());
  if (!where) co_return Err(Error("websocket connect: no API host"));
  const auto fail = [&ticket](std::string what) {
    return Err(Error(fmt::format("websocket connect: {}", redact(std::move(what), ticket))));
  };

  // 4. The dial.
  auto dialing = connect_tcp(parts.balancer, where->host, where->port, parts.step_limit);
  Result<Dial> d = co_await std::move(dialing);
  if (!d.ok()) co_return fail(d.error().what());
  std::optional<balancer::Lease> lease = std::move(d->lease);
  const auto report = [&lease](balancer::Verdict v) {
    if (lease) std::move(*lease).report(v);
    lease.reset();
  };

  // 5. TLS configuration, anew for every connection.
  Result<std::unique_ptr<ssl::context>> ctx = tls_config(parts.extra_ca_file);
  if (!ctx.ok()) {
    report(balancer::Verdict::Fail);
    co_return Err(std::move(ctx).error());
  }

  // 6. TLS and the websocket handshake.
  auto impl = std::make_unique<Socket::Impl>(std::move(ctx).value(), std::move(d->socket));
  auto& tls = impl->ws.next_layer();
  if (!is_ip_literal(where->host) && !SSL_set_tlsext_host_name(tls.native_handle(), where->host.c_str())) {
    report(balancer::Verdict::ConnectFail);
    co_return fail("unusable server name");
  }
  tls.set_verify_callback(ssl::host_name_verification(where->host));
  beast::get_lowest_layer(impl->ws).expires_after(parts.step_limit);
  auto [tec] = co_await tls.async_handshake(ssl::stream_base::client, asio::as_tuple(asio::use_awaitable));
  if (tec) {
    report(balancer::Verdict::Fail);
    co_return fail(tec.message());
  }
  impl->ws.read_message_max(kMaxMessage);
  websocket::stream_base::timeout none{websocket::stream_base::none(), websocket::stream_base::none(), false};
  impl->ws.set_option(none);
  const std::string host_field =
      (where->host.find(':') != std::string::npos ? "[" + where->host + "]" : where->host) +
      (where->port == 443 ? "" : ":" + std::to_string(where->port));
  websocket::response_type res;
  beast::get_lowest_layer(impl->ws).expires_after(parts.step_limit);
  auto [hec] = co_await impl->ws.async_handshake(res, host_field, target, asio::as_tuple(asio::use_awaitable));
  beast::get_lowest_layer(impl->ws).expires_never();
  if (hec) {
    if (hec == websocket::error::upgrade_declined && res.result_int() != 0 && res.result_int() != 101)
      report(balancer::verdict_for_status(static_cast<std::uint16_t>(res.result_int()), headers_of(res)));
    else
      report(balancer::Verdict::Fail);
    std::string what = hec.message();
    if (res.result_int() != 0 && res.result_int() != 101) what = fmt::format("{} (HTTP {})", what, res.result_int());
    co_return fail(std::move(what));
  }
  report(balancer::Verdict::Success);
  co_return Opening{Opened{std::make_unique<Socket>(std::move(impl)), expiry}};
}

}  // namespace party

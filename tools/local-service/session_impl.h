// The connection loop shared by the TLS and plain listeners; included by
// session_tls.cpp and session_plain.cpp only, one Beast instantiation each.
#pragma once

#include "session.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <functional>
#include <tuple>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <fmt/format.h>

#include "faults.h"
#include "link_shape.h"
#include "request_log.h"
#include "router.h"
#include "upgrade.h"

namespace localsvc::server {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::use_awaitable;
using tcp = asio::ip::tcp;

// Internal linkage: each of the two including files keeps its own copy.
namespace {

constexpr size_t kChunk = 64 * 1024;
constexpr uint64_t kBodyLimit = 64ull * 1024 * 1024;
constexpr auto kHandshakeTimeout = std::chrono::seconds(10);

using BeastRequest = http::request<http::string_body>;

int64_t unix_ms() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

std::string http_date() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return buf;
}

struct Endpoints {
  std::string local_address;
  uint16_t local_port = 0;
  std::string peer_address;
  uint16_t peer_port = 0;
};

Endpoints endpoints_of(const tcp::socket& s) {
  Endpoints e;
  boost::system::error_code ec;
  auto l = s.local_endpoint(ec);
  if (!ec) {
    e.local_address = l.address().to_string();
    e.local_port = l.port();
  }
  auto p = s.remote_endpoint(ec);
  if (!ec) {
    e.peer_address = p.address().to_string();
    e.peer_port = p.port();
  }
  return e;
}

Request to_request(const BeastRequest& msg, const Endpoints& ep) {
  Request r;
  r.method = std::string(msg.method_string());
  r.target = std::string(msg.target());
  auto q = r.target.find('?');
  r.path = r.target.substr(0, q);
  if (q != std::string::npos) r.query = r.target.substr(q + 1);
  for (const auto& f : msg) r.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
  r.body = msg.body();
  r.version = msg.version();
  r.local_address = ep.local_address;
  r.local_port = ep.local_port;
  r.peer_address = ep.peer_address;
  r.peer_port = ep.peer_port;
  return r;
}

bool has_no_body(unsigned status) { return status < 200 || status == 204 || status == 304; }

// The body's bytes [offset, offset + n) into out; files are read as written.
bool read_body(const Response& r, uint64_t offset, size_t n, std::string& out) {
  if (!r.file) {
    out.assign(r.body, offset, n);
    return true;
  }
  out.resize(n);
  int fd = ::open(r.file->path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  size_t got = 0;
  while (got < n) {
    ssize_t k = ::pread(fd, out.data() + got, n - got, static_cast<off_t>(r.file->offset + offset + got));
    if (k <= 0) break;
    got += static_cast<size_t>(k);
  }
  ::close(fd);
  out.resize(got);
  return got == n;
}

template <class Stream>
void close_now(Stream& stream) {
  boost::system::error_code ec;
  beast::get_lowest_layer(stream).socket().shutdown(tcp::socket::shutdown_both, ec);
  beast::get_lowest_layer(stream).socket().close(ec);
}

// Waits until the peer closes (or anything fails), reading and discarding.
template <class Stream>
asio::awaitable<void> wait_for_peer_close(Stream& stream) {
  char sink[4096];
  for (;;) {
    auto [ec, n] = co_await stream.async_read_some(asio::buffer(sink), asio::as_tuple(use_awaitable));
    if (ec) co_return;
  }
}

enum class After { KeepAlive, Close, Abort };

// The client's side of the shaped link, when a shape applies.
struct LinkSide {
  LinkShapes* links = nullptr;
  std::string peer;
};

// Waits while the client's link is out in that direction, then books `n`
// bytes on it (no more than one piece) and waits until they have passed.
// Returns how many of the n bytes may go now.
asio::awaitable<size_t> pass_link(const LinkSide& link, Direction d, size_t n, asio::steady_timer& timer) {
  if (!link.links || n == 0) co_return n;
  for (;;) {
    auto piece = link.links->piece(link.peer, d);
    if (piece) {
      const size_t take = std::min(n, *piece);
      const auto until = link.links->book(link.peer, d, take, std::chrono::steady_clock::now());
      timer.expires_at(until);
      co_await timer.async_wait(use_awaitable);
      co_return take;
    }
    // An outage: look again shortly, the admin port may lift it.
    timer.expires_after(std::chrono::milliseconds(50));
    co_await timer.async_wait(use_awaitable);
  }
}

asio::awaitable<void> link_delay(const LinkSide& link, asio::steady_timer& timer) {
  if (!link.links) co_return;
  const LinkShape* shape = link.links->find(link.peer);
  if (!shape || shape->delay_ms == 0) co_return;
  timer.expires_after(std::chrono::milliseconds(shape->delay_ms));
  co_await timer.async_wait(use_awaitable);
}

// Told the body bytes of an answer as they are written.
using SentFn = std::function<void(uint64_t bytes)>;

// The client has closed its side (or the connection failed): bytes written
// now would be accepted by the kernel and never arrive.
template <class Stream>
bool peer_gone(Stream& stream) {
  pollfd p{beast::get_lowest_layer(stream).socket().native_handle(), POLLRDHUP, 0};
  return ::poll(&p, 1, 0) == 1 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

// Writes `data` through the client's link.
template <class Stream>
asio::awaitable<void> write_shaped(Stream& stream, std::string_view data, const LinkSide& link,
                                   asio::steady_timer& timer, const SentFn* sent = nullptr) {
  while (!data.empty()) {
    const size_t n = co_await pass_link(link, Direction::Down, data.size(), timer);
    // A shaped link may have held these bytes for long: the client may
    // have given up meanwhile.
    if (link.links && peer_gone(stream)) throw boost::system::system_error(asio::error::connection_reset);
    co_await asio::async_write(stream, asio::buffer(data.data(), n), use_awaitable);
    if (sent && *sent) (*sent)(n);
    data.remove_prefix(n);
  }
}

// Writes the head and the body with the fault's pacing and cut-off.
template <class Stream>
asio::awaitable<After> write_answer(Stream& stream, const Response& resp, bool head_only,
                                    bool keep_alive, const Fault* fault, LinkSide link, SentFn sent_fn = {}) {
  const uint64_t length = resp.body_length();
  Headers extra;
  if (!find_header(resp.headers, "Date")) extra.emplace_back("Date", http_date());
  if (!find_header(resp.headers, "Content-Length") && !has_no_body(resp.status))
    extra.emplace_back("Content-Length", std::to_string(length));
  if (!keep_alive) extra.emplace_back("Connection", "close");
  const std::string head = serialize_head(resp, extra);
  asio::steady_timer timer(co_await asio::this_coro::executor);
  co_await link_delay(link, timer);
  co_await write_shaped(stream, head, link, timer);
  if (head_only || has_no_body(resp.status)) co_return keep_alive ? After::KeepAlive : After::Close;

  uint64_t limit = length;
  if (fault && fault->close_after_bytes && *fault->close_after_bytes < limit) limit = *fault->close_after_bytes;
  const uint64_t bps = fault ? fault->trickle_bps : 0;
  // Trickled bodies go out in slices of about a tenth of a second.
  const size_t slice = bps ? static_cast<size_t>(std::max<uint64_t>(1, std::min<uint64_t>(kChunk, bps / 10)))
                           : kChunk;
  const auto start = std::chrono::steady_clock::now();
  std::string buf;
  uint64_t sent = 0;
  while (sent < limit) {
    size_t n = static_cast<size_t>(std::min<uint64_t>(slice, limit - sent));
    if (!read_body(resp, sent, n, buf)) {
      fmt::print(stderr, "local-service: reading {} failed; closing\n", resp.file->path);
      co_return After::Abort;
    }
    co_await write_shaped(stream, buf, link, timer, &sent_fn);
    sent += n;
    if (bps && sent < limit) {
      timer.expires_at(start + std::chrono::microseconds(sent * 1'000'000 / bps));
      co_await timer.async_wait(use_awaitable);
    }
  }
  if (limit < length) co_return After::Abort;
  co_return keep_alive ? After::KeepAlive : After::Close;
}

Response fault_answer(const Fault& f) {
  Response r;
  r.status = *f.status;
  r.body = f.body;
  if (r.body.size() < f.pad_bytes) r.body.resize(f.pad_bytes, ' ');
  if (!f.body.empty()) {
    bool json = f.body.front() == '{' || f.body.front() == '[';
    r.header("Content-Type", json ? "application/json" : "text/plain; charset=utf-8");
  }
  return r;
}

void apply_fault_to_answer(const Fault& f, Response& r) {
  for (const auto& h : f.headers) r.headers.push_back(h);
  if (f.retry_after) r.header("Retry-After", *f.retry_after);
  if (f.short_body_bytes && r.status == 206) {
    if (r.file) {
      r.file->length = std::min(r.file->length, *f.short_body_bytes);
    } else if (r.body.size() > *f.short_body_bytes) {
      r.body.resize(*f.short_body_bytes);
    }
  }
}

template <class Stream>
asio::awaitable<void> serve_requests(Stream& stream, const Endpoints& ep, ConnectionContext ctx,
                                     bool can_upgrade) {
  beast::flat_buffer buffer;
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    http::request_parser<http::string_body> parser;
    parser.body_limit(kBodyLimit);
    auto [ec, _] = co_await http::async_read_header(stream, buffer, parser, asio::as_tuple(use_awaitable));
    if (!ec && !parser.is_done()) {
      // Clients that wait for the go-ahead before a body would stall a second.
      if (iequals(parser.get()[http::field::expect], "100-continue")) {
        static constexpr std::string_view go = "HTTP/1.1 100 Continue\r\n\r\n";
        co_await asio::async_write(stream, asio::buffer(go), use_awaitable);
      }
      std::tie(ec, std::ignore) =
          co_await http::async_read(stream, buffer, parser, asio::as_tuple(use_awaitable));
    }
    if (ec == http::error::end_of_stream || ec == asio::error::eof || ec == asio::ssl::error::stream_truncated)
      co_return;
    if (ec) {
      if (!parser.got_some()) co_return;  // peer went away between requests
      auto bad = text_response(400, fmt::format("bad request: {}\n", ec.message()));
      // Named, not a temporary in the operand: g++ 12.
      auto answering = write_answer(stream, bad, false, false, nullptr, LinkSide{});
      co_await std::move(answering);
      co_return;
    }
    const BeastRequest& msg = parser.get();
    Request req = to_request(msg, ep);
    const LinkSide link{ctx.links, ep.peer_address};
    if (ctx.links && ctx.links->find(ep.peer_address)) {
      // The request crosses the link before it is seen: its delay, then
      // its bytes at the upward rate.
      co_await link_delay(link, timer);
      size_t left = req.target.size() + req.body.size() + 32;
      for (const auto& [k, v] : req.headers) left += k.size() + v.size() + 4;
      while (left > 0) left -= co_await pass_link(link, Direction::Up, left, timer);
    }
    std::optional<Fault> fault = ctx.faults ? ctx.faults->take(req) : std::nullopt;
    SentFn sent;
    if (ctx.log) {
      uint64_t seq = ctx.log->add(req, unix_ms());
      if (fault) ctx.log->mark_faulted(seq);
      sent = [log = ctx.log, seq](uint64_t n) { log->add_body_sent(seq, n); };
    }
    if (fault && fault->drop) {
      close_now(stream);  // no answer, no TLS close: the peer sees a reset or EOF
      co_return;
    }
    if (fault && fault->hang) {
      co_await wait_for_peer_close(stream);
      co_return;
    }
    if (fault && fault->delay_ms) {
      timer.expires_after(std::chrono::milliseconds(fault->delay_ms));
      co_await timer.async_wait(use_awaitable);
    }
    if (fault) req.ignore_range = fault->ignore_range;

    // No co_await inside ?: here: g++ 12 destroys the temporary twice.
    Response resp;
    if (fault && fault->status) {
      resp = fault_answer(*fault);
    } else {
      resp = co_await dispatch(*ctx.router, req);
    }
    if (resp.upgrade) {
      if (!can_upgrade) co_return;
      if constexpr (std::is_same_v<Stream, beast::ssl_stream<beast::tcp_stream>>) {
        UpgradeStream up{stream, msg, buffer};
        co_await resp.upgrade(up);
      }
      co_return;
    }
    if (fault) apply_fault_to_answer(*fault, resp);
    const bool head_only = req.method == "HEAD";
    After after = co_await write_answer(stream, resp, head_only, msg.keep_alive(), fault ? &*fault : nullptr, link,
                                        std::move(sent));
    if (after != After::KeepAlive) {
      if (after == After::Abort) close_now(stream);
      co_return;
    }
  }
}

}  // namespace
}  // namespace localsvc::server

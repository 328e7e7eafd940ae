// HTTP platform layer: libcurl's multi interface driven by Asio.
//
// One `Client` uses one curl multi handle (and so one connection pool),
// owned by the network context (net/net_context.h) and only touched on its
// own strand there; callers may run on any thread of that context. A pinned client (`ClientOptions::pin`) connects every
// request for the pinned name to one socket address while the URL, the Host
// header, SNI and the certificate check stay on the name.
//
// Limits: `connect_timeout` covers TCP and TLS set-up; `read_timeout` is an
// idle limit (the wait for the answer head, then between body pieces), not a
// total limit. Redirects are followed (at most `max_redirects`) only to
// https (and http when `allow_http`); an Authorization header is never sent
// to another host after a redirect.
#pragma once

#include <atomic>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "net/net_context.h"
#include "net/socket_addr.h"
#include "utils/result.h"

namespace player::net {

// Shared, immutable bytes: bodies are handed on without copies.
using Bytes = std::shared_ptr<const std::vector<std::uint8_t>>;
// Ordered header pairs; a name may repeat.
using Headers = std::vector<std::pair<std::string, std::string>>;

Bytes make_bytes(std::vector<std::uint8_t> v);
Bytes make_bytes(std::string_view text);
// First value of a header, names compared without case.
std::optional<std::string> find_header(const Headers& headers, std::string_view name);

enum class HttpErrorKind : std::uint8_t { Builder, Request, Redirect, Status, Body, Decode, Upgrade };

struct HttpError {
  HttpErrorKind kind = HttpErrorKind::Request;
  // The connection could not be established (TCP or TLS set-up failed).
  bool connect = false;
  std::string message;
  // The answer body passed the request's body limit.
  bool too_large = false;

  const std::string& text() const { return message; }
  Error to_error() const { return Error(message); }
};

template <typename T>
using HttpResult = Result<T, HttpError>;

// An answer body's progress while it comes: written by the transfer, read
// from any thread.
struct BodyProgress {
  // A pause this long with no bytes is the link stopping, not a slow link:
  // it is counted apart.
  static constexpr std::chrono::milliseconds kIdleGap{500};
  std::atomic<std::uint64_t> received{0};
  std::atomic<std::int64_t> last_ns{0};  // steady clock of the last piece; 0 before the first
  std::atomic<std::int64_t> idle_ns{0};  // the pauses of kIdleGap or more

  void reset(std::chrono::steady_clock::time_point from) {
    received.store(0);
    idle_ns.store(0);
    last_ns.store(from.time_since_epoch().count());
  }
  // One writer (the transfer).
  void add(std::uint64_t bytes, std::chrono::steady_clock::time_point now) {
    const std::int64_t at = now.time_since_epoch().count();
    const std::int64_t last = last_ns.load(std::memory_order_relaxed);
    if (last != 0 && std::chrono::nanoseconds(at - last) >= kIdleGap) idle_ns.fetch_add(at - last);
    last_ns.store(at, std::memory_order_relaxed);
    received.fetch_add(bytes);
  }
};

struct Request {
  std::string method = "GET";
  std::string url;
  Headers headers;
  // Sent as the body when present; shared between copies.
  Bytes body;
  // A body produced as a stream cannot be copied for a second attempt.
  bool body_is_stream = false;
  // Optional total limit for this request.
  std::optional<std::chrono::milliseconds> timeout;
  // Most answer body bytes taken; the client's `max_body_bytes` when absent.
  // A body that passes it ends the transfer with a Body error.
  std::optional<std::uint64_t> body_limit;
  // The body is taken in pieces with Response::read_chunk (not read_all):
  // at most kStreamHeldBytes wait unread, the transfer pauses beyond that.
  bool stream_body = false;
  // Optional: the answer body's progress, followed as it comes.
  std::shared_ptr<BodyProgress> progress;

  // Nothing when the body cannot be copied.
  std::optional<Request> try_clone() const;
};

// Checks method, URL (scheme and host) and headers (no CR, LF or NUL).
HttpResult<Unit> validate(const Request& request, bool allow_http);

struct Pin {
  std::string host;  // the name as written in URLs (lower case)
  SocketAddr addr;
};

struct ClientOptions {
  std::chrono::milliseconds connect_timeout{10000};
  std::chrono::milliseconds read_timeout{8000};
  long max_redirects = 10;
  // Extra CA bundle trusted besides the system store; empty: system only.
  std::string ca_file;
  bool allow_http = false;
  std::optional<Pin> pin;
  // Name shown in the User-Agent when the request sets none.
  std::string user_agent;
  // Body limit of requests that set none.
  std::uint64_t max_body_bytes = 256ull << 20;
  // HTTP/1.1 only; otherwise HTTP/2 where TLS offers it.
  bool http1_only = false;
};

class Transfer;

// Unread body bytes a streamed answer holds before its transfer pauses.
inline constexpr std::size_t kStreamHeldBytes = 1u << 20;

// An answer whose head has arrived. Dropping it unread aborts the transfer.
class Response {
 public:
  explicit Response(std::shared_ptr<Transfer> t);
  Response(Response&&) noexcept;
  Response& operator=(Response&&) noexcept;
  ~Response();

  std::uint16_t status() const;
  const Headers& headers() const;
  // The announced Content-Length, when there is a valid one.
  std::optional<std::uint64_t> content_length() const;
  // Reads the whole body; call once. Errors are of kind Body.
  boost::asio::awaitable<HttpResult<Bytes>> read_all();
  // Requests with stream_body: the next piece of the body, empty at its end.
  // One caller at a time. Errors are of kind Body.
  boost::asio::awaitable<HttpResult<std::vector<std::uint8_t>>> read_chunk();
  // After read_all failed: the body bytes that came before the failure, in
  // order (null for a streamed body or before the end).
  Bytes partial_body() const;
  // A redirect was followed to this answer.
  bool redirected() const;

 private:
  std::shared_ptr<Transfer> t_;
};

class Multi;

// One connection pool (a curl multi owned by the network context). Any
// thread; requests of a closed context fail with "network closed".
class Client : public std::enable_shared_from_this<Client> {
 public:
  // Fails when curl cannot be set up or the context is closed.
  static HttpResult<std::shared_ptr<Client>> build(NetContextPtr net, ClientOptions options);
  ~Client();

  // Sends the request and waits for the answer head. Honours per-operation
  // cancellation: a cancelled send aborts its transfer.
  boost::asio::awaitable<HttpResult<Response>> send(Request request);

  const ClientOptions& options() const { return options_; }
  // The context the client was built on (null once it is gone).
  NetContextPtr context() const { return net_.lock(); }

 private:
  Client(ClientOptions options, const NetContextPtr& net, std::shared_ptr<Multi> multi)
      : options_(std::move(options)), net_(net), multi_(multi) {}

  const ClientOptions options_;
  const std::weak_ptr<NetContext> net_;
  const std::weak_ptr<Multi> multi_;  // owned by the context
};

using ClientPtr = std::shared_ptr<Client>;

}  // namespace player::net

namespace player::net {
// The player's client settings: the given connect limit, an 8 s idle read
// limit, redirects up to 10, the extra CA bundle besides the system store.
ClientOptions client_builder(std::chrono::milliseconds connect_timeout, std::string ca_file = {});
}  // namespace player::net

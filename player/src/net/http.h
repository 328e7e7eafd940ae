// HTTP platform layer: libcurl's multi interface driven by Asio.
//
// One `Client` owns one curl multi handle (and so one connection pool). The
// multi is only touched on the client's strand, created from the executor of
// the first `send`; every later caller may run on any thread of that same
// execution context. A pinned client (`ClientOptions::pin`) connects every
// request for the pinned name to one socket address while the URL, the Host
// header, SNI and the certificate check stay on the name.
//
// Limits: `connect_timeout` covers TCP and TLS set-up; `read_timeout` is an
// idle limit (the wait for the answer head, then between body pieces), not a
// total limit. Redirects are followed (at most `max_redirects`) only to
// https (and http when `allow_http`); an Authorization header is never sent
// to another host after a redirect.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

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

  const std::string& text() const { return message; }
  Error to_error() const { return Error(message); }
};

template <typename T>
using HttpResult = Result<T, HttpError>;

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
};

class Transfer;

// An answer whose head has arrived. Dropping it unread aborts the transfer.
class Response {
 public:
  explicit Response(std::shared_ptr<Transfer> t);
  Response(Response&&) noexcept;
  Response& operator=(Response&&) noexcept;
  ~Response();

  std::uint16_t status() const;
  const Headers& headers() const;
  // Reads the whole body; call once. Errors are of kind Body.
  boost::asio::awaitable<HttpResult<Bytes>> read_all();

 private:
  std::shared_ptr<Transfer> t_;
};

class Multi;

class Client : public std::enable_shared_from_this<Client> {
 public:
  // Fails only when curl cannot be set up.
  static HttpResult<std::shared_ptr<Client>> build(ClientOptions options);
  ~Client();

  // Sends the request and waits for the answer head. Honours per-operation
  // cancellation: a cancelled send aborts its transfer.
  boost::asio::awaitable<HttpResult<Response>> send(Request request);

  const ClientOptions& options() const { return options_; }

 private:
  explicit Client(ClientOptions options) : options_(std::move(options)) {}
  boost::asio::awaitable<std::shared_ptr<Multi>> multi();

  ClientOptions options_;
  std::mutex mu_;
  std::shared_ptr<Multi> multi_;  // guarded by mu_, set once
};

using ClientPtr = std::shared_ptr<Client>;

}  // namespace player::net

namespace player::net {
// The player's client settings: the given connect limit, an 8 s idle read
// limit, redirects up to 10, the extra CA bundle besides the system store.
ClientOptions client_builder(std::chrono::milliseconds connect_timeout, std::string ca_file = {});
}  // namespace player::net

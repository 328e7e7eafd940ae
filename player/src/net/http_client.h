// The player's media HTTP client: interceptor, route by kind, retries, ranges.
//
// One per player, shared by all of its tasks. Calls may run concurrently on
// any worker thread. The interceptor, retry policy and interceptor limit sit
// in atomically replaceable slots: a call reads the interceptor and limit at
// its start and the policy once the interceptor has returned; a swap never
// affects a call in progress. Every failure is one error whose text keeps a
// fixed form ("http {}", "interceptor: {}", "interceptor timeout ({}ms)",
// "body read: {}", "exhausted retries", the range texts).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "net/http.h"
#include "net/interceptor.h"
#include "net/range_resume.h"
#include "net/retry.h"
#include "net_balance/balancer.h"

namespace player::net {

struct HttpClientOptions {
  // Extra CA bundle besides the system store (also handed to the
  // process-wide balancer when it does not exist yet).
  std::string ca_file;
  // Manifest route; the process-wide player balancer when absent.
  std::optional<net_balance::Balancer> balancer;
  // Allows plain http (local tests only).
  bool allow_http = false;
  // HTTP/1.1 only for the direct route (measurements).
  bool http1_only = false;
  std::chrono::nanoseconds interceptor_timeout = std::chrono::seconds(10);
};

// Bytes asked for by "bytes=first-last"; nothing for other forms.
std::optional<std::uint64_t> range_len(std::string_view range);

// A ranged request's progress while it runs, readable from any thread: when
// the answer's head came and the body since. Each attempt starts it again.
struct TransferMeter {
  const std::shared_ptr<BodyProgress> body = std::make_shared<BodyProgress>();
  std::atomic<std::int64_t> head_ns{0};  // steady clock; 0 before the head
  // Bytes of the range already held when the attempt started: its body is
  // only the rest.
  std::atomic<std::uint64_t> resumed_from{0};
};

class HttpClient : public std::enable_shared_from_this<HttpClient> {
 public:
  // Requests run on `net`'s connections; the manifest route uses its player
  // balancer. Stops the process when the HTTP client cannot be built at all.
  static std::shared_ptr<HttpClient> create(NetContextPtr net, HttpClientOptions options = {});

  void set_interceptor(std::shared_ptr<RequestInterceptor> interceptor);
  void set_retry_policy(RetryPolicy policy);

  // The whole body of url.
  boost::asio::awaitable<Result<Bytes>> get(RequestKind kind, std::string url);
  // The same taking at most body_limit body bytes (more: a "body read" error, not retried).
  boost::asio::awaitable<Result<Bytes>> get(RequestKind kind, std::string url, std::uint64_t body_limit);
  // Bytes first..last (inclusive) of url. `head_at`, when given, gets the
  // instant the answer's head of the attempt that succeeded arrived: what
  // follows it is the body's transfer alone. `meter`, when given, follows
  // the transfer while it runs.
  // An answer that breaks off leaves its bytes (range_resume.h) in
  // `partial` (the call's own when none is given): the next attempt, and a
  // later call with the same `partial`, address and range, asks only for the
  // rest, and the result is the two joined.
  boost::asio::awaitable<Result<Bytes>> get_range(RequestKind kind, std::string url, std::uint64_t first,
                                                  std::uint64_t last,
                                                  std::chrono::steady_clock::time_point* head_at = nullptr,
                                                  TransferMeter* meter = nullptr, PartialRange* partial = nullptr);
  // Common path; range is a Range header value ("bytes=first-last" ranges
  // resume as get_range's do).
  boost::asio::awaitable<Result<Bytes>> dispatch(RequestKind kind, std::string url, std::optional<std::string> range,
                                                 std::optional<std::uint64_t> body_limit = std::nullopt,
                                                 std::chrono::steady_clock::time_point* head_at = nullptr,
                                                 TransferMeter* meter = nullptr, PartialRange* partial = nullptr);

 private:
  struct Attempt;
  struct Ask;
  HttpClient(HttpClientOptions options, NetContextPtr net, ClientPtr client);
  boost::asio::awaitable<Attempt> execute(RequestKind kind, const PreparedRequest& prepared,
                                          const std::optional<std::string>& range,
                                          std::optional<std::uint64_t> body_limit, TransferMeter* meter,
                                          const Ask* ask);
  std::optional<net_balance::Balancer> balancer() const;

  HttpClientOptions options_;
  std::weak_ptr<NetContext> net_;
  ClientPtr client_;
  std::atomic<std::shared_ptr<RequestInterceptor>> interceptor_;
  std::atomic<std::shared_ptr<const RetryPolicy>> retry_policy_;
  std::atomic<std::shared_ptr<const std::chrono::nanoseconds>> interceptor_timeout_;
};

}  // namespace player::net

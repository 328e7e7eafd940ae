// The host application's hook on every player request.
//
// Contract: `intercept` is called once per client call, before the first
// attempt, from any worker thread, possibly concurrently; the returned
// operation may suspend and must honour cancellation (the client drops it
// when its time limit passes). The client keeps the interceptor it started
// with alive until the call ends.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "net/http.h"
#include "utils/result.h"

namespace player::net {

enum class RequestKind : std::uint8_t { Manifest = 0, InitSegment = 1, Segment = 2 };
// "Manifest", "InitSegment", "Segment".
std::string_view kind_name(RequestKind kind);

struct PreparedRequest {
  std::string url;
  Headers headers;  // sent in order; a repeated name is sent twice
  std::optional<std::string> method;  // GET when absent
  Bytes body;                         // shared between attempts
};

class RequestInterceptor {
 public:
  virtual ~RequestInterceptor() = default;
  // The error's full() text is what the client reports.
  virtual boost::asio::awaitable<Result<PreparedRequest>> intercept(std::string url, RequestKind kind) = 0;
};

// Forwards to a host-supplied interceptor.
class InterceptorHandle final : public RequestInterceptor {
 public:
  explicit InterceptorHandle(std::shared_ptr<RequestInterceptor> inner) : inner_(std::move(inner)) {}
  boost::asio::awaitable<Result<PreparedRequest>> intercept(std::string url, RequestKind kind) override;

 private:
  std::shared_ptr<RequestInterceptor> inner_;
};

// Pass-through: the caller's URL, no headers, GET, no body.
class NoopInterceptor final : public RequestInterceptor {
 public:
  boost::asio::awaitable<Result<PreparedRequest>> intercept(std::string url, RequestKind kind) override;
};

}  // namespace player::net

/*
 * Names request kinds and provides two interceptors, one forwarding to the host's and one passing
 * the URL through unchanged.
 */
#include "net/interceptor.h"

namespace player::net {

std::string_view kind_name(RequestKind kind) {
  switch (kind) {
    case RequestKind::Manifest: return "Manifest";
    case RequestKind::InitSegment: return "InitSegment";
    case RequestKind::Segment: return "Segment";
  }
  return "?";
}

boost::asio::awaitable<Result<PreparedRequest>> InterceptorHandle::intercept(std::string url, RequestKind kind) {
  // The local copy keeps the host's interceptor alive while its operation is suspended.
  auto inner = inner_;
  co_return co_await inner->intercept(std::move(url), kind);
}

boost::asio::awaitable<Result<PreparedRequest>> NoopInterceptor::intercept(std::string url, RequestKind) {
  co_return PreparedRequest{std::move(url), {}, std::nullopt, nullptr};
}

}  // namespace player::net

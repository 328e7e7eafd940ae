/*
 * Wraps a shared HTTP client in coroutines that each issue one request and hand back the
 * downloaded bytes, a parsed manifest or bytes with their elapsed time. They differ mainly in how
 * a failed request comes out: flattened to plain text, rewrapped under a context, or passed on
 * untouched.
 */
#include "tracks/net_fetch.h"

namespace player::tracks {

boost::asio::awaitable<Result<SharedBytes, std::string>> HttpIndexFetcher::fetch_range(std::string url,
                                                                                      uint64_t first,
                                                                                      uint64_t last) {
  auto r = co_await client_->get_range(net::RequestKind::InitSegment, std::move(url), first, last);
  // The fetcher interface reports errors as plain strings, so the client's error is flattened to
  // text here.
  if (!r) co_return Err(r.error().full());
  co_return std::move(r).value();
}

boost::asio::awaitable<Result<manifest::Manifest>> download_manifest(net::HttpClient& client, std::string url) {
  auto r = co_await client.get(net::RequestKind::Manifest, std::move(url));
  if (!r) co_return Err(Error(r.error().full()).context("manifest download"));
  const auto& body = *r;
  std::string_view text;
  // A null body leaves the text empty, so the parser still runs and decides the outcome. The view
  // borrows from r, which must stay alive during parsing.
  if (body) text = std::string_view(reinterpret_cast<const char*>(body->data()), body->size());
  co_return manifest::Manifest::from_download(text);
}

boost::asio::awaitable<Result<TimedBytes>> download_segment(const Segment& segment, net::HttpClient& client,
                                                            net::RequestKind kind) {
  // Taken before the request starts, on a steady clock so that wall clock changes cannot distort
  // the elapsed time.
  auto t0 = std::chrono::steady_clock::now();
  auto r = co_await client.get_range(kind, segment.url(), segment.range_start, segment.range_end);
  if (!r) co_return Err(std::move(r).error());
  co_return TimedBytes{std::move(r).value(), std::chrono::steady_clock::now() - t0};
}

}  // namespace player::tracks

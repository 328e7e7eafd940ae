// The track model's downloads over the player's media HTTP client: the
// manifest itself, segment indexes for track building, and timed segment
// downloads. Kept apart from the pure tracks module so that it alone links
// the HTTP stack.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "manifest/mpd.h"
#include "net/http_client.h"
#include "tracks/index_fetcher.h"
#include "tracks/segment.h"

namespace player::tracks {

// Segment indexes through HttpClient::get_range with request kind InitSegment.
// Cancelling a fetch cancels its transfer.
class HttpIndexFetcher final : public IndexFetcher {
 public:
  explicit HttpIndexFetcher(std::shared_ptr<net::HttpClient> client) : client_(std::move(client)) {}
  boost::asio::awaitable<Result<SharedBytes, std::string>> fetch_range(std::string url, uint64_t first,
                                                                      uint64_t last) override;

 private:
  std::shared_ptr<net::HttpClient> client_;
};

// GETs the manifest (request kind Manifest) and parses it. Errors:
// "manifest download: {}" around the client's text or "response not utf-8:
// {}"; "Failed to parse MPD".
boost::asio::awaitable<Result<manifest::Manifest>> download_manifest(net::HttpClient& client, std::string url);

struct TimedBytes {
  SharedBytes body;
  std::chrono::steady_clock::duration elapsed;  // interceptor, retries and the whole transfer
};

// The segment's byte range ("bytes={}-{}") under `kind`; the client's error unchanged.
boost::asio::awaitable<Result<TimedBytes>> download_segment(const Segment& segment, net::HttpClient& client,
                                                            net::RequestKind kind);

}  // namespace player::tracks

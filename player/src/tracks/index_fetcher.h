// The seam through which track building downloads segment indexes. The
// player's media HTTP client implements it (request kind InitSegment, header
// "bytes={first}-{last}"); tests read files from disk.
//
// fetch_range is called from coroutines on one executor, up to 36 at once.
// It must honour Asio per-operation cancellation: when the build is abandoned
// the pending fetches are cancelled and must release their transfers.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "utils/result.h"

namespace player::tracks {

using SharedBytes = std::shared_ptr<const std::vector<uint8_t>>;

class IndexFetcher {
 public:
  virtual ~IndexFetcher() = default;
  // The inclusive byte range [first, last] of `url`, or the client's error text.
  virtual boost::asio::awaitable<Result<SharedBytes, std::string>> fetch_range(std::string url, uint64_t first,
                                                                              uint64_t last) = 0;
};

}  // namespace player::tracks

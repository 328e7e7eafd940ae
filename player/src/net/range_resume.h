// Resuming a ranged answer that broke off: which bytes of it may be kept,
// and whether an answer to the request for the rest continues them. Pure
// functions; the media HTTP client applies them.
//
// Bytes are kept only from a 206 whose Content-Range is exactly the range
// asked for, of an address that was not redirected, without a content
// coding, and without only a weak validator (weak ones promise no byte
// equality). The rest is taken only from a 206 for exactly the bytes asked
// for, of the same address and range end, with the same total length and the
// same validators. Anything else starts the range over.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "net/http.h"

namespace player::net {

// "bytes first-last/total"; total none for "*". Nothing for other forms
// (and for "bytes */total").
struct ContentRange {
  std::uint64_t first = 0;
  std::uint64_t last = 0;
  std::optional<std::uint64_t> total;
  friend bool operator==(const ContentRange&, const ContentRange&) = default;
};
std::optional<ContentRange> parse_content_range(std::string_view value);

// What the bytes of one ranged answer are of.
struct RangeOrigin {
  std::string url;  // as requested
  std::uint64_t first = 0;
  std::uint64_t last = 0;
  std::uint64_t total = 0;    // the resource's length
  std::string etag;           // strong, or empty
  std::string last_modified;  // or empty
};

// The answer's head, as the client saw it.
struct RangeAnswer {
  std::uint16_t status = 0;
  const Headers* headers = nullptr;
  bool redirected = false;
};

// The origin of the bytes of an answer to a request for url, first..last,
// when they may be kept; nothing otherwise.
std::optional<RangeOrigin> keepable_origin(std::string_view url, std::uint64_t first, std::uint64_t last,
                                           const RangeAnswer& answer);

// The answer to the request for `kept`'s rest (from `from` to its last
// byte) continues it.
bool continues(const RangeOrigin& kept, std::uint64_t from, std::string_view url, const RangeAnswer& answer);

// The start of a range that broke off, held for the next request of the
// same bytes. One caller at a time.
struct PartialRange {
  RangeOrigin origin;
  std::vector<std::uint8_t> bytes;  // origin.first onward

  bool empty() const { return bytes.empty(); }
  void clear() {
    bytes.clear();
    origin = {};
  }
  // Held for these bytes of this address (and not all of them yet).
  bool holds_start_of(std::string_view url, std::uint64_t first, std::uint64_t last) const;
};

}  // namespace player::net

// Reading of a "Range" request header against a resource of known size.
// Pure functions; no I/O.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace localsvc::server {

struct ByteRange {
  uint64_t first = 0;
  uint64_t length = 0;  // bytes from first on, at least 1
  friend bool operator==(ByteRange, ByteRange) = default;
};

enum class RangeVerdict {
  Full,           // no usable range: answer 200 with the whole body
  Partial,        // answer 206 with `range`
  Unsatisfiable,  // answer 416 with "Content-Range: bytes */size"
};

struct RangeDecision {
  RangeVerdict verdict = RangeVerdict::Full;
  ByteRange range;
};

// One "bytes=a-b", "bytes=a-" or "bytes=-n" range. A last byte past the end is
// cut to the end; a first byte at or past the end (or a zero suffix) is
// unsatisfiable. Malformed values, other units and several ranges are
// ignored (the whole body), as a server may do.
RangeDecision decide_range(std::optional<std::string_view> header, uint64_t size);

}  // namespace localsvc::server

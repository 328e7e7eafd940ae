// One inclusive byte range of a representation's media file with its place on
// the presentation timeline, and the segment index expansion that makes them.
//
// Immutable after construction. The two address parts are held once per
// representation and shared by all of its segments (a 3-hour title has
// thousands of segments per representation).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "parsers/sidx.h"
#include "utils/result.h"

namespace player::tracks {

struct SegmentAddress {
  std::string base_url;   // the manifest address without its last path segment
  std::string media_url;  // the representation's BaseURL text
};

class Segment {
 public:
  Segment() = default;
  // start/end are converted from ticks as floor(ticks × 10^6 / timescale) µs,
  // zero when the count or the timescale is absent or the timescale is 0.
  static Segment make(std::string base_url, std::string media_url, uint64_t range_start, uint64_t range_end,
                      std::optional<uint64_t> start_ticks = std::nullopt,
                      std::optional<uint64_t> end_ticks = std::nullopt,
                      std::optional<uint32_t> timescale = std::nullopt);
  // The same over an address shared with sibling segments.
  static Segment make_shared(std::shared_ptr<const SegmentAddress> address, uint64_t range_start,
                             uint64_t range_end, std::optional<uint64_t> start_ticks,
                             std::optional<uint64_t> end_ticks, std::optional<uint32_t> timescale);

  const std::string& base_url() const;
  const std::string& media_url() const;
  // The request address. An absolute media_url (scheme "http://" or
  // "https://") is used as it is; anything else is glued onto base_url.
  std::string url() const;
  const std::shared_ptr<const SegmentAddress>& address() const { return address_; }

  std::chrono::microseconds start{0};  // presentation time; 0 for init/index
  std::chrono::microseconds end{0};    // end time, not length
  uint64_t range_start = 0;            // first byte, inclusive
  uint64_t range_end = 0;              // last byte, inclusive

  std::chrono::microseconds length() const { return end - start; }
  // "bytes={}-{}"
  std::string range_header() const;

  friend bool operator==(const Segment& a, const Segment& b);

 private:
  std::shared_ptr<const SegmentAddress> address_;
};

// Joins a base URL and a BaseURL text: an absolute text stays as it is,
// anything else is appended to the base with nothing added between.
std::string join_url(std::string_view base_url, std::string_view media_url);
bool is_absolute_url(std::string_view url);

// "first-last" as the manifest writes byte ranges. Errors: "Missing end
// number", "cannot parse integer from empty string", "invalid digit found in
// string", "number too large to fit in target type".
Result<std::pair<uint64_t, uint64_t>, std::string> parse_range(std::string_view text);

// One media segment per reference, from `anchor + first_offset` on (anchor:
// the first byte after the index box). References of type 1 point at a nested
// index, not at media: they are skipped, but their bytes and duration still
// advance the offset and the clock. Offsets and tick counts saturate at
// 2^64 - 1, never wrap; the track build refuses such an index first.
std::vector<Segment> generate_segments_from_sidx(std::string base_url, std::string media_url,
                                                 parsers::mp4::Sidx sidx, uint64_t anchor);

// Why the index is corrupt when its byte ranges (from the byte after
// `index_last_byte`) or its times run past 2^64 - 1: "sidx corrupt: its byte
// offsets pass 2^64", "sidx corrupt: its times pass 2^64 ticks".
std::optional<std::string> sidx_overflow(const parsers::mp4::Sidx& sidx, uint64_t index_last_byte);

}  // namespace player::tracks

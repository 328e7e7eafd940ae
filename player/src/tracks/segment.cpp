/*
 * Turns a parsed segment index into byte ranges with microsecond times, and holds the number,
 * range and URL helpers this needs. sidx_overflow and generate_segments_from_sidx walk the
 * references in the same way, each keeping a running byte offset and a running clock, so a change
 * to one walk must be mirrored in the other. The first only tests the totals in 128 bits, while
 * the second builds segments in 64 bits with saturating sums. Both URL parts live in one shared
 * address object that sibling segments point to.
 */
#include "tracks/segment.h"

#include <fmt/format.h>

namespace player::tracks {
namespace {

// The accessors return references, so a default-constructed segment without an address needs a
// string that outlives the call.
const std::string& empty_string() {
  static const std::string e;
  return e;
}

std::chrono::microseconds ticks_to_us(std::optional<uint64_t> ticks, std::optional<uint32_t> timescale) {
  // The zero test also guards the division below. For example, 90001 ticks at timescale 90000 give
  // 1000011 µs, the fraction being dropped.
  if (!ticks || !timescale || *timescale == 0) return std::chrono::microseconds(0);
  // A 128-bit product never wraps; a time past the microsecond range saturates.
  unsigned __int128 us = static_cast<unsigned __int128>(*ticks) * 1'000'000u / *timescale;
  constexpr auto kMax = static_cast<unsigned __int128>(std::chrono::microseconds::max().count());
  return std::chrono::microseconds(static_cast<int64_t>(us > kMax ? kMax : us));
}

uint64_t sat_add(uint64_t a, uint64_t b) {
  uint64_t r;
  return __builtin_add_overflow(a, b, &r) ? UINT64_MAX : r;
}

Result<uint64_t, std::string> parse_u64(std::string_view s) {
  // One leading plus is accepted; a plus with nothing after it then fails as an empty string.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return Err(std::string("cannot parse integer from empty string"));
  uint64_t v = 0;
  bool overflow = false;
  for (char c : s) {
    if (c < '0' || c > '9') return Err(std::string("invalid digit found in string"));
    uint64_t d = static_cast<uint64_t>(c - '0');
    // Tests before multiplying, so v never wraps: with v at 1844674407370955161 a next digit 5
    // still fits, while 6 does not. The scan goes on after an overflow so that a later bad
    // character is reported as an invalid digit instead.
    if (v > (UINT64_MAX - d) / 10) overflow = true;
    else v = v * 10 + d;
  }
  if (overflow) return Err(std::string("number too large to fit in target type"));
  return v;
}

}  // namespace

Segment Segment::make(std::string base_url, std::string media_url, uint64_t range_start, uint64_t range_end,
                      std::optional<uint64_t> start_ticks, std::optional<uint64_t> end_ticks,
                      std::optional<uint32_t> timescale) {
  auto addr = std::make_shared<const SegmentAddress>(SegmentAddress{std::move(base_url), std::move(media_url)});
  return make_shared(std::move(addr), range_start, range_end, start_ticks, end_ticks, timescale);
}

Segment Segment::make_shared(std::shared_ptr<const SegmentAddress> address, uint64_t range_start,
                             uint64_t range_end, std::optional<uint64_t> start_ticks,
                             std::optional<uint64_t> end_ticks, std::optional<uint32_t> timescale) {
  Segment s;
  s.address_ = std::move(address);
  s.range_start = range_start;
  s.range_end = range_end;
  s.start = ticks_to_us(start_ticks, timescale);
  s.end = ticks_to_us(end_ticks, timescale);
  return s;
}

const std::string& Segment::base_url() const { return address_ ? address_->base_url : empty_string(); }
const std::string& Segment::media_url() const { return address_ ? address_->media_url : empty_string(); }
std::string Segment::url() const { return join_url(base_url(), media_url()); }
std::string Segment::range_header() const { return fmt::format("bytes={}-{}", range_start, range_end); }

// Compares the address texts, not the pointers, so segments built separately can be equal.
bool operator==(const Segment& a, const Segment& b) {
  return a.start == b.start && a.end == b.end && a.range_start == b.range_start && a.range_end == b.range_end &&
         a.base_url() == b.base_url() && a.media_url() == b.media_url();
}

bool is_absolute_url(std::string_view url) { return url.starts_with("http://") || url.starts_with("https://"); }

std::string join_url(std::string_view base_url, std::string_view media_url) {
  if (is_absolute_url(media_url)) return std::string(media_url);
  std::string out;
  out.reserve(base_url.size() + media_url.size());
  out.append(base_url).append(media_url);
  return out;
}

Result<std::pair<uint64_t, uint64_t>, std::string> parse_range(std::string_view text) {
  size_t dash = text.find('-');
  // Without a dash, substr takes the whole text, so a malformed number is reported before a
  // missing end: "abc" gives the digit error, "12" the missing end.
  QM_TRY(uint64_t first, parse_u64(text.substr(0, dash)));
  if (dash == std::string_view::npos) return Err(std::string("Missing end number"));
  std::string_view rest = text.substr(dash + 1);
  QM_TRY(uint64_t last, parse_u64(rest.substr(0, rest.find('-'))));
  return std::pair{first, last};
}

std::optional<std::string> sidx_overflow(const parsers::mp4::Sidx& sidx, uint64_t index_last_byte) {
  using U = unsigned __int128;
  constexpr U kTop = UINT64_MAX;
  // The given byte is inclusive, hence the 1. Widening before the additions keeps the sum from
  // wrapping, which would hide the overflow being looked for.
  U offset = U{index_last_byte} + 1 + sidx.first_offset;
  U time = sidx.earliest_presentation_time;
  for (const auto& ref : sidx.references) {
    // Tests the last byte of the reference, not the one after it, so a range ending exactly at
    // 2^64 - 1 passes. References to nested indexes are tested too, since they advance the totals
    // as well.
    if (offset + std::max<uint64_t>(ref.referenced_size, 1) - 1 > kTop)
      return std::string("sidx corrupt: its byte offsets pass 2^64");
    if (time + ref.subsegment_duration > kTop) return std::string("sidx corrupt: its times pass 2^64 ticks");
    offset += ref.referenced_size;
    time += ref.subsegment_duration;
  }
  return std::nullopt;
}

std::vector<Segment> generate_segments_from_sidx(std::string base_url, std::string media_url,
                                                 parsers::mp4::Sidx sidx, uint64_t anchor) {
  auto addr = std::make_shared<const SegmentAddress>(SegmentAddress{std::move(base_url), std::move(media_url)});
  std::vector<Segment> out;
  out.reserve(sidx.references.size());
  uint64_t offset = sat_add(anchor, sidx.first_offset);
  uint64_t time = sidx.earliest_presentation_time;
  for (const auto& ref : sidx.references) {
    if (!ref.reference_type) {
      // The end is inclusive: from offset 1000, sizes 500 and 300 give 1000-1499 and 1500-1799. A
      // size of 0 is treated as 1 here, because 0 - 1 would wrap to the largest offset.
      uint64_t last = sat_add(offset, std::max<uint64_t>(ref.referenced_size, 1) - 1);
      out.push_back(Segment::make_shared(addr, offset, last, time, sat_add(time, ref.subsegment_duration),
                                         sidx.timescale));
    }
    // Stays outside the condition, otherwise every segment after a skipped reference would get the
    // wrong bytes and times.
    offset = sat_add(offset, ref.referenced_size);
    time = sat_add(time, ref.subsegment_duration);
  }
  return out;
}

}  // namespace player::tracks

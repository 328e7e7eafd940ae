// Hostile variants of generated fragmented MP4: the boxes stay where they
// are (so a file's sidx still points at every fragment), only the fields
// named here change.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

namespace player::testing {

namespace detail {

inline uint32_t be32(const uint8_t* p) {
  return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | uint32_t{p[3]};
}

// Calls f(type, payload offset, payload size) for each box in [from, to);
// stops at a malformed size.
template <class F>
void each_box(const std::vector<uint8_t>& b, size_t from, size_t to, F&& f) {
  while (from + 8 <= to) {
    uint64_t size = be32(&b[from]);
    size_t header = 8;
    if (size == 1 && from + 16 <= to) {
      size = uint64_t{be32(&b[from + 8])} << 32 | be32(&b[from + 12]);
      header = 16;
    } else if (size == 0) {
      size = to - from;
    }
    if (size < header || size > to - from) return;
    f(&b[from + 4], from + header, static_cast<size_t>(size) - header);
    from += static_cast<size_t>(size);
  }
}

}  // namespace detail

// Sets the sample_count of every trun (moof > traf > trun) to 0, leaving
// the entries behind it in place; answers how many were changed. Works on a
// whole file or on one media segment.
inline size_t zero_trun_sample_counts(std::vector<uint8_t>& bytes) {
  size_t changed = 0;
  auto is = [](const uint8_t* type, const char* name) { return std::memcmp(type, name, 4) == 0; };
  detail::each_box(bytes, 0, bytes.size(), [&](const uint8_t* type, size_t at, size_t n) {
    if (!is(type, "moof")) return;
    detail::each_box(bytes, at, at + n, [&](const uint8_t* t, size_t traf, size_t tn) {
      if (!is(t, "traf")) return;
      detail::each_box(bytes, traf, traf + tn, [&](const uint8_t* r, size_t trun, size_t rn) {
        if (!is(r, "trun") || rn < 8) return;
        std::memset(&bytes[trun + 4], 0, 4);  // after version and flags
        ++changed;
      });
    });
  });
  return changed;
}

// Rewrites the media segment at [from, from + size) in place as one moof
// whose track fragment (of the track the segment's tfhd named) holds `runs`
// runs of 2^32 - 1 zero-sized samples, then an mdat to the segment's end:
// each run alone could claim every byte of the input again. Answers the
// track id, 0 when the range holds no tfhd or is too small.
namespace detail {

// The track the first tfhd in [from, from + size) names; 0 without one.
inline uint32_t segment_track(const std::vector<uint8_t>& bytes, size_t from, size_t size) {
  uint32_t track = 0;
  auto is = [](const uint8_t* type, const char* name) { return std::memcmp(type, name, 4) == 0; };
  each_box(bytes, from, from + size, [&](const uint8_t* type, size_t at, size_t n) {
    if (!is(type, "moof")) return;
    each_box(bytes, at, at + n, [&](const uint8_t* t, size_t traf, size_t tn) {
      if (!is(t, "traf")) return;
      each_box(bytes, traf, traf + tn, [&](const uint8_t* h, size_t tfhd, size_t hn) {
        if (is(h, "tfhd") && hn >= 8 && track == 0) track = be32(&bytes[tfhd + 4]);
      });
    });
  });
  return track;
}

}  // namespace detail

inline uint32_t flood_fragment(std::vector<uint8_t>& bytes, size_t from, size_t size, size_t runs) {
  const uint32_t track = detail::segment_track(bytes, from, size);
  std::vector<uint8_t> out;
  auto put = [&](uint32_t v) {
    for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<uint8_t>(v >> s));
  };
  auto tag = [&](const char* name) { out.insert(out.end(), name, name + 4); };
  const uint32_t tfhd_size = 24, trun_size = 20;
  const uint32_t traf_size = 8 + tfhd_size + trun_size * static_cast<uint32_t>(runs);
  put(8 + traf_size), tag("moof");
  put(traf_size), tag("traf");
  put(tfhd_size), tag("tfhd"), put(0x020018), put(track), put(1000), put(0);  // default duration, size 0
  for (size_t i = 0; i < runs; ++i) put(trun_size), tag("trun"), put(0x000001), put(0xFFFFFFFF), put(0);
  if (track == 0 || out.size() + 8 > size) return 0;
  put(static_cast<uint32_t>(size - out.size())), tag("mdat");
  std::copy(out.begin(), out.end(), bytes.begin() + static_cast<std::ptrdiff_t>(from));
  std::fill(bytes.begin() + static_cast<std::ptrdiff_t>(from + out.size()),
            bytes.begin() + static_cast<std::ptrdiff_t>(from + size), uint8_t{0});
  return track;
}

// Rewrites the media segment at [from, from + size) in place as `moofs`
// moofs of one sample each (of the track the segment's tfhd named), every one
// pointing its run's data offset at the same data, an mdat of the segment's
// remaining bytes: together they claim that data `moofs` times over. Answers
// the track id, 0 when the range holds no tfhd or is too small.
inline uint32_t repeat_sample(std::vector<uint8_t>& bytes, size_t from, size_t size, size_t moofs) {
  const uint32_t track = detail::segment_track(bytes, from, size);
  std::vector<uint8_t> out;
  auto put = [&](uint32_t v) {
    for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<uint8_t>(v >> s));
  };
  auto tag = [&](const char* name) { out.insert(out.end(), name, name + 4); };
  const size_t moof_size = 8 + 8 + 24 + 20;
  const size_t data_at = moofs * moof_size + 8;  // the mdat's payload, from the segment's start
  if (track == 0 || data_at >= size) return 0;
  const auto sample = static_cast<uint32_t>(size - data_at);
  for (size_t i = 0; i < moofs; ++i) {
    const auto offset = static_cast<uint32_t>(data_at - i * moof_size);  // from this moof's start
    put(static_cast<uint32_t>(moof_size)), tag("moof");
    put(static_cast<uint32_t>(moof_size - 8)), tag("traf");
    put(24), tag("tfhd"), put(0x020018), put(track), put(1000), put(sample);  // default duration and size
    put(20), tag("trun"), put(0x000001), put(1), put(offset);
  }
  put(static_cast<uint32_t>(size - out.size())), tag("mdat");
  std::copy(out.begin(), out.end(), bytes.begin() + static_cast<std::ptrdiff_t>(from));
  return track;
}

}  // namespace player::testing

// The per-playback body cache: exact keys, the byte bound, and what it
// refuses to keep.
#include "player/pipeline/segment_cache.h"

#include <gtest/gtest.h>

namespace player::net_io {
namespace {

net::Bytes bytes(size_t n, uint8_t fill) { return net::make_bytes(std::vector<uint8_t>(n, fill)); }

TEST(SegmentCache, OnlyTheSameUrlAndRangeFindABody) {
  SegmentCache cache(1 << 20);
  cache.put("https://h/v.mp4", 100, 199, bytes(100, 1));
  EXPECT_EQ(cache.find("https://h/v.mp4", 100, 199)->at(0), 1);
  struct Case {
    const char* url;
    uint64_t first, last;
  } misses[] = {
      {"https://h/v.mp4", 100, 198}, {"https://h/v.mp4", 101, 199}, {"https://h/v.mp4", 0, 99},
      {"https://h/a.mp4", 100, 199}, {"https://h/v.mp4?t=2", 100, 199}, {"https://g/v.mp4", 100, 199},
  };
  for (const auto& c : misses) EXPECT_EQ(cache.find(c.url, c.first, c.last), nullptr) << c.url << " " << c.first << "-" << c.last;
  // A newer body for the same key replaces the old one.
  cache.put("https://h/v.mp4", 100, 199, bytes(100, 2));
  EXPECT_EQ(cache.find("https://h/v.mp4", 100, 199)->at(0), 2);
  EXPECT_EQ(cache.entries(), 1u);
  EXPECT_EQ(cache.bytes(), 100u);
  cache.clear();
  EXPECT_EQ(cache.find("https://h/v.mp4", 100, 199), nullptr);
  EXPECT_EQ(cache.bytes(), 0u);
}

TEST(SegmentCache, KeepsOnlyBodiesOfTheirRangesLength) {
  SegmentCache cache(1 << 20);
  cache.put("u", 0, 99, bytes(99, 1));   // short
  cache.put("u", 0, 9, bytes(11, 1));    // long
  cache.put("u", 10, 5, bytes(0, 1));    // inverted range
  cache.put("u", 0, 0, nullptr);
  EXPECT_EQ(cache.entries(), 0u);
  cache.put("u", 0, 0, bytes(1, 7));
  EXPECT_EQ(cache.entries(), 1u);
}

TEST(SegmentCache, TheLeastRecentlyUsedGoFirstWithinTheByteBound) {
  SegmentCache cache(300);
  cache.put("u", 0, 99, bytes(100, 0));
  cache.put("u", 100, 199, bytes(100, 1));
  cache.put("u", 200, 299, bytes(100, 2));
  ASSERT_NE(cache.find("u", 0, 99), nullptr);  // now the most recent
  cache.put("u", 300, 399, bytes(100, 3));
  EXPECT_EQ(cache.find("u", 100, 199), nullptr);
  EXPECT_NE(cache.find("u", 0, 99), nullptr);
  EXPECT_NE(cache.find("u", 300, 399), nullptr);
  EXPECT_EQ(cache.bytes(), 300u);
  // Larger than the whole bound: not kept, nothing else lost.
  cache.put("u", 0, 400, bytes(401, 9));
  EXPECT_EQ(cache.entries(), 3u);
  cache.set_limit(150);
  EXPECT_EQ(cache.entries(), 1u);
  EXPECT_LE(cache.bytes(), 150u);
  cache.set_limit(0);
  EXPECT_EQ(cache.entries(), 0u);
  cache.put("u", 0, 0, bytes(1, 1));
  EXPECT_EQ(cache.entries(), 0u);
}

}  // namespace
}  // namespace player::net_io

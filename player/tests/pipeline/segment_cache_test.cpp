// The per-playback body cache: exact keys, the byte bound, and what it
// refuses to keep.
#include "player/pipeline/segment_cache.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "net/body_pool.h"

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


// Bodies as the HTTP client delivers them: in recycled buffers reserved for
// the announced length. Whatever the rungs do, what the cache holds (the
// buffers' capacity) stays within its bound plus one segment, and the buffers
// are not mostly slack.
TEST(SegmentCache, HoldsItsBoundInRecycledBuffersWhateverTheRungs) {
  constexpr size_t k720 = 1'260'000, k480 = 620'000, k240 = 210'000, kAudio = 64'000;
  struct Pattern {
    const char* name;
    std::vector<size_t> rungs;  // one is picked per segment, in turn
    size_t segments_per_rung;
  } patterns[] = {
      {"steady 720p", {k720}, 120},
      {"720p then 240p", {k720, k240}, 60},
      {"240p then 720p", {k240, k720}, 60},
      {"rungs alternating", {k720, k240, k480, kAudio}, 1},
      {"video and audio down after up", {k720, kAudio, k720, kAudio, k240, kAudio, k240, kAudio}, 20},
  };
  constexpr size_t kBound = 24u << 20;
  for (const auto& p : patterns) {
    SegmentCache cache(kBound);
    std::vector<std::weak_ptr<const std::vector<uint8_t>>> put;
    size_t largest = 0;
    uint64_t offset = 0;
    for (size_t i = 0; i < 240; ++i) {
      const size_t base = p.rungs[(i / p.segments_per_rung) % p.rungs.size()];
      const size_t size = base * (90 + (i * 37) % 21) / 100;  // sizes vary by a tenth either way
      auto buffer = net::detail::take_body_buffer(size);
      buffer->resize(size, static_cast<uint8_t>(i));
      net::Bytes body = std::move(buffer);
      largest = std::max(largest, body->capacity());
      put.push_back(body);
      cache.put("https://h/seg", offset, offset + size - 1, std::move(body));
      offset += size;
    }
    size_t held = 0, length = 0;
    for (const auto& w : put) {
      if (auto b = w.lock()) {
        held += b->capacity();
        length += b->size();
      }
    }
    EXPECT_LE(held, kBound + largest) << p.name;
    EXPECT_EQ(cache.bytes(), held) << p.name;
    EXPECT_GE(held, kBound - largest) << p.name;  // the bound is used, not left empty
    EXPECT_GE(length * 4, held * 3) << p.name << ": " << length << " bytes of bodies in " << held;
  }
}

}  // namespace
}  // namespace player::net_io

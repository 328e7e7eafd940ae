#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "renderers/audio/audio_renderer.h"
#include "renderers/audio/chunk_cursor.h"
#include "renderers/audio/sample_format.h"

namespace player::renderers::audio {
namespace {

struct CursorFixture : ::testing::Test {
  std::shared_ptr<FlushState> flush = std::make_shared<FlushState>();
  std::pair<rt::Sender<AudioChunk>, rt::Receiver<AudioChunk>> ch = rt::channel<AudioChunk>(kChunkCapacity);
  ChunkCursor cursor{std::move(ch.second), flush};
  void send(std::vector<float> s) { ASSERT_TRUE(ch.first.try_send(AudioChunk{std::move(s), flush->current_gen()})); }
  std::vector<float> drain() {
    std::vector<float> got;
    while (auto v = cursor.next_sample()) got.push_back(*v);
    return got;
  }
};

TEST_F(CursorFixture, PreFlushChunksNeverPlayAfterTheFlush) {
  send({1, 2, 3});
  send({4, 5});
  EXPECT_EQ(cursor.next_sample(), 1.0f);
  EXPECT_EQ(flush->played_since_flush(cursor.consumed()), 1u);
  flush->bump();
  EXPECT_EQ(flush->played_since_flush(cursor.consumed()), 0u);
  EXPECT_EQ(cursor.next_sample(), std::nullopt);  // the rest of both is dropped
  EXPECT_EQ(flush->played_since_flush(cursor.consumed()), 0u);
  send({7, 8});
  EXPECT_EQ(drain(), (std::vector<float>{7, 8}));
  EXPECT_EQ(flush->played_since_flush(cursor.consumed()), 2u);
  EXPECT_EQ(cursor.consumed(), 3u);
}

TEST_F(CursorFixture, DropStaleKeepsTheFirstCurrentChunkPending) {
  send({1});
  send({2});
  flush->bump();
  send({3});
  send({4});
  cursor.drop_stale();
  cursor.drop_stale();  // pending already: nothing more taken
  EXPECT_EQ(drain(), (std::vector<float>{3, 4}));
}

// A pause long enough to fill the channel keeps its first chunk pending;
// a stop's flush then makes that chunk stale. Still paused for the next
// run, the drain must get past it, or the old audio fills the channel and
// the next run's first chunks cannot be sent.
TEST_F(CursorFixture, DropStaleGetsPastAPendingChunkAFlushMadeStale) {
  for (size_t i = 0; i < kChunkCapacity; ++i) send({static_cast<float>(i)});
  cursor.drop_stale();
  flush->bump();
  cursor.drop_stale();
  for (size_t i = 0; i < kChunkCapacity; ++i) send({100.0f + static_cast<float>(i)});
  EXPECT_EQ(cursor.next_sample(), 100.0f);
}

TEST_F(CursorFixture, EmptyChunksAndGenerationsTracked) {
  send({});
  send({1, 2});
  EXPECT_EQ(drain(), (std::vector<float>{1, 2}));
  EXPECT_EQ(flush->gen_seen(), 0u);
  flush->bump();
  flush->bump();
  send({9});
  EXPECT_EQ(drain(), (std::vector<float>{9}));
  EXPECT_EQ(flush->gen_seen(), 2u);
}

TEST(SampleFormat, ConversionTable) {
  const float nan = std::nanf("");
  struct Case {
    float v;
    int16_t s16;
    uint16_t u16;
    int32_t s32;
  } cases[] = {
      {0.0f, 0, 0x8000, 0},
      {1.0f, 32767, 0xFFFF, 2147483647},
      {-1.0f, -32768, 0x0000, -2147483647 - 1},
      {2.0f, 32767, 0xFFFF, 2147483647},
      {-3.0f, -32768, 0x0000, -2147483647 - 1},
      {0.5f, 16384, 0xC000, 1073741824},
      {-0.5f, -16384, 0x4000, -1073741824},
      {0.99999994f, 32767, 0xFFFF, 2147483520},  // just at the s32 limit
      {nan, 0, 0x8000, 0},
      {std::numeric_limits<float>::infinity(), 32767, 0xFFFF, 2147483647},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(to_s16(c.v), c.s16) << c.v;
    EXPECT_EQ(to_u16(c.v), c.u16) << c.v;
    EXPECT_EQ(to_s32(c.v), c.s32) << c.v;
  }
  // Above 2 147 483 520 (between the last two f32 steps below 1.0) → max.
  EXPECT_EQ(to_s32(std::nextafter(0.99999994f, 2.0f)), 2147483647);
  uint16_t sil[3];
  write_silence(sil, 3, SampleFormat::U16);
  EXPECT_EQ(sil[2], 0x8000);
}

TEST(ChannelMap, Table) {
  const std::pair<uint32_t, uint16_t> cases[] = {{0, 1}, {1, 1}, {2, 2}, {3, 2}, {4, 2}, {5, 2},
                                                 {6, 6}, {7, 2}, {8, 8}, {9, 2}, {32, 2}};
  for (auto [in, out] : cases) EXPECT_EQ(map_channels(in), out) << in;
}

}  // namespace
}  // namespace player::renderers::audio

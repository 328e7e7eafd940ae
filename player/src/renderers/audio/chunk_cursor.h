// The hand-off from the audio sync loop to the device: chunks of output
// samples tagged with the flush generation current when they were made. A
// flush is one atomic increment; the consumer drops older chunks lazily.
#pragma once

#include <atomic>
#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "rt/channel.h"

namespace player::renderers::audio {

struct AudioChunk {
  std::vector<float> samples;  // interleaved, output rate and channel count
  uint64_t gen = 0;
};

inline constexpr size_t kChunkCapacity = 96;

// Shared by the renderer, its senders and the device thread.
class FlushState {
 public:
  uint64_t current_gen() const { return gen_.load(std::memory_order_acquire); }
  // Returns the new generation.
  uint64_t bump() { return gen_.fetch_add(1, std::memory_order_acq_rel) + 1; }
  // Samples consumed since the current generation's first chunk started;
  // 0 until it has.
  uint64_t played_since_flush(uint64_t consumed) const;
  uint64_t gen_seen() const;
  void mark_seen(uint64_t gen, uint64_t base);

 private:
  std::atomic<uint64_t> gen_{0};
  mutable std::mutex m_;
  uint64_t gen_seen_ = std::numeric_limits<uint64_t>::max();  // m_
  uint64_t base_ = 0;                                         // m_
};

// The consumer's side, used only on the device thread under its fill lock.
// Never waits: an empty channel yields nothing (played as silence).
class ChunkCursor {
 public:
  ChunkCursor(rt::Receiver<AudioChunk> rx, std::shared_ptr<FlushState> flush)
      : rx_(std::move(rx)), flush_(std::move(flush)) {}

  std::optional<float> next_sample();
  // While paused: discards chunks older than the flush generation (a pending
  // one too), keeping the first current one pending.
  void drop_stale();
  // Drops a stale chunk; otherwise returns it with whether it starts a new
  // generation.
  std::optional<std::pair<AudioChunk, bool>> classify(AudioChunk chunk);
  // Interleaved samples handed to the device since the output opened.
  uint64_t consumed() const { return consumed_; }

 private:
  rt::Receiver<AudioChunk> rx_;
  std::shared_ptr<FlushState> flush_;
  std::optional<std::vector<float>> current_;
  size_t index_ = 0;
  uint64_t current_gen_ = 0;
  std::optional<AudioChunk> pending_;
  uint64_t consumed_ = 0;
};

}  // namespace player::renderers::audio

/*
 * Plays queued chunks one sample at a time and leaves out those a flush has made old. next_sample
 * pulls a chunk, from pending_ first and then the channel, and classify compares its generation
 * with the current one. The first chunk of a new generation stores the consumed count as a base,
 * and played_since_flush subtracts it from a later count.
 */
#include "renderers/audio/chunk_cursor.h"

namespace player::renderers::audio {

uint64_t FlushState::played_since_flush(uint64_t consumed) const {
  uint64_t gen = current_gen();
  std::lock_guard lk(m_);
  // With base_ 48000 and consumed 48960 this gives 960.
  return gen_seen_ == gen && consumed >= base_ ? consumed - base_ : 0;
}

uint64_t FlushState::gen_seen() const {
  std::lock_guard lk(m_);
  return gen_seen_;
}

void FlushState::mark_seen(uint64_t gen, uint64_t base) {
  std::lock_guard lk(m_);
  gen_seen_ = gen;
  base_ = base;
}

std::optional<std::pair<AudioChunk, bool>> ChunkCursor::classify(AudioChunk chunk) {
  if (chunk.gen < flush_->current_gen()) return std::nullopt;
  bool fresh = chunk.gen != flush_->gen_seen();
  current_gen_ = chunk.gen;
  return std::make_pair(std::move(chunk), fresh);
}

std::optional<float> ChunkCursor::next_sample() {
  for (;;) {
    // Testing the generation for each sample lets a flush cut off a chunk midway.
    if (current_ && current_gen_ == flush_->current_gen() && index_ < current_->size()) {
      ++consumed_;
      return (*current_)[index_++];
    }
    current_.reset();
    std::optional<std::pair<AudioChunk, bool>> got;
    if (pending_) {
      got = classify(std::move(*pending_));
      pending_.reset();
    }
    while (!got) {
      std::optional<AudioChunk> c = rx_.try_recv();
      if (!c) return std::nullopt;
      got = classify(std::move(*c));
    }
    if (got->second) flush_->mark_seen(got->first.gen, consumed_);
    current_ = std::move(got->first.samples);
    index_ = 0;
  }
}

void ChunkCursor::drop_stale() {
  const uint64_t gen = flush_->current_gen();
  // A chunk kept across a flush is old audio now: keeping it would stop the
  // drain, and the full channel would hold up the next run's first chunks.
  if (pending_ && pending_->gen >= gen) return;
  pending_.reset();
  while (std::optional<AudioChunk> c = rx_.try_recv()) {
    if (c->gen >= gen) {
      // The first current chunk is already off the channel, so it waits here for next_sample.
      pending_ = std::move(c);
      return;
    }
  }
}

}  // namespace player::renderers::audio

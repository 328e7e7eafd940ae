// Recycled answer body buffers. A fresh multi-megabyte buffer per answer is
// paid for with a page fault per 4 KiB on first touch (and glibc unmaps it
// again when it is freed); a recycled buffer keeps its memory mapped for the
// next answer. Bounded: a few buffers of moderate capacity are kept, larger
// or surplus ones go back to the allocator, the oldest first. A buffer is
// handed out only for a body it fits with little slack. Thread-safe.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace player::net::detail {

using BodyBuffer = std::shared_ptr<std::vector<std::uint8_t>>;

// An empty buffer with at least `capacity` bytes reserved; with 0, the
// largest kept buffer (or a new empty one). Freeing the last reference hands
// the buffer back to the pool.
BodyBuffer take_body_buffer(std::size_t capacity);

// Moves a finished body whose buffer is much larger than it into one that
// fits, so a small body never holds a large block.
void fit_body_buffer(BodyBuffer& body);

// The spare capacity a buffer handed out for `size` bytes may carry.
constexpr std::size_t body_slack(std::size_t size) { return std::max<std::size_t>(size / 4, 64u << 10); }

// Frees every kept buffer (a playback ended).
void release_kept_body_buffers();

// Buffers currently kept (tests).
std::size_t kept_body_buffers();

inline constexpr std::size_t kMaxKeptBodyBuffers = 8;
inline constexpr std::size_t kMaxKeptBodyBytes = 64u << 20;  // summed capacity

}  // namespace player::net::detail

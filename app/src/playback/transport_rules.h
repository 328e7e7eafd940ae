// The number rules of the transport controls: window values (f32 seconds,
// logical pixels) to the player's units. Every conversion saturates; NaN and
// negative values count as 0, infinities as the range's ends.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <utility>

namespace transport {

// Seconds to whole milliseconds (fraction dropped).
uint64_t secs_to_ms(float secs);

// The absolute seek of seek_to: the position in nanoseconds (fraction kept)
// and in milliseconds, within [0, duration] once the duration is known
// (duration_ms > 0).
struct SeekTarget {
  std::chrono::nanoseconds position{0};
  uint64_t ms = 0;
  friend bool operator==(const SeekTarget&, const SeekTarget&) = default;
};
SeekTarget seek_to_target(float secs, uint64_t duration_ms);

// seek_rel's delta in signed milliseconds (fraction dropped).
int64_t delta_ms(float delta_secs);
// from + delta, at least 0 (saturating).
uint64_t offset_ms(uint64_t from_ms, int64_t delta);
// The back end's copy after a relative seek: from + delta within [0, duration].
uint64_t offset_within(uint64_t from_ms, int64_t delta, uint64_t duration_ms);
// A position in ms as the player's duration.
std::chrono::nanoseconds ms_to_duration(uint64_t ms);

// A slider volume: nothing for a non-finite value, else clamped to [0, 1].
std::optional<float> volume_value(float v);

// Logical size times scale as physical pixels, each at least 1.
std::pair<uint32_t, uint32_t> physical_size(float width, float height, double scale);

}  // namespace transport

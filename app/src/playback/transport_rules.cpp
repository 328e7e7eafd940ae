/*
 * Converts the window's floating-point values into integer times, pixel sizes and a volume. Time
 * and size inputs are widened to double and limited before the cast, because casting an
 * out-of-range double to an integer is undefined behaviour. Relative seeks work on integers, with
 * checks made before each addition or subtraction.
 */
#include "playback/transport_rules.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace transport {

namespace {

// For 64-bit types the maximum rounds up to a power of two as a double, so the test must be >= to
// keep that value from the cast.
template <class T>
T saturate(double v) {
  if (std::isnan(v) || v <= 0) return 0;
  // Above the last double below the type's top: the top itself.
  if (v >= static_cast<double>(std::numeric_limits<T>::max())) return std::numeric_limits<T>::max();
  return static_cast<T>(v);
}

}  // namespace

uint64_t secs_to_ms(float secs) { return saturate<uint64_t>(static_cast<double>(secs) * 1000.0); }

SeekTarget seek_to_target(float secs, uint64_t duration_ms) {
  double s = static_cast<double>(secs);
  if (std::isnan(s) || s < 0) s = 0;
  if (duration_ms > 0) s = std::min(s, static_cast<double>(duration_ms) / 1000.0);
  const auto ns = saturate<int64_t>(s * 1e9);
  uint64_t ms = saturate<uint64_t>(s * 1000.0);
  // Going through seconds and back can round, so the integer duration limits the result once more.
  if (duration_ms > 0) ms = std::min(ms, duration_ms);
  return {std::chrono::nanoseconds(ns), ms};
}

int64_t delta_ms(float delta_secs) {
  const double v = static_cast<double>(delta_secs) * 1000.0;
  if (std::isnan(v)) return 0;
  if (v >= static_cast<double>(std::numeric_limits<int64_t>::max())) return std::numeric_limits<int64_t>::max();
  if (v <= static_cast<double>(std::numeric_limits<int64_t>::min())) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(v);
}

uint64_t offset_ms(uint64_t from_ms, int64_t delta) {
  if (delta >= 0) {
    const auto d = static_cast<uint64_t>(delta);
    // Compares with the room left before adding, since an unsigned sum would wrap.
    return from_ms > std::numeric_limits<uint64_t>::max() - d ? std::numeric_limits<uint64_t>::max() : from_ms + d;
  }
  // The lowest int64 cannot be negated, so its magnitude, 2^63, is written out.
  const uint64_t back = delta == std::numeric_limits<int64_t>::min() ? uint64_t{1} << 63 : static_cast<uint64_t>(-delta);
  return from_ms > back ? from_ms - back : 0;
}

uint64_t offset_within(uint64_t from_ms, int64_t delta, uint64_t duration_ms) {
  return std::min(offset_ms(from_ms, delta), duration_ms);
}

std::chrono::nanoseconds ms_to_duration(uint64_t ms) {
  // The most milliseconds whose nanoseconds fit in int64: 9,223,372,036,854.
  constexpr uint64_t kMaxMs = static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) / 1'000'000;
  const uint64_t clamped = std::min(ms, kMaxMs);
  return std::chrono::seconds(clamped / 1000) + std::chrono::nanoseconds((clamped % 1000) * 1'000'000);
}

std::optional<float> volume_value(float v) {
  // Unlike in a seek, infinity is refused here, not taken as the maximum.
  if (!std::isfinite(v)) return std::nullopt;
  return std::clamp(v, 0.0f, 1.0f);
}

std::pair<uint32_t, uint32_t> physical_size(float width, float height, double scale) {
  // 1280 at scale 1.5 gives 1920; a zero size gives 1.
  auto px = [scale](float v) { return std::max<uint32_t>(1, saturate<uint32_t>(static_cast<double>(v) * scale)); };
  return {px(width), px(height)};
}

}  // namespace transport

/*
 * Computes the delays between attempts and tells which statuses are retried; its only state is one
 * random generator per thread, seeded on first use.
 */
#include "net/retry.h"

#include <cmath>
#include <limits>
#include <random>

namespace player::net {

static float seconds_f(std::chrono::nanoseconds d) {
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(d);
  auto nanos = (d - secs).count();
  return static_cast<float>(secs.count()) + static_cast<float>(nanos) / 1e9f;
}

std::chrono::nanoseconds scale_delay(std::chrono::nanoseconds delay, std::chrono::nanoseconds cap, float factor) {
  float v = seconds_f(delay) * factor;
  if (v < 0 || std::isnan(v)) v = 0;
  float c = seconds_f(cap);
  double r = std::min(v, c);
  return std::chrono::nanoseconds(static_cast<std::int64_t>(std::llround(r * 1e9)));
}

static double thread_uniform() {
  thread_local std::mt19937_64 gen{[] {
    std::random_device rd;
    return (std::uint64_t(rd()) << 32) | rd();
  }()};
  // The top 53 bits fill a double's precision exactly, so the result stays below 1.
  return static_cast<double>(gen() >> 11) * 0x1.0p-53;
}

std::chrono::nanoseconds jittered(std::chrono::nanoseconds delay, float jitter, const std::function<double()>& uniform) {
  if (!(jitter > 0)) return delay;
  double j = std::min(jitter, 1.0f);
  double u = uniform ? uniform() : thread_uniform();
  // A delay of 250 ms with jitter 0.2 and u = 0.75 gets the factor 1.1, so 275 ms.
  double factor = (2 * u - 1) * j + 1;
  double n = static_cast<double>(delay.count()) * factor;
  if (n < 0) n = 0;
  constexpr double kMax = static_cast<double>(std::numeric_limits<std::int64_t>::max());
  // As a double kMax rounds up to 2^63, one past the int64 range, so equality must be caught
  // before the cast too.
  if (n >= kMax) return std::chrono::nanoseconds::max();
  return std::chrono::nanoseconds(static_cast<std::int64_t>(n));
}

bool retried_status(std::uint16_t s) {
  return s == 408 || s == 425 || s == 429 || s == 500 || s == 502 || s == 503 || s == 504;
}

}  // namespace player::net

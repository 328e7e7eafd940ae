// Retry schedule of the media HTTP client: pure functions.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>

namespace player::net {

struct RetryPolicy {
  std::chrono::nanoseconds base_delay = std::chrono::milliseconds(250);
  std::chrono::nanoseconds max_delay = std::chrono::seconds(4);
  // Attempts of one call, the first included.
  std::uint32_t max_retries = 3;
  float multiplier = 2.0f;
  // Relative spread; above 1.0 acts as 1.0; 0 or below: none.
  float jitter = 0.2f;
};

// min(delay * factor, cap) in single precision; negative products give 0.
std::chrono::nanoseconds scale_delay(std::chrono::nanoseconds delay, std::chrono::nanoseconds cap, float factor);
// delay * ((2u - 1) * min(jitter, 1) + 1), u uniform in [0, 1) from the
// calling thread's generator (or from `uniform` when given).
std::chrono::nanoseconds jittered(std::chrono::nanoseconds delay, float jitter,
                                  const std::function<double()>& uniform = {});

// Statuses worth another attempt: 408, 425, 429, 500, 502, 503, 504.
bool retried_status(std::uint16_t status);

}  // namespace player::net

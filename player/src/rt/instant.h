// Instants in the past, for "last switch N s ago" style bookkeeping.
#pragma once

#include <chrono>

namespace player::rt {

// now − d, or now itself when that would go before the clock's origin.
inline std::chrono::steady_clock::time_point instant_ago(std::chrono::steady_clock::duration d,
                                                         std::chrono::steady_clock::time_point now =
                                                             std::chrono::steady_clock::now()) {
  if (d.count() < 0) return now;
  if (now.time_since_epoch() < d) return now;
  return now - d;
}

}  // namespace player::rt

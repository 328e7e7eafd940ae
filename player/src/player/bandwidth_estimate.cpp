#include "player/bandwidth_estimate.h"

#include <algorithm>
#include <limits>

namespace player {

bool BandwidthEstimate::add(bool video, uint64_t bytes, std::chrono::nanoseconds transfer) {
  if (!video || bytes < kMinBytes || transfer <= std::chrono::nanoseconds::zero()) return false;
  const double secs = std::chrono::duration<double>(transfer).count();
  const double raw = static_cast<double>(bytes) * 8.0 / secs;
  const uint64_t sample = raw >= static_cast<double>(std::numeric_limits<uint64_t>::max())
                              ? std::numeric_limits<uint64_t>::max()
                              : static_cast<uint64_t>(raw);
  std::lock_guard lock(m_);
  if (fast_ == 0 && slow_ == 0) {
    fast_ = slow_ = sample;
  } else {
    fast_ = static_cast<uint64_t>((static_cast<unsigned __int128>(fast_) + sample) / 2);
    slow_ = static_cast<uint64_t>((static_cast<unsigned __int128>(slow_) * 7 + sample) / 8);
  }
  bps_.store(std::min(fast_, slow_));
  return true;
}

}  // namespace player

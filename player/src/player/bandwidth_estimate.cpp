/*
 * Turns transfer sizes and times into bit rates and folds them into a fast and a slow average.
 * Both writers change the averages under the mutex and then publish the lower one in an atomic,
 * which lets readers go without the lock.
 */
#include "player/bandwidth_estimate.h"

#include <algorithm>
#include <limits>

namespace player {

namespace {

// Saturates, because converting a double beyond the uint64_t range is undefined. Callers have
// already refused a transfer time of zero or less.
uint64_t bits_per_s(uint64_t bytes, std::chrono::nanoseconds transfer) {
  const double secs = std::chrono::duration<double>(transfer).count();
  const double raw = static_cast<double>(bytes) * 8.0 / secs;
  return raw >= static_cast<double>(std::numeric_limits<uint64_t>::max()) ? std::numeric_limits<uint64_t>::max()
                                                                          : static_cast<uint64_t>(raw);
}

}  // namespace

uint64_t BandwidthEstimate::lower_to(uint64_t bytes, std::chrono::nanoseconds transfer) {
  if (transfer <= std::chrono::nanoseconds::zero()) return bps_.load();
  // Never 0: that reads as nothing measured.
  const uint64_t sample = std::max<uint64_t>(1, bits_per_s(bytes, transfer));
  std::lock_guard lock(m_);
  const uint64_t now = std::min(fast_, slow_);
  if (now == 0 || sample < now) fast_ = slow_ = sample;
  bps_.store(std::min(fast_, slow_));
  return bps_.load();
}

bool BandwidthEstimate::add(bool video, uint64_t bytes, std::chrono::nanoseconds transfer) {
  if (!video || bytes < kMinBytes || transfer <= std::chrono::nanoseconds::zero()) return false;
  const uint64_t sample = bits_per_s(bytes, transfer);
  std::lock_guard lock(m_);
  const uint64_t now = std::min(fast_, slow_);
  if ((fast_ == 0 && slow_ == 0) || sample < now / kFarBelow) {
    fast_ = slow_ = sample;
  } else {
    // The sum is taken in 128 bits so it cannot overflow. With both averages at 8,000,000 and a
    // sample of 4,000,000, fast becomes 6,000,000, slow 7,500,000, and 6,000,000 is published.
    fast_ = static_cast<uint64_t>((static_cast<unsigned __int128>(fast_) + sample) / 2);
    slow_ = static_cast<uint64_t>((static_cast<unsigned __int128>(slow_) * 7 + sample) / 8);
  }
  bps_.store(std::min(fast_, slow_));
  return true;
}

}  // namespace player

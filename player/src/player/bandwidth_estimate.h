// The link's rate as the bitrate choice sees it: a running average of the
// video transfers, each measured as its body over the time from its first
// byte to its last, so that a link's delay is not taken for a slow link.
// Audio's small segments say more about the round trip than the rate and
// are left out, as is any body below kMinBytes. Two averages run side by
// side, a fast one (each sample weighs a half) and a slow one (an eighth);
// the estimate is the lower: a falling link is believed after a sample or
// two (at once when the sample is less than a quarter of it: a link that
// fell that far leaves no time to average), a rising one only once it has
// held.
//
// Thread-safe: the download tasks of a run (and of a switch's NEW beside
// OLD) add to one estimate; the bitrate tick reads it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>

namespace player {

class BandwidthEstimate {
 public:
  // Smaller bodies arrive in a few packets: their time is noise.
  static constexpr uint64_t kMinBytes = 64 * 1024;
  static constexpr uint64_t kFarBelow = 4;

  // Counts a transfer when it is video and big enough; true when it did.
  // The first sample is taken whole by both averages.
  bool add(bool video, uint64_t bytes, std::chrono::nanoseconds transfer);
  // A transfer still running that shows the link slower than believed (or
  // the first measure at all): both averages start again from it. Returns
  // the estimate.
  uint64_t lower_to(uint64_t bytes, std::chrono::nanoseconds transfer);
  // Bits per second; 0 until a transfer counted.
  uint64_t bps() const { return bps_.load(); }

 private:
  std::mutex m_;
  uint64_t fast_ = 0;             // m_
  uint64_t slow_ = 0;             // m_
  std::atomic<uint64_t> bps_{0};  // written under m_
};

}  // namespace player

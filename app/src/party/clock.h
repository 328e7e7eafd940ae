// ClockSync: the estimate of the server's clock from answered pings.
//
// Local times are session-clock values: milliseconds since the session's
// monotonic epoch. A sample pairs a round trip (never negative; the seed's
// is unknown, kUnknownRtt) with an offset (server minus session clock).
// At most kSamples are held, oldest first; a new one pushes the oldest out.
//
// Plain value; the session task alone uses it, so it takes no lock.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>

namespace party::clock {

// Milliseconds since epoch as whole seconds * 1000 + nanoseconds / 10^6.
std::int64_t session_ms(std::chrono::steady_clock::time_point epoch, std::chrono::steady_clock::time_point now);
std::int64_t session_ms(std::chrono::steady_clock::time_point epoch);

class ClockSync {
 public:
  static constexpr std::size_t kSamples = 8;
  static constexpr std::int64_t kUnknownRtt = (std::int64_t{1} << 61) - 1;

  struct Sample {
    std::int64_t rtt_ms = 0;
    std::int64_t offset_ms = 0;
    friend bool operator==(const Sample&, const Sample&) = default;
  };

  // One answered ping: sent and arrived on the session clock, the server's
  // reading from the pong. The server reading is taken as halfway through.
  void add(std::int64_t sent_ms, std::int64_t arrived_ms, std::int64_t server_ms);
  // The first Welcome of a session, while nothing is held: offset without a
  // round trip. Does nothing once samples exist.
  void seed(std::int64_t server_ms, std::int64_t arrived_ms);

  // The smallest round trip held; none when empty or only the seed is held.
  std::optional<std::int64_t> best_rtt() const;
  // Add to the session clock to get the server clock: the offset of the
  // smallest round trip (the oldest of equal ones); 0 when empty.
  std::int64_t offset() const;

  std::size_t size() const { return count_; }
  // Oldest first.
  Sample at(std::size_t i) const { return ring_[(head_ + i) % kSamples]; }

 private:
  void push(Sample s);

  std::array<Sample, kSamples> ring_{};
  std::size_t head_ = 0;   // index of the oldest
  std::size_t count_ = 0;
};

}  // namespace party::clock

/*
 * Keeps the playback rate as an integer in an atomic and translates output time into media time
 * through recorded points. record appends a point, and media_us discards those already passed and
 * interpolates between the two around the position. Points must arrive in rising played order,
 * because media_us finds its place by looking at the front of the queue only.
 */
#include "player/sync/rate.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace player::sync {

uint32_t rate_to_millionths(double rate) {
  double v = std::round(rate * 1'000'000.0);
  // 0 is also the code for 1.0, so a zero or negative rate reads back as normal speed.
  if (!(v > 0)) return 0;  // also NaN
  if (v >= 4'294'967'295.0) return std::numeric_limits<uint32_t>::max();
  auto m = static_cast<uint32_t>(v);
  return m == 1'000'000 ? 0 : m;
}

double rate_get(const player::RateControl& rc) {
  uint32_t m = rc.millionths.load(std::memory_order_relaxed);
  return m == 0 ? 1.0 : m / 1'000'000.0;
}

void rate_set(player::RateControl& rc, double rate) {
  uint32_t m = 0;
  if (std::isfinite(rate)) m = rate_to_millionths(std::clamp(rate, 0.5, 2.0));
  rc.millionths.store(m, std::memory_order_relaxed);
}

void RateMap::record(uint64_t played, double media, double rate) {
  {
    std::lock_guard lk(m_);
    if (points_.size() >= kMaxPoints) points_.pop_front();
    points_.push_back({played, media, rate});
  }
  applied_.store(rate_to_millionths(rate), std::memory_order_relaxed);
  // Stored last with release, so a reader that sees active() true also sees the rate stored above.
  active_.store(true, std::memory_order_release);
}

double RateMap::applied_rate() const {
  uint32_t m = applied_.load(std::memory_order_relaxed);
  return m == 0 ? 1.0 : m / 1'000'000.0;
}

size_t RateMap::size() const {
  std::lock_guard lk(m_);
  return points_.size();
}

int64_t RateMap::media_us(int64_t played_us) {
  if (played_us <= 0 || !active()) return played_us;
  double x = static_cast<double>(played_us) * sample_rate_ / 1'000'000.0;
  double y;
  {
    std::lock_guard lk(m_);
    while (points_.size() >= 2 && x >= static_cast<double>(points_[1].played)) points_.pop_front();
    if (points_.size() >= 2) {
      const Point& a = points_[0];
      const Point& b = points_[1];
      double ap = static_cast<double>(a.played);
      if (x < ap) {
        y = a.media - (ap - x);
      } else {
        double span = std::max(static_cast<double>(b.played) - ap, 1.0);
        // Between points (0, 0) and (1000, 1500), frame 500 gives 750.
        y = a.media + (b.media - a.media) * (x - ap) / span;
      }
    } else if (points_.size() == 1) {
      const Point& a = points_[0];
      double ap = static_cast<double>(a.played);
      // Past the last point its own rate carries on: from (1000, 1500) at 1.5, frame 1200 gives
      // 1800.
      y = x < ap ? a.media - (ap - x) : a.media + (x - ap) * a.rate;
    } else {
      y = x;
    }
  }
  double us = std::round(y * 1'000'000.0 / sample_rate_);
  if (std::isnan(us)) return 0;
  // The bound is 2^63; casting a double outside the int64_t range is undefined, so it is tested
  // first.
  if (us >= 9.2233720368547748e18) return std::numeric_limits<int64_t>::max();
  if (us <= -9.2233720368547748e18) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(us);
}

}  // namespace player::sync

/*
 * Projects when a start's first video download will end, from its rate since the answer's head,
 * and compares that with the media time it carries.
 */
#include "player/start_rule.h"

#include <limits>

namespace player::start_rule {

StartVerdict judge_start_download(const StartDownload& d) {
  StartVerdict v;
  // The default since_head of -1 also fails the minimum, so a missing head gives no verdict.
  // Ruling out received >= total keeps the unsigned subtraction below from wrapping.
  if (d.since_head < kStartWatchMin || d.total == 0 || d.received >= d.total) return v;
  const double watched = std::chrono::duration<double>(d.since_head).count();
  v.bytes_per_s = static_cast<double>(d.received) / watched;
  const double age = std::chrono::duration<double>(d.since_request).count();
  const double left = static_cast<double>(d.total - d.received);
  // With 1 MB of 4 MB in after 1 s of body and 1.2 s since the request, this gives 1.2 + 3 = 4.2
  // s, too slow for a 4 s segment. No bytes at all projects to infinity.
  v.projected_s = v.bytes_per_s > 0 ? age + left / v.bytes_per_s : std::numeric_limits<double>::infinity();
  v.too_slow = v.projected_s > std::chrono::duration<double>(d.media).count();
  return v;
}

}  // namespace player::start_rule

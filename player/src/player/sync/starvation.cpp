/*
 * Merges the audio and video starving flags into one stall that begins with the first side and
 * ends with the last.
 */
#include "player/sync/starvation.h"

#include <mutex>

namespace player::sync {

namespace {
std::mutex starvation_m;
}

Starvation report_starvation(player::StatsState& stats, bool is_audio, bool starving) {
  // Without the lock, two sides starting together could each see the other's flag and neither
  // would report Began.
  std::lock_guard lk(starvation_m);
  auto& mine = is_audio ? stats.audio_starving : stats.video_starving;
  auto& other = is_audio ? stats.video_starving : stats.audio_starving;
  const bool was = mine.exchange(starving);
  if (was == starving || other.load()) return Starvation::Unchanged;
  if (starving) {
    stats.stall_events.fetch_add(1, std::memory_order_relaxed);
    return Starvation::Began;
  }
  return Starvation::Ended;
}

}  // namespace player::sync

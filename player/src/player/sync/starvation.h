// Arbitration of audio and video starvation in the shared statistics: each
// side keeps its own flag; a stall is counted (and reported as begun) when
// the first side starts starving, and reported as ended only when the last
// side has recovered, so overlapping stalls give one Buffering and one Playing.
#pragma once

#include <cstdint>

#include "player/stats.h"

namespace player::sync {

enum class Starvation : uint8_t { Unchanged = 0, Began = 1, Ended = 2 };

// Stores `starving` for one side; any thread (one short process-wide lock).
Starvation report_starvation(player::StatsState& stats, bool is_audio, bool starving);

}  // namespace player::sync

// The bitrate tick's loop: the tick at once, then once a second until the
// play task's run-finished signal. While playback is held nothing plays, so
// the loop sleeps on the hold's release instead of ticking, and ticks at
// once when it comes (a paused player otherwise woke the runtime every
// second for a tick that saw no new frames).
#pragma once

#include <chrono>
#include <functional>
#include <memory>

#include "player/signals.h"
#include "rt/task.h"

namespace player::player {

// Run from within a task started by rt::spawn (see StopTicker). `hold` may
// be null: then the loop ticks throughout.
rt::Task<void> bitrate_tick_loop(std::function<void()> tick, std::shared_ptr<StopSignal> finished,
                                 std::shared_ptr<HoldCell> hold,
                                 std::chrono::steady_clock::duration period = std::chrono::seconds(1));

}  // namespace player::player

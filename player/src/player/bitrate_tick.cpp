#include "player/bitrate_tick.h"

#include "player/stop_ticker.h"

namespace player::player {

namespace {
// Only a bound for the timer of the wait; the release ends it.
constexpr auto kHeldLimit = std::chrono::hours(24);
}  // namespace

rt::Task<void> bitrate_tick_loop(std::function<void()> tick, std::shared_ptr<StopSignal> finished,
                                 std::shared_ptr<HoldCell> hold, std::chrono::steady_clock::duration period) {
  StopTicker ticker(std::move(finished));
  for (;;) {
    tick();
    if (hold && hold->is_held()) {
      auto released = ticker.within(kHeldLimit, hold->wait_clear());
      const bool resumed = co_await std::move(released);
      if (!resumed && ticker.stopped()) co_return;
      continue;
    }
    auto slept = ticker.sleep(period);
    const bool ticked = co_await std::move(slept);
    if (!ticked) co_return;
  }
}

}  // namespace player::player

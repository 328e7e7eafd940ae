// The sync loops' wait for their next decoded frame: a receive raced against
// the loop's no-frame limit and its stop signal, on the loop's one ticker;
// a frame already queued is taken at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <utility>

#include "player/stop_ticker.h"
#include "rt/bounded_channel.h"
#include "rt/task.h"

namespace player::sync {

enum class Got : uint8_t { Frame, Closed, Stopped, Timer };

template <class Frame>
rt::Task<Got> next_frame(rt::Receiver<Frame>& rx, player::StopTicker& ticker, std::chrono::milliseconds limit,
                         std::optional<Frame>& out) {
  if (ticker.stopped()) co_return Got::Stopped;
  // A frame already queued (the decoder is ahead, as it is after a seek and
  // most of the time while playing) needs no timer, no racing coroutine and
  // no cancellation: each of those wakes another runtime thread.
  if (auto ready = rx.try_recv()) {
    out = std::move(*ready);
    co_return Got::Frame;
  }
  auto recv = rx.recv();
  auto raced = ticker.within(limit, std::move(recv));
  std::optional<std::optional<Frame>> got;
  bool failed = false;
  try {
    auto r = co_await std::move(raced);
    got = std::move(r);
  } catch (...) {
    failed = true;  // a receive that threw, or this task cancelled: the next wait ends it
  }
  if (failed) co_return Got::Closed;
  if (!got) co_return ticker.stopped() ? Got::Stopped : Got::Timer;
  if (!*got) co_return Got::Closed;
  out = std::move(*got);
  co_return Got::Frame;
}

}  // namespace player::sync

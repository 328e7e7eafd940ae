// The sync loops' wait for their next frame: what it answers, and that a
// frame already queued is taken without a timed wait.
#include <chrono>
#include <memory>
#include <optional>
#include <vector>

#include <gtest/gtest.h>

#include "player/signals.h"
#include "player/stop_ticker.h"
#include "player/sync/frame_wait.h"
#include "rt/channel.h"
#include "rt/runtime.h"

namespace player::sync {
namespace {

using namespace std::chrono_literals;

struct Waited {
  std::vector<Got> got;
  std::vector<int> frames;
  uint64_t timed_waits = 0;
};

// `n` waits on `rx` with `limit`, one ticker for all of them.
rt::Task<Waited> wait_n(rt::Receiver<int>& rx, std::shared_ptr<player::StopSignal> stop, int n,
                        std::chrono::milliseconds limit) {
  player::StopTicker ticker(std::move(stop));
  Waited out;
  for (int i = 0; i < n; ++i) {
    std::optional<int> frame;
    auto next = next_frame(rx, ticker, limit, frame);
    const Got got = co_await std::move(next);
    out.got.push_back(got);
    if (frame) out.frames.push_back(*frame);
  }
  out.timed_waits = ticker.timed_waits();
  co_return out;
}

// Queued frames come out in order with no timer armed; an empty channel
// waits its limit; a closed and drained one ends; a raised stop wins over
// a queued frame.
TEST(FrameWait, QueuedFramesAreTakenWithoutATimedWait) {
  rt::Runtime rt(2, 1);
  {
    SCOPED_TRACE("three queued, then an empty channel");
    auto [tx, rx] = rt::channel<int>(8);
    for (int v : {1, 2, 3}) ASSERT_TRUE(tx.try_send(v));
    auto got = rt.block_on(wait_n(rx, std::make_shared<player::StopSignal>(), 3, 1h));
    EXPECT_EQ(got.got, (std::vector<Got>{Got::Frame, Got::Frame, Got::Frame}));
    EXPECT_EQ(got.frames, (std::vector<int>{1, 2, 3}));
    EXPECT_EQ(got.timed_waits, 0u);
    auto empty = rt.block_on(wait_n(rx, std::make_shared<player::StopSignal>(), 1, 1ms));
    EXPECT_EQ(empty.got, std::vector<Got>{Got::Timer});
    EXPECT_EQ(empty.timed_waits, 1u);
  }
  {
    SCOPED_TRACE("queued frames outlive the close, then the end");
    auto [tx, rx] = rt::channel<int>(8);
    ASSERT_TRUE(tx.try_send(7));
    { auto gone = std::move(tx); }
    auto got = rt.block_on(wait_n(rx, std::make_shared<player::StopSignal>(), 2, 1h));
    EXPECT_EQ(got.got, (std::vector<Got>{Got::Frame, Got::Closed}));
    EXPECT_EQ(got.frames, std::vector<int>{7});
  }
  {
    SCOPED_TRACE("stopped with a frame queued");
    auto [tx, rx] = rt::channel<int>(8);
    ASSERT_TRUE(tx.try_send(1));
    auto stop = std::make_shared<player::StopSignal>();
    stop->signal();
    auto got = rt.block_on(wait_n(rx, stop, 1, 1h));
    EXPECT_EQ(got.got, std::vector<Got>{Got::Stopped});
    EXPECT_TRUE(got.frames.empty());
  }
}

}  // namespace
}  // namespace player::sync

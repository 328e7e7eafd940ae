#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "renderers/subtitle/ass/lane_pool.h"

namespace ass = player::renderers::subtitle::ass;

namespace {

// Many calls in a row, as frames: every call does all its work exactly once
// (the caller takes what the threads do not), and no job outlives its call:
// the per-call state lives on the caller's stack.
TEST(LanePool, EveryCallFinishesItsWorkBeforeReturning) {
  ass::LanePool pool(3);
  EXPECT_EQ(pool.threads(), 3u);
  for (int frame = 0; frame < 300; ++frame) {
    std::atomic<int> next{0}, done{0};
    std::atomic<int> in_job{0};
    const int items = frame % 12;
    pool.run([&](size_t) {
      in_job.fetch_add(1);
      for (int i; (i = next.fetch_add(1)) < items;) {
        if (i % 5 == 0) std::this_thread::sleep_for(std::chrono::microseconds(50));
        done.fetch_add(1);
      }
      in_job.fetch_sub(1);
    });
    EXPECT_EQ(done.load(), items);
    EXPECT_EQ(in_job.load(), 0);
  }
}

TEST(LanePool, WithoutThreadsTheCallerDoesTheWork) {
  ass::LanePool pool(0);
  size_t lane = 99;
  pool.run([&](size_t k) { lane = k; });
  EXPECT_EQ(lane, 0u);
}

}  // namespace

// Shared helpers of the runtime tests.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include "rt/runtime.h"

namespace player::rt::test {

// Polls pred from the test thread; false after the deadline.
inline bool eventually(const std::function<bool()>& pred,
                       std::chrono::milliseconds limit = std::chrono::milliseconds(5000)) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return pred();
}

class RtTest : public ::testing::Test {
 protected:
  Runtime rt{4, 4};
};

// Sets a flag when destroyed: shows that a dropped operation unwound.
struct DropFlag {
  std::atomic<bool>* flag;
  explicit DropFlag(std::atomic<bool>* f) : flag(f) {}
  DropFlag(const DropFlag&) = delete;
  ~DropFlag() { flag->store(true); }
};

}  // namespace player::rt::test

// A test program for the launcher's own test: with --hang, its second case
// never ends; without, every case passes.
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

namespace {

bool g_hang = false;

// Named so that a stack shows it.
[[gnu::noinline]] void wait_here_on_purpose() {
  std::mutex m;
  std::condition_variable cv;
  std::unique_lock lock(m);
  cv.wait(lock, [] { return false; });
}

TEST(LaunchChild, PassesFirst) { SUCCEED(); }

TEST(LaunchChild, WaitsForeverWhenAsked) {
  if (!g_hang) GTEST_SKIP();
  std::thread waiter(wait_here_on_purpose);
  waiter.join();
}

TEST(LaunchChild, NeverReachedWhenHanging) { SUCCEED(); }

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  for (int i = 1; i < argc; ++i)
    if (std::strcmp(argv[i], "--hang") == 0) g_hang = true;
  return RUN_ALL_TESTS();
}

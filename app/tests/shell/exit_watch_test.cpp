// The last-resort exits: a hang-up seen on a watched connection, and a
// shutdown that ends the process when it cannot finish by itself.
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>

#include <gtest/gtest.h>

#include "shell/exit_watch.h"

namespace {

using namespace std::chrono_literals;

TEST(ExitWatch, AHangUpOnTheWatchedConnectionIsReportedOnce) {
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  std::atomic<int> calls{0};
  std::promise<void> lost;
  auto seen = lost.get_future();
  {
    exit_watch::HangupWatch watch(sv[0], [&] {
      if (calls.fetch_add(1) == 0) lost.set_value();
    });
    // Traffic is not a hang-up.
    ASSERT_EQ(::write(sv[1], "x", 1), 1);
    ::close(sv[1]);
    ASSERT_EQ(seen.wait_for(120s), std::future_status::ready);
  }
  EXPECT_EQ(calls.load(), 1);
  ::close(sv[0]);

  // A watch that ends while the peer lives reports nothing.
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  { exit_watch::HangupWatch quiet(sv[0], [&] { calls.fetch_add(1); }); }
  EXPECT_EQ(calls.load(), 1);
  ::close(sv[0]);
  ::close(sv[1]);
}

TEST(ExitWatch, ADeadlineFiresOnlyAfterATriggerAndOnlyIfNotEndedFirst) {
  std::promise<void> expired;
  auto fired = expired.get_future();
  exit_watch::Deadline armed(10ms, [&] { expired.set_value(); });
  armed.trigger();
  armed.trigger();  // a second signal does not restart or repeat it
  EXPECT_EQ(fired.wait_for(120s), std::future_status::ready);

  std::atomic<int> late{0};
  { exit_watch::Deadline untriggered(1ms, [&] { late.fetch_add(1); }); }
  {
    exit_watch::Deadline ended(10min, [&] { late.fetch_add(1); });
    ended.trigger();
  }
  EXPECT_EQ(late.load(), 0);
}

}  // namespace

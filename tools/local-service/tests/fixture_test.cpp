/*
 * Tests the LocalService handle, which starts the service as a child process and owns it. The
 * cases cover the child's whole life: start, stop, move, destruction, a failed start and the death
 * of the process that started it. Pids are saved before the handle goes, so that the system can be
 * asked afterwards whether the child is really gone. The last test reads and clears the request
 * log of a running service.
 */
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "http_client.h"
#include "local_service.h"

namespace localsvc {
namespace {

// Gone or a zombie waiting for a reaper that is not us.
bool process_ended(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return true;
  std::string line;
  std::getline(stat, line);
  // The state letter follows the command name, which stands in parentheses and may itself contain
  // ')'. Searching from the end finds the closing one; the letter is two characters on, as in
  // "(name) Z".
  auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
}

bool ends_within(pid_t pid, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (process_ended(pid)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // One more look, for a process that ended during the last sleep.
  return process_ended(pid);
}

TEST(Fixture, StartsStopsAndReaps) {
  auto svc = LocalService::start();
  ASSERT_TRUE(svc.ok()) << svc.error().full();
  const pid_t pid = svc->pid();
  EXPECT_TRUE(svc->running());
  EXPECT_NE(svc->port(), 0);
  EXPECT_NE(svc->admin_port(), 0);
  EXPECT_EQ(svc->url("127.0.0.1", "/x"), "https://127.0.0.1:" + std::to_string(svc->port()) + "/x");
  EXPECT_EQ(svc->url("::1", "/x"), "https://[::1]:" + std::to_string(svc->port()) + "/x");
  EXPECT_TRUE(svc->stop().ok());
  EXPECT_FALSE(svc->running());
  // Signal 0 delivers nothing and just probes the pid. A zombie would still answer 0, so -1 shows
  // the child was waited for.
  EXPECT_EQ(::kill(pid, 0), -1);  // reaped, not a zombie
  EXPECT_TRUE(svc->stop().ok());  // twice is fine
  EXPECT_FALSE(svc->requests().ok());
}

TEST(Fixture, DestructorAndMoveStopTheChild) {
  pid_t first = 0, second = 0;
  {
    auto a = LocalService::start();
    auto b = LocalService::start();
    ASSERT_TRUE(a.ok() && b.ok());
    EXPECT_NE(a->port(), b->port());
    first = a->pid();
    second = b->pid();
    LocalService moved = std::move(*a);
    EXPECT_EQ(moved.pid(), first);
    moved = std::move(*b);  // the first child is stopped here
    EXPECT_EQ(::kill(first, 0), -1);
    EXPECT_EQ(moved.pid(), second);
  }
  EXPECT_EQ(::kill(second, 0), -1);
}

TEST(Fixture, ReportsAServiceThatCannotStart) {
  auto t0 = std::chrono::steady_clock::now();
  auto svc = LocalService::start({.extra_args = {"--addr", "not-an-address"}});
  ASSERT_FALSE(svc.ok());
  EXPECT_NE(svc.error().full().find("exited before it was ready"), std::string::npos) << svc.error().full();
  // The child's exit itself has to be noticed; sitting out a long start-up timeout would fail
  // here.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
}

TEST(Fixture, ServiceEndsWhenItsParentDies) {
  // The service is started by a forked process that exits at once, and its pid comes back through
  // the pipe. The parent closes its own write end, so the read ends instead of blocking if the
  // fork dies without writing.
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  pid_t parent = ::fork();
  ASSERT_GE(parent, 0);
  if (parent == 0) {
    ::close(fds[0]);
    auto svc = LocalService::start();
    pid_t pid = svc.ok() ? svc->pid() : -1;
    (void)!::write(fds[1], &pid, sizeof pid);
    ::_exit(0);  // no destructor: like a crashed test
  }
  ::close(fds[1]);
  pid_t svc_pid = -1;
  ASSERT_EQ(::read(fds[0], &svc_pid, sizeof svc_pid), static_cast<ssize_t>(sizeof svc_pid));
  ::close(fds[0]);
  ::waitpid(parent, nullptr, 0);
  // The fork sends -1 when its service did not start.
  ASSERT_GT(svc_pid, 0);
  // The service is a grandchild, so waitpid cannot be used on it; polling /proc also accepts a
  // zombie that its new parent has not reaped.
  EXPECT_TRUE(ends_within(svc_pid, std::chrono::seconds(5)));
}

TEST(Fixture, RequestLogClears) {
  auto svc = LocalService::start();
  ASSERT_TRUE(svc.ok()) << svc.error().full();
  testing::fetch(svc->url("127.0.0.1", "/a"));
  testing::fetch(svc->url("127.0.0.1", "/b"));
  auto log = svc->requests();
  ASSERT_TRUE(log.ok()) << log.error().full();
  ASSERT_EQ(log->size(), 2u);
  EXPECT_EQ((*log)[0].target, "/a");
  EXPECT_EQ((*log)[1].seq, (*log)[0].seq + 1);
  ASSERT_TRUE(svc->clear_requests().ok());
  log = svc->requests();
  ASSERT_TRUE(log.ok());
  EXPECT_TRUE(log->empty());
}

}  // namespace
}  // namespace localsvc

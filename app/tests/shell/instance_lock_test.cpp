// The single-instance lock on a loopback port.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "shell/instance_lock.h"

namespace {

// A free port for this test, so a running client on the real one is no bother.
std::uint16_t free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // The port stays zero from the initialiser, which asks the kernel to pick a free one;
  // getsockname then reads back which it chose.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  // The port in the address is in network byte order, while acquire and try_bind take it in host
  // order.
  return ntohs(a.sin_port);
}

// Three outcomes are told apart: a lock held, a refusal, and for an administrator neither, which
// means going on without the lock.
TEST(InstanceLock, OnlyOneHolderAndTheSecondIsRefusedUnlessAdmin) {
  const std::uint16_t port = free_port();
  auto first = instance_lock::acquire(false, port);
  ASSERT_TRUE(first.lock.has_value());
  EXPECT_FALSE(first.refuse);

  // The refusal message goes to standard error, so it is captured around this one call.
  testing::internal::CaptureStderr();
  auto second = instance_lock::acquire(false, port);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_FALSE(second.lock.has_value());
  EXPECT_TRUE(second.refuse);
  EXPECT_NE(err.find("Quellmont is already running on this device.\n"), std::string::npos);

  auto admin = instance_lock::acquire(true, port);
  EXPECT_FALSE(admin.lock.has_value());
  EXPECT_FALSE(admin.refuse);

  // The holder's socket must be closed before the same port can be taken again.
  first.lock.reset();
  auto again = instance_lock::acquire(false, port);
  EXPECT_TRUE(again.lock.has_value()) << "closing the socket releases the lock";
}

TEST(InstanceLock, AnyOtherListenerCountsAsAnotherInstance) {
  const std::uint16_t port = free_port();
  const int other = ::socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  ::setsockopt(other, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(other, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  // On Linux, sockets with SO_REUSEADDR may share a bound address as long as none of them listens,
  // so the listen call is what makes the port really taken.
  ASSERT_EQ(::listen(other, 1), 0);
  testing::internal::CaptureStderr();
  auto r = instance_lock::acquire(false, port);
  testing::internal::GetCapturedStderr();
  EXPECT_TRUE(r.refuse);
  ::close(other);
}

// A child that inherited the descriptor across exec would keep the port bound after this process
// had gone, and the next start would be refused.
TEST(InstanceLock, ChildProcessesDoNotInheritTheSocket) {
  auto lock = instance_lock::try_bind(free_port());
  ASSERT_TRUE(lock.has_value());
  EXPECT_TRUE(::fcntl(lock->fd(), F_GETFD) & FD_CLOEXEC);
}

}  // namespace

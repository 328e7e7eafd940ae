/*
 * Uses a listening socket on a loopback port as the mark of the running instance. acquire asks
 * try_bind for the port and, on failure, decides by role between going on without a lock and
 * refusing.
 */
#include "shell/instance_lock.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>

#include "utils/log.h"


namespace instance_lock {

Lock& Lock::operator=(Lock&& o) noexcept {
  if (this != &o) {
    // The listener held so far is closed first, or its port would stay taken with no owner left to
    // free it.
    if (fd_ >= 0) ::close(fd_);
    fd_ = o.fd_;
    o.fd_ = -1;
  }
  return *this;
}

Lock::~Lock() {
  if (fd_ >= 0) ::close(fd_);
}

std::optional<Lock> try_bind(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::nullopt;
  // Owned from here on, so the failing returns below close the socket too.
  Lock lock(fd);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // No SO_REUSEADDR: a second listener on the port must fail.
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) return std::nullopt;
  if (::listen(fd, 1) != 0) return std::nullopt;
  return lock;
}

Outcome acquire(bool is_admin, std::uint16_t port) {
  Outcome out;
  out.lock = try_bind(port);
  if (out.lock || is_admin) return out;
  QM_WARN("quellmont_desktop", "another Quellmont instance is already running — refusing to start");
  std::fputs("Quellmont is already running on this device.\n", stderr);
  std::fflush(stderr);
  out.refuse = true;
  return out;
}

}  // namespace instance_lock

// A byte pipe between two network namespaces: one side listens (TCP on a
// loopback address, or a unix socket), and each connection it takes is
// joined to a fresh connection of the other side (a unix socket, or TCP on
// 127.0.0.1). A unix socket's path is seen from every namespace that shares
// the file system, so a client in a namespace of its own reaches the local
// service through it without any non-loopback address. TLS passes through
// untouched. Plain POSIX sockets and one thread per connection: a test has
// a handful of connections.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace party::testing {

inline int unix_socket(const std::string& path, bool listen_on) {
  sockaddr_un a{};
  if (path.size() >= sizeof(a.sun_path)) return -1;
  a.sun_family = AF_UNIX;
  std::memcpy(a.sun_path, path.c_str(), path.size() + 1);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  const auto* sa = reinterpret_cast<const sockaddr*>(&a);
  if (listen_on) {
    ::unlink(path.c_str());
    if (::bind(fd, sa, sizeof(a)) == 0 && ::listen(fd, 64) == 0) return fd;
  } else if (::connect(fd, sa, sizeof(a)) == 0) {
    return fd;
  }
  ::close(fd);
  return -1;
}

// TCP on a loopback address ("127.0.0.1" or "::1").
inline int tcp_socket(const std::string& address, std::uint16_t port, bool listen_on) {
  const bool v6 = address.find(':') != std::string::npos;
  sockaddr_storage s{};
  socklen_t len = 0;
  if (v6) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&s);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(port);
    if (::inet_pton(AF_INET6, address.c_str(), &a->sin6_addr) != 1) return -1;
    len = sizeof(*a);
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&s);
    a->sin_family = AF_INET;
    a->sin_port = htons(port);
    if (::inet_pton(AF_INET, address.c_str(), &a->sin_addr) != 1) return -1;
    len = sizeof(*a);
  }
  const int fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  const auto* sa = reinterpret_cast<const sockaddr*>(&s);
  if (listen_on) {
    const int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    if (v6) ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof(one));
    if (::bind(fd, sa, len) == 0 && ::listen(fd, 64) == 0) return fd;
  } else if (::connect(fd, sa, len) == 0) {
    return fd;
  }
  ::close(fd);
  return -1;
}

class Bridge {
 public:
  // Takes the listening socket; `dial` opens the other side for each
  // connection (-1: the connection is closed at once).
  Bridge(int listener, std::function<int()> dial) : listener_(listener), dial_(std::move(dial)) {
    accepting_ = std::thread([this] { accept_loop(); });
  }
  ~Bridge() {
    stopping_ = true;
    ::shutdown(listener_, SHUT_RDWR);
    accepting_.join();
    ::close(listener_);
    std::vector<std::thread> pumps;
    {
      std::lock_guard lock(mu_);
      for (int fd : open_) ::shutdown(fd, SHUT_RDWR);
      pumps = std::move(pumps_);
    }
    for (auto& t : pumps) t.join();
  }
  Bridge(const Bridge&) = delete;
  Bridge& operator=(const Bridge&) = delete;

  int connections() const { return taken_.load(); }

 private:
  void accept_loop() {
    while (!stopping_) {
      const int in = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (in < 0) {
        if (errno == EINTR || errno == ECONNABORTED) continue;
        return;
      }
      const int out = dial_();
      if (out < 0) {
        ::close(in);
        continue;
      }
      ++taken_;
      std::lock_guard lock(mu_);
      open_.push_back(in);
      open_.push_back(out);
      pumps_.emplace_back([this, in, out] { pump(in, out); });
    }
  }

  // Both directions until both have ended; an end on one side is passed on
  // as a half close, so a TLS close_notify and the reply still get through.
  void pump(int a, int b) {
    bool a_open = true;
    bool b_open = true;
    char buf[16384];
    while (a_open || b_open) {
      pollfd p[2] = {{a, static_cast<short>(a_open ? POLLIN : 0), 0}, {b, static_cast<short>(b_open ? POLLIN : 0), 0}};
      if (::poll(p, 2, -1) < 0) {
        if (errno == EINTR) continue;
        break;
      }
      bool failed = false;
      for (int i = 0; i < 2 && !failed; ++i) {
        const int from = i == 0 ? a : b;
        const int to = i == 0 ? b : a;
        bool& open = i == 0 ? a_open : b_open;
        if (!open || (p[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
        const ssize_t n = ::read(from, buf, sizeof(buf));
        if (n <= 0) {
          open = false;
          ::shutdown(to, SHUT_WR);
          if (n < 0) failed = true;
          continue;
        }
        for (ssize_t done = 0; done < n;) {
          const ssize_t w = ::send(to, buf + done, static_cast<std::size_t>(n - done), MSG_NOSIGNAL);
          if (w <= 0) {
            failed = true;
            break;
          }
          done += w;
        }
      }
      if (failed) break;
    }
    std::lock_guard lock(mu_);
    std::erase(open_, a);
    std::erase(open_, b);
    ::close(a);
    ::close(b);
  }

  const int listener_;
  const std::function<int()> dial_;
  std::atomic<bool> stopping_{false};
  std::atomic<int> taken_{0};
  std::thread accepting_;
  std::mutex mu_;
  std::vector<int> open_;            // mu_
  std::vector<std::thread> pumps_;   // mu_
};

}  // namespace party::testing

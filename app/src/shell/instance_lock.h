// Single instance per machine: a TCP listener on 127.0.0.1:47923 held for the
// whole run. The port is the only coordination between instances.
//
// Thread: main thread at start-up. The socket is close-on-exec, so programs
// the application starts never inherit (and keep) the lock.
#pragma once

#include <cstdint>
#include <optional>

namespace instance_lock {

inline constexpr std::uint16_t kPort = 47923;

// The held listener; closing it (destruction) releases the lock.
class Lock {
 public:
  explicit Lock(int fd) : fd_(fd) {}
  Lock(Lock&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  Lock& operator=(Lock&& o) noexcept;
  Lock(const Lock&) = delete;
  Lock& operator=(const Lock&) = delete;
  ~Lock();
  int fd() const { return fd_; }

 private:
  int fd_;
};

// Binds and listens on 127.0.0.1:port; nullopt when that fails for any reason.
std::optional<Lock> try_bind(std::uint16_t port = kPort);

struct Outcome {
  std::optional<Lock> lock;  // empty for an admin without the lock, or a refusal
  bool refuse = false;       // true: end main with status 0
};

// Start-up step: takes the lock; when it is held elsewhere an admin goes on
// without it, anyone else is refused: the warning is logged and
// "Quellmont is already running on this device." printed on standard error.
Outcome acquire(bool is_admin, std::uint16_t port = kPort);

}  // namespace instance_lock

// Last-resort exits for a process whose UI thread may be stuck: a shutdown
// asked for (a signal, a lost display) must end the process and free its
// instance lock even when the event loop never runs again.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace exit_watch {

// A thread of its own, asleep until `trigger()`; then, unless the object is
// destroyed within `limit`, it runs `expire` (by default: logs and ends the
// process with status 1 without unwinding). `trigger()` is
// async-signal-safe and may be called any number of times; the limit runs
// from the first.
class Deadline {
 public:
  explicit Deadline(std::chrono::milliseconds limit, std::function<void()> expire = {});
  ~Deadline();
  Deadline(const Deadline&) = delete;
  Deadline& operator=(const Deadline&) = delete;

  void trigger() noexcept;

 private:
  void loop();
  std::chrono::milliseconds limit_;
  std::function<void()> expire_;
  int fds_[2] = {-1, -1};
  std::thread thread_;
};

// Watches `fd` from a thread of its own, asleep until the peer hangs up or
// the descriptor fails; then runs `lost` on that thread, once. The
// descriptor stays the caller's. Stops when destroyed.
class HangupWatch {
 public:
  HangupWatch(int fd, std::function<void()> lost);
  ~HangupWatch();
  HangupWatch(const HangupWatch&) = delete;
  HangupWatch& operator=(const HangupWatch&) = delete;

 private:
  int stop_[2] = {-1, -1};
  std::thread thread_;
};

}  // namespace exit_watch

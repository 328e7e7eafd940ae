/*
 * Runs two kinds of watcher thread that sleep in poll and are woken through a non-blocking pipe.
 * One-byte messages steer them: 't' starts the countdown of a Deadline, 'q' stops either kind.
 * Both destructors send 'q', join the thread and only then close the pipe, so no thread polls a
 * closed descriptor.
 */
#include "shell/exit_watch.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "shell/logging.h"

namespace exit_watch {
namespace {

constexpr const char* kTarget = "quellmont_desktop";

// Restricted to write(), which a signal handler may call. A negative descriptor means the pipe was
// never made, and the call does nothing.
void write_byte(int fd, char b) noexcept {
  if (fd < 0) return;
  while (::write(fd, &b, 1) < 0 && errno == EINTR) {
  }
}

// Reads what is waiting; the last byte, or 0 on end of file.
char drain(int fd) {
  char buf[16];
  char last = 0;
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      // The last byte wins: "ttq" read in one go returns 'q', so a stop beats earlier triggers.
      last = buf[n - 1];
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    return n == 0 ? 0 : last;  // EAGAIN: all read
  }
}

}  // namespace

Deadline::Deadline(std::chrono::milliseconds limit, std::function<void()> expire)
    : limit_(limit), expire_(std::move(expire)) {
  // Without a pipe no thread starts, and trigger() and the destructor find nothing to do.
  if (::pipe2(fds_, O_CLOEXEC | O_NONBLOCK) != 0) {
    fds_[0] = fds_[1] = -1;
    return;
  }
  thread_ = std::thread([this] { loop(); });
}

Deadline::~Deadline() {
  write_byte(fds_[1], 'q');
  if (thread_.joinable()) thread_.join();
  for (int fd : fds_)
    if (fd >= 0) ::close(fd);
}

void Deadline::trigger() noexcept { write_byte(fds_[1], 't'); }

void Deadline::loop() {
  pthread_setname_np(pthread_self(), "qm-exit-watch");
  pollfd p{fds_[0], POLLIN, 0};
  bool armed = false;
  auto until = std::chrono::steady_clock::time_point::max();
  for (;;) {
    int wait_ms = -1;
    if (armed) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      // A deadline already past gives a negative count, which poll would take as "wait forever"; 0
      // makes it return at once.
      wait_ms = static_cast<int>(std::max<long long>(0, left.count()));
    }
    const int n = ::poll(&p, 1, wait_ms);
    if (n < 0 && errno == EINTR) continue;
    if (n == 0 && armed) break;
    const char got = drain(fds_[0]);
    if (got == 'q' || got == 0) return;
    if (got == 't' && !armed) {
      armed = true;
      until = std::chrono::steady_clock::now() + limit_;
    }
  }
  if (expire_) {
    // Runs on the watcher thread, so it must not destroy this object: the destructor would join
    // its own thread.
    expire_();
    return;
  }
  QM_ERROR(kTarget, "shutdown did not finish within {} ms; exiting now", limit_.count());
  ::_exit(1);
}

HangupWatch::HangupWatch(int fd, std::function<void()> lost) {
  if (fd < 0 || ::pipe2(stop_, O_CLOEXEC | O_NONBLOCK) != 0) {
    stop_[0] = stop_[1] = -1;
    return;
  }
  // The descriptor is captured by number, so the caller must keep it open until this object is
  // gone.
  thread_ = std::thread([this, fd, lost = std::move(lost)] {
    pthread_setname_np(pthread_self(), "qm-display-watch");
    // No events asked for on the watched descriptor: poll still reports a
    // hang-up or an error, and nothing else wakes this thread.
    pollfd p[2] = {{fd, 0, 0}, {stop_[0], POLLIN, 0}};
    for (;;) {
      const int n = ::poll(p, 2, -1);
      if (n < 0 && errno == EINTR) continue;
      // The stop pipe is checked first, so a hang-up seen in the same wake-up as a stop does not
      // run `lost`.
      if (n < 0 || p[1].revents != 0) return;
      if ((p[0].revents & (POLLHUP | POLLERR | POLLNVAL)) != 0) break;
    }
    if (lost) lost();
  });
}

HangupWatch::~HangupWatch() {
  write_byte(stop_[1], 'q');
  if (thread_.joinable()) thread_.join();
  for (int fd : stop_)
    if (fd >= 0) ::close(fd);
}

}  // namespace exit_watch

// mpv as the outside anchor, driven over its JSON IPC:
//   mpv --no-config --vo=null --ao=null --hwdec=no --tls-ca-file=CA URL
// (plus --input-ipc-server and --keep-open=always). The lines are read with a
// deadline on the calling thread, so arrival times are not bound to an event
// loop.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "child.h"

namespace bench {

class Mpv {
 public:
  Mpv() = default;
  Mpv(const Mpv&) = delete;
  Mpv& operator=(const Mpv&) = delete;
  ~Mpv();

  // Starts mpv on `url` with its IPC on the Unix socket `socket` and the
  // `extra` options; false when the socket never opened.
  bool start(const std::string& url, const std::string& socket, const std::vector<std::string>& extra = {});
  pid_t pid() const { return child_.pid(); }

  void send(const std::string& command);
  // The next line containing `needle`, or nothing at the deadline.
  std::optional<std::string> wait_line(const std::string& needle, std::chrono::steady_clock::time_point deadline);
  std::optional<double> playback_time();
  void set_pause(bool paused);
  // Its clock past 0.3 s, asked every 50 ms for 10 s.
  bool wait_playing();

  struct Seek {
    double ms = 0;      // the command to its "playback-restart" event
    double cpu_ms = 0;  // mpv's threads meanwhile
    double landed_s = -1;
  };
  // "seek T absolute", timed to "playback-restart".
  std::optional<Seek> seek(double target_s);
  // From paused: playing for `before`, the seek, playing for `after`, paused again.
  std::optional<Seek> seek_playing(double target_s, std::chrono::milliseconds before, std::chrono::milliseconds after);

 private:
  Child child_;
  int fd_ = -1;
  int request_ = 0;
  std::string socket_, buffer_;
};

// CPU time of every live thread of `pid` in seconds (schedstat: nanoseconds,
// unlike the tick-rounded times of /proc/PID/stat).
double process_cpu_s(pid_t pid);

bool mpv_installed();

}  // namespace bench

// CPU time and peak resident set, of this process and of a live child.
#pragma once

#include <cstdlib>
#include <fstream>
#include <string>

#include <sys/resource.h>
#include <sys/time.h>
#include <sys/types.h>

namespace playback::testing {

inline double seconds_of(const timeval& t) { return t.tv_sec + t.tv_usec / 1e6; }

// User + system time of this process so far, all threads.
inline double self_cpu_s() {
  rusage r{};
  getrusage(RUSAGE_SELF, &r);
  return seconds_of(r.ru_utime) + seconds_of(r.ru_stime);
}

// Peak resident set of this process in KiB.
inline long self_peak_rss_kib() {
  rusage r{};
  getrusage(RUSAGE_SELF, &r);
  return r.ru_maxrss;
}

// Peak resident set of a live process since its exec (VmHWM), in KiB; 0
// once it is gone. A spawned child's rusage would count the parent's pages
// it started from.
inline long pid_peak_rss_kib(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::atol(line.c_str() + 6);
  return 0;
}

}  // namespace playback::testing

// ASS_PROFILE: when the variable is set (read once per thread), the event
// layout prints the milliseconds of each phase to standard error.
#pragma once

#include <chrono>
#include <string_view>

namespace player::renderers::subtitle::ass {

bool profiling_enabled();

class PhaseClock {
 public:
  PhaseClock() : on_(profiling_enabled()), last_(std::chrono::steady_clock::now()) {}
  // Prints "  [ass prof] <phase>: <ms> ms" and restarts when profiling is on.
  void mark(std::string_view phase);

 private:
  bool on_;
  std::chrono::steady_clock::time_point last_;
};

}  // namespace player::renderers::subtitle::ass

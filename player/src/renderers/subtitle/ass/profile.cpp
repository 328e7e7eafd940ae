/*
 * Times the phases of a job: each mark reports the time since the previous one, or since
 * construction.
 */
#include "renderers/subtitle/ass/profile.h"

#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>

#include "utils/utf8.h"

namespace player::renderers::subtitle::ass {

bool profiling_enabled() {
  thread_local const bool on = [] {
    const char* v = std::getenv("ASS_PROFILE");
    return v != nullptr && utf8::valid(v);
  }();
  return on;
}

void PhaseClock::mark(std::string_view phase) {
  if (!on_) return;
  const auto now = std::chrono::steady_clock::now();
  const double ms = std::chrono::duration<double, std::milli>(now - last_).count();
  fmt::print(stderr, "  [ass prof] {}: {:.2f} ms\n", phase, ms);
  // now was read before printing, so the print itself counts towards the next phase.
  last_ = now;
}

}  // namespace player::renderers::subtitle::ass

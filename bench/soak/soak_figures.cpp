/*
 * Snapshots the process's own memory, threads and open descriptors, fits a growth rate to a series
 * of such samples and formats one as text; take leaves the picture and budget figures at zero, for
 * its caller to set.
 */
#include "soak_figures.h"

#include <dirent.h>

#include <algorithm>

#include <fmt/format.h>

#include "bench_run.h"
#include "utils/memory.h"

namespace soak {
namespace {

uint32_t entries(const char* dir) {
  DIR* d = ::opendir(dir);
  if (!d) return 0;
  uint32_t n = 0;
  // For /proc/self/fd the count includes the descriptor that opendir itself holds during the read.
  while (dirent* e = ::readdir(d))
    if (e->d_name[0] != '.') ++n;
  ::closedir(d);
  return n;
}

}  // namespace

Sample take(double t_s) {
  Sample s;
  s.t_s = t_s;
  s.rss_mib = static_cast<double>(bench::current_rss_kib()) / 1024.0;
  const auto a = player::memory::allocator_figures();
  s.taken_mib = static_cast<double>(a.taken) / 1048576.0;
  s.in_use_mib = static_cast<double>(a.in_use) / 1048576.0;
  s.resident_mib = static_cast<double>(a.resident) / 1048576.0;
  s.arenas = a.arenas;
  s.threads = entries("/proc/self/task");
  s.fds = entries("/proc/self/fd");
  return s;
}

double rss_slope_mib_h(const std::vector<Sample>& s, double from_s) {
  return slope_mib_h(s, from_s, [](const Sample& x) { return x.rss_mib; });
}

double slope_mib_h(const std::vector<Sample>& s, double from_s, double (*figure)(const Sample&)) {
  double n = 0, sx = 0, sy = 0, sxx = 0, sxy = 0;
  for (const auto& x : s) {
    if (x.t_s < from_s) continue;
    const double h = x.t_s / 3600.0;
    n += 1;
    sx += h;
    const double y = figure(x);
    sy += y;
    sxx += h * h;
    sxy += h * y;
  }
  // Fewer than three samples, or samples all at one time (d is 0), give 0 instead of a division by
  // zero. With 100, 110 and 120 MiB at 0, 1800 and 3600 s, d is 3 * 1.25 - 1.5 * 1.5 = 1.5 and the
  // slope is (3 * 175 - 1.5 * 330) / 1.5 = 20.
  const double d = n * sxx - sx * sx;
  return n < 3 || d == 0 ? 0 : (n * sxy - sx * sy) / d;
}

std::string line(const Sample& s) {
  return fmt::format(
      "t {:6.0f} s  rss {:7.1f} MiB  allocator taken {:7.1f} / resident {:7.1f} / in use {:7.1f} MiB ({} arenas, "
      "{:.1f} kept unused, {:.1f} reserved unused)  threads {}  fds {}  pictures {:.1f} / {:.0f} MiB (alive {:.1f})",
      s.t_s, s.rss_mib, s.taken_mib, s.resident_mib, s.in_use_mib, s.arenas, std::max(0.0, s.resident_mib - s.in_use_mib),
      s.taken_mib - s.in_use_mib, s.threads, s.fds, s.pictures_mib, s.budget_mib, s.pictures_alive_mib);
}

}  // namespace soak

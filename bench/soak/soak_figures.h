// What a long journey samples of its own process, and the summary lines.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace soak {

struct Sample {
  double t_s = 0;        // since the journey began
  double rss_mib = 0;
  double taken_mib = 0;  // the allocator's reserve (malloc_info)
  double in_use_mib = 0;
  double resident_mib = 0;  // of the reserve, the pages really in memory
  uint32_t arenas = 0;
  uint32_t threads = 0;
  uint32_t fds = 0;
  double pictures_mib = 0;  // held by the image cache (grids)
  double budget_mib = 0;
  double pictures_alive_mib = 0;  // every decoded picture not let go
};

Sample take(double t_s);
// Least squares slope of RSS in MiB per hour over the samples from `from_s`.
double rss_slope_mib_h(const std::vector<Sample>& s, double from_s);
// The same of another figure of the samples.
double slope_mib_h(const std::vector<Sample>& s, double from_s, double (*figure)(const Sample&));
// "rss 512.0 MiB  allocator taken 400.1 / resident 360.0 / in use 350.2 MiB
// (4 arenas, 10.0 kept unused, 49.9 reserved unused)  ...": kept unused is
// resident - in use, what the allocator holds in memory without using it.
std::string line(const Sample& s);

}  // namespace soak

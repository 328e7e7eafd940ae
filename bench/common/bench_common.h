// Pieces the hand-run catalogue benchmarks share: process figures, one run
// per child process, quantiles, and the home page's catalogue-to-filled
// measurement (the anchor other page figures are compared with).
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace bench {

double cpu_seconds();  // this process, user + system
long peak_rss_kib();   // this process
std::string load_average();  // the three figures of /proc/loadavg

// The q-quantile (0.5: the median) by rank; 0 for no values.
double quantile(std::vector<double> v, double q);

// Runs `self` with `args`, XDG_CACHE_HOME set to `cache`; its standard
// output, or nothing when it could not start or did not exit with 0.
std::optional<std::string> run_child(const std::string& self, const std::vector<std::string>& args,
                                     const std::filesystem::path& cache);

// One home run in this process, as bench/home measures it: a stored session,
// the home catalogue loaded against the service at `api_url` and pushed into
// the window on screen until every hero backdrop and row poster is in place.
// Prints "wall cpu rss_kib window" (window: until the markup was shown) and
// ends the process. `vulkan` puts the window on Vulkan (as the application
// does) instead of the toolkit's default. `shot`: a file for the filled frame.
[[noreturn]] void home_once(const std::string& api_url, const std::string& origin, bool vulkan,
                            const char* shot = nullptr);

}  // namespace bench

// Fresh-process runs: a benchmark re-executes itself with "--one MODE ..." for
// each sample, with its own image cache folder, and reads the figures the
// child prints, one sample a line of numbers.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace bench {

using Line = std::vector<double>;

// Runs `self` with `args` and XDG_CACHE_HOME=`cache`; the lines of numbers it
// printed, or nothing when it failed (its exit status on stderr).
std::optional<std::vector<Line>> run_self(const char* self, const std::filesystem::path& cache,
                                          const std::vector<std::string>& args);

// Prints `fields` as one line of numbers and flushes (what run_self reads).
void emit(const Line& fields);

// The q-quantile by rank (0.5: median, 0.95: p95) of `v`; 0 when empty.
double quantile(std::vector<double> v, double q);

// "load average 1.23 1.10 0.98" as /proc/loadavg says it.
std::string load_average();

}  // namespace bench

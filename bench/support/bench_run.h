// Fresh-process runs: a benchmark re-executes itself with "--one MODE ..." for
// each sample, with its own image cache folder, and reads the figures the
// child prints, one sample a line of numbers.
#pragma once

#include <filesystem>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace bench {

using Line = std::vector<double>;

// Runs `self` with `args` and XDG_CACHE_HOME=`cache`; the lines of numbers it
// printed, or nothing when it failed (its exit status on stderr).
std::optional<std::vector<Line>> run_self(const char* self, const std::filesystem::path& cache,
                                          const std::vector<std::string>& args);

// The lines of numbers in `text`.
std::vector<Line> lines_of(const std::string& text);

// Prints `fields` as one line of numbers and flushes (what run_self reads).
void emit(const Line& fields);

// The q-quantile by rank (0.5: median, 0.95: p95) of `v`; 0 when empty.
double quantile(std::vector<double> v, double q);

// The median (of an even count, the mean of the middle two) and the p90
// (the ceil(0.9 n)-th by rank) of `v`; `none` for both when it is empty.
struct Figures {
  double median = -1, p90 = -1;
};
Figures figures(std::vector<double> v, double none = -1);
double median(std::vector<double> v);

// `key` of each sample that has it (a negative value: not seen).
template <class S, class F>
std::vector<double> seen(const std::vector<S>& samples, F key) {
  std::vector<double> out;
  for (const auto& s : samples)
    if (key(s) >= 0) out.push_back(key(s));
  return out;
}

// A side's sample kept, or its failure counted.
template <class S>
void keep(std::optional<S> sample, std::vector<S>& into, int& failed) {
  if (sample) {
    into.push_back(std::move(*sample));
  } else {
    ++failed;
  }
}

// One round's sides in turn: in order on even rounds, backwards on odd ones.
void alternate(int round, std::initializer_list<std::function<void()>> sides);
// One round's sides in turn, starting at the (round mod n)-th.
void rotate(int round, std::initializer_list<std::function<void()>> sides);

// The time stamp in s of the first line of a timestamped log (mpv's
// --log-file: "[  1.234][v][cplayer] ...") containing `needle`; -1 when none does.
double log_stamp_s(const std::filesystem::path& log, std::string_view needle);

// "1.23 1.10 0.98" as /proc/loadavg says it.
std::string load_figures();
// "load average 1.23 1.10 0.98".
std::string load_average();

// Seconds of user and system time of this process.
double cpu_seconds();
// Peak and current resident set of this process, KiB.
long peak_rss_kib();
long current_rss_kib();

}  // namespace bench

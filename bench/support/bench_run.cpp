/*
 * Collects benchmark samples from fresh child processes and reduces them to figures. A child
 * prints its numbers with emit; run_self starts it through run_child, and lines_of turns the
 * captured text back into vectors. The rest summarises samples, orders the sides of a round so
 * that none keeps the same place, and reads load, CPU time and memory of the machine or process.
 */
#include "bench_run.h"

#include <sys/resource.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "child.h"

namespace bench {

std::optional<std::vector<Line>> run_self(const char* self, const std::filesystem::path& cache,
                                          const std::vector<std::string>& args) {
  ChildLaunch launch{.argv = {self, "--one"}, .env = {{"XDG_CACHE_HOME", cache.string()}}};
  launch.argv.insert(launch.argv.end(), args.begin(), args.end());
  auto run = run_child(std::move(launch));
  if (!run) return std::nullopt;
  if (!run->exit.ok()) {
    // The code is -1 when a signal ended the child.
    std::fprintf(stderr, "%s --one %s: exit status %d\n", self, args.empty() ? "" : args[0].c_str(), run->exit.code());
    return std::nullopt;
  }
  return lines_of(run->out);
}

std::vector<Line> lines_of(const std::string& text) {
  std::vector<Line> out;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream in(line);
    Line l;
    // Reading stops at the first word that is no number, so "12 ms" yields 12, and a line starting
    // with plain text yields nothing and is dropped.
    for (double v; in >> v;) l.push_back(v);
    if (!l.empty()) out.push_back(std::move(l));
  }
  return out;
}

void emit(const Line& fields) {
  // Six significant digits survive the trip: 1234567 is read back as 1234570.
  for (std::size_t i = 0; i < fields.size(); ++i) std::printf("%s%.6g", i ? " " : "", fields[i]);
  std::printf("\n");
  std::fflush(stdout);
}

double quantile(std::vector<double> v, double q) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  // The index is cut to the last element, which q = 1 would otherwise pass. No averaging here: 1,
  // 2, 3, 4 at 0.5 gives 3, where figures gives 2.5.
  return v[std::min(v.size() - 1, static_cast<std::size_t>(q * double(v.size())))];
}

Figures figures(std::vector<double> v, double none) {
  if (v.empty()) return {none, none};
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  const double median = n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
  // Rank to index, hence the - 1: for n = 5, ceil(4.5) - 1 = 4, the largest value.
  const auto p90 = static_cast<std::size_t>(std::ceil(0.9 * static_cast<double>(n))) - 1;
  return {median, v[std::min(p90, n - 1)]};
}

double median(std::vector<double> v) { return figures(std::move(v)).median; }

void alternate(int round, std::initializer_list<std::function<void()>> sides) {
  if (round % 2 == 0) {
    for (const auto& side : sides) side();
  } else {
    for (auto it = sides.end(); it != sides.begin();) (*--it)();
  }
}

void rotate(int round, std::initializer_list<std::function<void()>> sides) {
  const std::size_t n = sides.size();
  // Round 1 of three sides runs 1, 2, 0. An empty list never reaches the modulo.
  for (std::size_t k = 0; k < n; ++k) sides.begin()[(static_cast<std::size_t>(round) + k) % n]();
}

double log_stamp_s(const std::filesystem::path& log, std::string_view needle) {
  std::ifstream f(log);
  std::string line;
  while (std::getline(f, line))
    if (line.find(needle) != std::string::npos && line.size() > 1 && line[0] == '[') return std::atof(line.c_str() + 1);
  return -1;
}

std::string load_figures() {
  std::ifstream f("/proc/loadavg");
  double a = 0, b = 0, c = 0;
  f >> a >> b >> c;
  char out[64];
  std::snprintf(out, sizeof out, "%.2f %.2f %.2f", a, b, c);
  return out;
}

std::string load_average() { return "load average " + load_figures(); }

double cpu_seconds() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

long peak_rss_kib() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}

long current_rss_kib() {
  std::ifstream f("/proc/self/status");
  for (std::string line; std::getline(f, line);)
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  return 0;
}

}  // namespace bench

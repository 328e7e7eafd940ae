// The settings page's cache size text: font_cache::size_bytes over a folder
// of 10,000 files against `du -sb` on the same folder. The files are sparse
// (sizes 16 KiB to 16 MiB, as fonts are), since both read only metadata.
// Each round, in a rotating order: the call in this process, the call in a
// fresh process of this binary ("--one", exec included, as du's is) and du.
// Medians of wall and CPU time; peak RSS of the processes (wait4).
//
//   build/bench/settings/font_cache_size_bench [rounds] [files]
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench_run.h"
#include "child.h"
#include "prefs/font_cache.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using bench::cpu_seconds;

namespace {

// One measurement of any of the three ways. The byte count is kept so that main can check that
// they measured the same folder.
struct Sample {
  double wall = 0, cpu = 0;
  long rss_kib = 0;
  std::uint64_t bytes = 0;
};

// Runs argv to its end with stdout read; wall from its start to reaped.
bool run(const std::vector<std::string>& args, Sample& out, std::string& printed) {
  // Returns false when the child cannot be started, leaving the sample as it was, and also when it
  // ends badly, by then with the figures filled in.
  const auto t0 = Clock::now();
  auto r = bench::run_child({.argv = args});
  if (!r) return false;
  out.wall = std::chrono::duration<double>(Clock::now() - t0).count();
  out.cpu = r->exit.cpu_s();
  out.rss_kib = r->exit.ru.ru_maxrss;
  printed = std::move(r->out);
  return r->exit.ok();
}

}  // namespace

int main(int argc, char** argv) {
  // The mode in which this binary runs itself as the fresh process. It comes before the normal
  // arguments are read, and it finds the same folder because the child inherits XDG_CACHE_HOME
  // from the parent.
  if (argc == 2 && std::string(argv[1]) == "--one") {
    std::printf("%llu\n", static_cast<unsigned long long>(font_cache::size_bytes()));
    return 0;
  }
  // At least 5 rounds and 1 file; text that is no number counts as 0 and is raised to these
  // limits.
  const int rounds = std::max(5, argc > 1 ? std::atoi(argv[1]) : 21);
  const int files = std::max(1, argc > 2 ? std::atoi(argv[2]) : 10'000);
  // A private cache root for this process. The environment variable is set before font_cache::dir
  // is first called, so the folder lies under this root and not in the user's real cache, and the
  // removal at the end touches only this tree.
  const fs::path base = fs::temp_directory_path() / ("qm-font-size-bench-" + std::to_string(::getpid()));
  ::setenv("XDG_CACHE_HOME", base.c_str(), 1);
  auto folder = font_cache::dir();
  if (!folder) {
    std::fprintf(stderr, "folder: %s\n", folder.error().full().c_str());
    return 1;
  }
  std::uint64_t expected = 0;
  // A fixed start value gives the same names and sizes in each run, so results can be compared
  // between runs.
  std::uint32_t seed = 12345;
  for (int i = 0; i < files; ++i) {
    // Unsigned arithmetic wraps at 32 bits by design. The size is taken from the top bits because
    // the low bits of such a generator repeat after short periods.
    seed = seed * 1'664'525u + 1'013'904'223u;
    // The % binds tighter than the shift, so the shift count is 0 to 10: 16,384 shifted by 10 is
    // 16,777,216. The top 10 bits of the seed, 0 to 1023, choose it.
    const off_t size = off_t{16384} << (seed >> 22) % 11;  // 16 KiB .. 16 MiB
    char name[64];
    // The index in front makes each name unique even if a seed value were to repeat.
    std::snprintf(name, sizeof name, "%08x%08x.font", static_cast<unsigned>(i), seed);
    const int fd = ::open((*folder / name).c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
    // Setting the length without writing data is what makes the file sparse: its size is right,
    // but creating thousands of them stays cheap.
    if (fd < 0 || ::ftruncate(fd, size) != 0) {
      std::fprintf(stderr, "cannot make %s\n", name);
      return 1;
    }
    ::close(fd);
    expected += std::uint64_t(size);
  }
  // du counts the folder's own size too.
  struct stat folder_st {};
  // Taken after the files exist, because a folder's own size can grow with its entries.
  if (::stat(folder->c_str(), &folder_st) != 0) return 1;
  const auto dir_size = static_cast<std::uint64_t>(folder_st.st_size);

  std::printf("load average at start: %s\n", bench::load_figures().c_str());
  std::vector<Sample> call, proc, du;
  std::string printed;
  for (int r = 0; r < rounds; ++r) {
    for (int k = 0; k < 3; ++k) {
      // Round 0 runs the cases as 0, 1, 2, round 1 as 1, 2, 0 and round 2 as 2, 0, 1, so each way
      // goes first once in three rounds.
      switch ((r + k) % 3) {
        case 0: {
          Sample s;
          const double c0 = cpu_seconds();
          const auto t0 = Clock::now();
          s.bytes = font_cache::size_bytes();
          s.wall = std::chrono::duration<double>(Clock::now() - t0).count();
          s.cpu = cpu_seconds() - c0;
          call.push_back(s);
          break;
        }
        case 1: {
          Sample s;
          if (!run({argv[0], "--one"}, s, printed)) return 1;
          s.bytes = std::strtoull(printed.c_str(), nullptr, 10);
          proc.push_back(s);
          break;
        }
        default: {
          Sample s;
          if (!run({"du", "-sb", folder->string()}, s, printed)) return 1;
          // du prints the size, a tab and the path; the conversion stops at the tab.
          s.bytes = std::strtoull(printed.c_str(), nullptr, 10);
          du.push_back(s);
          break;
        }
      }
    }
  }
  rusage self{};
  ::getrusage(RUSAGE_SELF, &self);
  // Removed before the sizes are compared, so a mismatch does not leave the files behind.
  fs::remove_all(base);

  // Timings mean nothing if the ways counted different things, so this ends the run before any are
  // printed. With files of 100,000 bytes in a folder of 4,096, du must say 104,096 and the other
  // two 100,000.
  if (call.front().bytes != expected || proc.front().bytes != expected || du.front().bytes != expected + dir_size) {
    std::fprintf(stderr, "sizes differ: size_bytes %llu, --one %llu, du %llu, files %llu + folder %llu\n",
                 static_cast<unsigned long long>(call.front().bytes), static_cast<unsigned long long>(proc.front().bytes),
                 static_cast<unsigned long long>(du.front().bytes), static_cast<unsigned long long>(expected),
                 static_cast<unsigned long long>(dir_size));
    return 1;
  }
  // Picks one figure from each sample and takes the median of those, so wall, CPU and memory are
  // each judged on their own.
  auto col = [](const std::vector<Sample>& v, auto f) {
    std::vector<double> out;
    for (auto& x : v) out.push_back(f(x));
    return bench::median(out);
  };
  const double du_wall = col(du, [](auto& x) { return x.wall; });
  const double du_cpu = col(du, [](auto& x) { return x.cpu; });
  std::printf("%d files, %llu bytes (du adds the folder's %llu), %d rounds, medians:\n", files,
              static_cast<unsigned long long>(expected), static_cast<unsigned long long>(dir_size), rounds);
  // Both ratios are against du, below 1 meaning less time than du; du's own row shows 1.00.
  auto line = [&](const char* name, const std::vector<Sample>& v, const char* rss) {
    const double w = col(v, [](auto& x) { return x.wall; });
    const double c = col(v, [](auto& x) { return x.cpu; });
    std::printf("%-22s wall %7.2f ms  cpu %7.2f ms  %s  wall/du %.2f  cpu/du %.2f\n", name, w * 1e3, c * 1e3, rss,
                w / du_wall, c / du_cpu);
  };
  char rss[64];
  // The buffer is reused for each row, which works because line prints it at once. The trailing
  // blanks in the later rows stand in for "(bench)" and keep the columns aligned.
  std::snprintf(rss, sizeof rss, "peak rss %5.1f MiB (bench)", self.ru_maxrss / 1024.0);
  line("size_bytes (call)", call, rss);
  std::snprintf(rss, sizeof rss, "peak rss %5.1f MiB        ", col(proc, [](auto& x) { return x.rss_kib / 1024.0; }));
  line("size_bytes (process)", proc, rss);
  std::snprintf(rss, sizeof rss, "peak rss %5.1f MiB        ", col(du, [](auto& x) { return x.rss_kib / 1024.0; }));
  line("du -sb", du, rss);
  std::printf("load average at end: %s\n", bench::load_figures().c_str());
  return 0;
}

// From a signed-in session to a filled home page: the home catalogue loaded
// against the local service, pushed into the real window on screen, and
// every hero backdrop and row poster in place. Each run is a fresh process
// (its own memory cache, its own peak RSS); "cold" runs start from an empty
// disk cache, "warm" runs from the folder the previous run left. Runs
// alternate cold and warm; medians of wall and CPU time and peak RSS.
// QM_HOME_BENCH_SHOT=file.png saves each run's filled frame (to compare markup changes).
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/common/bench_common.h"
#include "tools/local-service/testing/local_service.h"

namespace fs = std::filesystem;

namespace {

struct Sample {
  double wall = 0, cpu = 0;
  long rss_kib = 0;
  double window = 0;
};

bool child(const char* self, const fs::path& cache, const std::string& api_url, const std::string& origin, Sample& out) {
  auto text = bench::run_child(self, {"--one", api_url, origin}, cache);
  return text && std::sscanf(text->c_str(), "%lf %lf %ld %lf", &out.wall, &out.cpu, &out.rss_kib, &out.window) == 4;
}

double median(std::vector<double> v) { return bench::quantile(std::move(v), 0.5); }

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::string(argv[1]) == "--one") bench::home_once(argv[2], argv[3], false, std::getenv("QM_HOME_BENCH_SHOT"));
  const int runs = std::max(5, argc > 1 ? std::atoi(argv[1]) : 5);
  auto s = localsvc::LocalService::start(
      {.extra_args = {"--catalogue", QM_TEST_CATALOGUE_FILE, "--images-dir", QM_TEST_IMAGES_DIR}});
  if (!s.ok()) {
    std::fprintf(stderr, "local service: %s\n", s.error().full().c_str());
    return 1;
  }
  auto svc = std::move(s).value();
  const std::string api_url = svc.url("localhost", "/api/");
  const std::string origin = svc.url("localhost", "");
  const fs::path cache = fs::temp_directory_path() / ("qm-home-bench-" + std::to_string(::getpid()));
  std::vector<Sample> cold, warm;
  for (int r = 0; r < runs; ++r) {
    fs::remove_all(cache);
    Sample a, b;
    if (!child(argv[0], cache, api_url, origin, a) || !child(argv[0], cache, api_url, origin, b)) {
      std::fprintf(stderr, "run %d failed\n", r);
      return 1;
    }
    cold.push_back(a);
    warm.push_back(b);
  }
  fs::remove_all(cache);
  auto report = [](const char* name, const std::vector<Sample>& v) {
    std::vector<double> w, c, m, home;
    for (auto& x : v) {
      w.push_back(x.wall), c.push_back(x.cpu), m.push_back(double(x.rss_kib) / 1024.0);
      home.push_back(x.wall - x.window);
    }
    std::printf("%-5s wall %7.1f ms (of which catalogue to filled home %7.1f ms)  cpu %7.1f ms  peak rss %6.1f MiB"
                "  (median of %zu)\n",
                name, median(w) * 1e3, median(home) * 1e3, median(c) * 1e3, median(m), v.size());
  };
  report("cold", cold);
  report("warm", warm);
  return 0;
}

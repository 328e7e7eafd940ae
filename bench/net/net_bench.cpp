// Ranged download throughput of HttpClient against the curl command line on
// the same local service over loopback HTTPS, then the cost of one pick.
#include <sys/resource.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <random>

#include "net/http_client.h"
#include "net_balance/host_state.h"
#include "net_test_support.h"

namespace net = player::net;
namespace nb = player::net_balance;
using namespace std::chrono_literals;

namespace {

constexpr std::uint64_t kFile = 256ull << 20;
constexpr std::uint64_t kRange = 4ull << 20;

double seconds_since(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

// User and system time of this process (the service and curl are children).
double self_cpu_seconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  auto secs = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return secs(u.ru_utime) + secs(u.ru_stime);
}

void compare_with_curl() {
  qmtest::MediaDir media;
  {
    std::string data(kFile, '\0');
    std::mt19937_64 g(1);
    for (std::size_t i = 0; i + 8 <= data.size(); i += 8) {
      auto v = g();
      std::memcpy(&data[i], &v, 8);
    }
    media.write("big.bin", data);
  }
  auto srv = localsvc::LocalService::start({.addresses = {"127.0.0.1"}, .media_dir = media.path()});
  if (!srv.ok()) {
    std::fprintf(stderr, "local service did not start: %s\n", srv.error().full().c_str());
    return;
  }
  const auto url = srv->url("localhost", "/media/big.bin");

  boost::asio::io_context ctx;
  auto client = net::HttpClient::create({.ca_file = localsvc::LocalService::ca_file()});
  auto fetch_all = [&]() -> boost::asio::awaitable<std::uint64_t> {
    std::uint64_t total = 0;
    for (std::uint64_t off = 0; off < kFile; off += kRange) {
      auto got = co_await client->get_range(net::RequestKind::Segment, url, off, off + kRange - 1);
      if (!got) {
        std::fprintf(stderr, "range failed: %s\n", got.error().full().c_str());
        co_return total;
      }
      total += (*got)->size();
    }
    co_return total;
  };
  (void)qmtest::run(ctx, client->get_range(net::RequestKind::Segment, url, 0, 1023));  // warm the connection

  std::string cmd = "curl -s";
  for (std::uint64_t off = 0; off < kFile; off += kRange) {
    if (off) cmd += " -:";  // options reset after each -:
    cmd += " --cacert " + localsvc::LocalService::ca_file() + " -r " + std::to_string(off) + "-" + std::to_string(off + kRange - 1) + " -o /dev/null " + url;
  }

  // Rounds alternate between the two so a busy machine hurts both alike; the
  // best round of each is compared.
  int rounds = 3;
  if (const char* r = std::getenv("QM_BENCH_ROUNDS")) rounds = std::max(1, std::atoi(r));
  const double mib = static_cast<double>(kFile) / (1 << 20);
  double best_ours = 1e9, best_curl = 1e9;
  for (int round = 0; round < rounds; ++round) {
    auto t0 = std::chrono::steady_clock::now();
    double cpu0 = self_cpu_seconds();
    auto ours = qmtest::run(ctx, fetch_all());
    double ours_s = seconds_since(t0);
    double ours_cpu = self_cpu_seconds() - cpu0;
    auto t1 = std::chrono::steady_clock::now();
    int rc = std::system(cmd.c_str());
    double curl_s = seconds_since(t1);
    std::printf("round %d: HttpClient %llu bytes in %.3f s (%.3f s CPU) = %.1f MiB/s; curl CLI (rc %d) %.3f s = %.1f MiB/s\n",
                round + 1, static_cast<unsigned long long>(ours), ours_s, ours_cpu, mib / ours_s, rc, curl_s, mib / curl_s);
    if (ours == kFile) best_ours = std::min(best_ours, ours_s);
    if (rc == 0) best_curl = std::min(best_curl, curl_s);
  }
  std::printf("HttpClient: best %.1f MiB/s\n", mib / best_ours);
  std::printf("curl CLI: best %.1f MiB/s\n", mib / best_curl);
  std::printf("ratio HttpClient / curl = %.2f (target >= 0.90)\n", best_curl / best_ours);
}

void BM_Pick3(benchmark::State& state) {
  nb::HostState s;
  const nb::Flavor f{"bench", "", false};
  auto build = [](const net::SocketAddr&, std::chrono::milliseconds) -> net::HttpResult<net::ClientPtr> {
    return net::Client::build({});
  };
  nb::apply_resolution_locked(s, f, "h", {net::SocketAddr::v4(10, 0, 0, 1, 443), net::SocketAddr::v4(10, 0, 0, 2, 443),
                                          net::SocketAddr::v4(10, 0, 0, 3, 443)},
                              nb::Clock::now(), build);
  std::function<std::size_t(std::size_t)> rng = nb::random;
  std::mutex mu;
  for (auto _ : state) {
    std::lock_guard l(mu);
    auto out = nb::pick_locked(s, nb::Clock::now(), {}, rng);
    s.addrs[out.choice->index].in_flight->fetch_sub(1);  // the lease's release
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_Pick3);

}  // namespace

int main(int argc, char** argv) {
  compare_with_curl();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
}

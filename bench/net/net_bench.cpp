// Ranged download throughput of HttpClient against the curl command line on
// the same loopback HTTPS server, then the cost of one pick.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <random>

#include "net/http_client.h"
#include "net_balance/host_state.h"
#include "test_server.h"

namespace net = player::net;
namespace nb = player::net_balance;
using namespace std::chrono_literals;

namespace {

constexpr std::uint64_t kFile = 256ull << 20;
constexpr std::uint64_t kRange = 4ull << 20;

double seconds_since(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

void compare_with_curl() {
  auto srv = qmtest::TlsServer::start({"127.0.0.1"});
  if (!srv) {
    std::fprintf(stderr, "test server did not start\n");
    return;
  }
  {
    std::string data(kFile, '\0');
    std::mt19937_64 g(1);
    for (std::size_t i = 0; i + 8 <= data.size(); i += 8) {
      auto v = g();
      std::memcpy(&data[i], &v, 8);
    }
    srv->write_media("big.bin", data);
  }
  const auto url = srv->url("localhost", "/media/big.bin");

  boost::asio::io_context ctx;
  auto client = net::HttpClient::create({.ca_file = qmtest::TlsServer::ca_file()});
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
  auto t0 = std::chrono::steady_clock::now();
  auto ours = qmtest::run(ctx, fetch_all());
  double ours_s = seconds_since(t0);

  std::string cmd = "curl -s";
  for (std::uint64_t off = 0; off < kFile; off += kRange) {
    if (off) cmd += " -:";  // options reset after each -:
    cmd += " --cacert " + qmtest::TlsServer::ca_file() + " -r " + std::to_string(off) + "-" + std::to_string(off + kRange - 1) + " -o /dev/null " + url;
  }
  auto t1 = std::chrono::steady_clock::now();
  int rc = std::system(cmd.c_str());
  double curl_s = seconds_since(t1);

  double mib = static_cast<double>(kFile) / (1 << 20);
  std::printf("HttpClient: %llu bytes in %.3f s = %.1f MiB/s\n", static_cast<unsigned long long>(ours), ours_s, mib / ours_s);
  std::printf("curl CLI (rc %d): %.3f s = %.1f MiB/s\n", rc, curl_s, mib / curl_s);
  std::printf("ratio HttpClient / curl = %.2f\n", curl_s / ours_s);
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

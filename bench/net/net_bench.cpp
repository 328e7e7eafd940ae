// Ranged download throughput of HttpClient against the curl command line,
// then the cost of one real Core::pick.
//
// 64 ranges of 4 MiB of one file over loopback TLS, from nginx (HTTP/2 and
// HTTP/1.1) and from the local service (HTTP/1.1 only), with 1, 2 and 4
// ranges in flight. Each side runs as a fresh child process per round (this
// binary again with --client, and curl), so both start cold alike; rounds
// alternate which side goes first; CPU seconds (user + system) and peak RSS
// of each side come from GNU time (package time). Medians of QM_BENCH_ROUNDS
// (default 5, at least 5) rounds. Any failed round stops the run with an error.
// Ratios are printed both ways and named: time (above 1 = ours slower, as in
// the other benchmarks) and throughput (above 1 = ours faster), and CPU.
// curl runs twice a round: writing to /dev/null (it stores nothing) and
// writing each range to a tmpfs file (it keeps every byte in memory, as
// HttpClient's bodies do); both ratios are printed.
#include <sys/resource.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "bench_run.h"
#include "child.h"
#include "net/http_client.h"
#include "net_balance/balancer.h"
#include "net_test_support.h"
#include "rt/join_handle.h"


namespace net = player::net;
namespace nb = player::net_balance;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr std::uint64_t kFile = 256ull << 20;
constexpr std::uint64_t kRange = 4ull << 20;

[[noreturn]] void die(const std::string& why) {
  std::fprintf(stderr, "net_bench: %s\n", why.c_str());
  std::exit(1);
}

// ---- client mode: one side of one round ----------------------------------

int run_client(const std::string& url, unsigned in_flight, bool http1, const std::string& ca) {
  player::rt::Runtime rt(2, 1);
  net::NetScope scope(rt.executor());
  auto client = net::HttpClient::create(scope.context(), {.ca_file = ca, .http1_only = http1});
  std::atomic<std::uint64_t> next{0}, total{0};
  std::atomic<bool> failed{false};
  auto worker = [&]() -> boost::asio::awaitable<void> {
    for (;;) {
      std::uint64_t off = next.fetch_add(kRange);
      if (off >= kFile) co_return;
      auto got = co_await client->get_range(net::RequestKind::Segment, url, off, off + kRange - 1);
      if (!got || (*got)->size() != kRange) {
        std::fprintf(stderr, "range %llu: %s\n", static_cast<unsigned long long>(off),
                     got ? "short body" : got.error().full().c_str());
        failed = true;
        co_return;
      }
      total += (*got)->size();
    }
  };
  std::vector<player::rt::JoinHandle<void>> workers;
  for (unsigned i = 0; i < in_flight; ++i) workers.push_back(rt.spawn(worker()));
  for (auto& w : workers) (void)rt.block_on(w.join());
  return failed || total != kFile ? 2 : 0;
}

// ---- measurement ----------------------------------------------------------

struct Sample {
  double wall_s = 0, cpu_s = 0, rss_mib = 0;
};

// Runs the command under GNU time, whose own small process is the parent:
// a child spawned from this (large) process would report this process's
// peak RSS as its own.
Sample spawn_measured(const std::vector<std::string>& cmd) {
  static const std::string report = (fs::temp_directory_path() / ("qm-bench-time-" + std::to_string(::getpid()))).string();
  std::vector<std::string> args{"/usr/bin/time", "-f", "%U %S %M", "-o", report, "--"};
  args.insert(args.end(), cmd.begin(), cmd.end());
  bench::Child time;
  auto t0 = std::chrono::steady_clock::now();
  if (!time.start({.argv = std::move(args), .out = bench::ChildLaunch::Out::Null}))
    die("cannot start /usr/bin/time (package time)");
  const bench::ChildExit end = time.wait();
  Sample s;
  s.wall_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  if (!end.ok()) die(cmd[0] + " failed a round (status " + std::to_string(end.status) + ")");
  std::ifstream in(report);
  double user = 0, sys = 0, kib = 0;
  if (!(in >> user >> sys >> kib)) die("no time report for " + cmd[0]);
  s.cpu_s = user + sys;
  s.rss_mib = kib / 1024.0;
  return s;
}

using bench::median;

// `keep_dir` empty: every range to /dev/null, as curl is usually timed. Else
// each range to a file of its own in that (tmpfs) folder, so curl keeps
// every byte in memory as HttpClient does with its bodies.
std::vector<std::string> curl_args(const std::string& url, unsigned in_flight, bool http1, const std::string& ca,
                                   const std::string& keep_dir = "") {
  std::vector<std::string> a{"curl", "-s", "-f", "--parallel", "--parallel-max", std::to_string(in_flight)};
  for (std::uint64_t off = 0; off < kFile; off += kRange) {
    if (off) a.push_back("-:");  // options reset after each -:
    for (const char* o : {"-s", "--cacert", ca.c_str(), http1 ? "--http1.1" : "--http2", "-r"}) a.emplace_back(o);
    a.push_back(std::to_string(off) + "-" + std::to_string(off + kRange - 1));
    a.emplace_back("-o");
    a.push_back(keep_dir.empty() ? std::string("/dev/null") : keep_dir + "/r" + std::to_string(off / kRange));
    a.push_back(url);
  }
  return a;
}

// A fresh tmpfs folder for one kept round, emptied again after it (untimed).
struct KeptFiles {
  KeptFiles() : dir(fs::path("/dev/shm") / ("qm-net-bench-" + std::to_string(::getpid()))) { reset(); }
  ~KeptFiles() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  void reset() {
    std::error_code ec;
    fs::remove_all(dir, ec);
    fs::create_directories(dir);
  }
  fs::path dir;
};

void compare(const char* self, const std::string& server, const std::string& url, bool http1, const std::string& ca,
             int rounds) {
  const double mib = static_cast<double>(kFile) / (1 << 20);
  KeptFiles kept;
  for (unsigned in_flight : {1u, 2u, 4u}) {
    std::vector<std::string> ours{self, "--client", url, std::to_string(in_flight), http1 ? "http1.1" : "h2", ca};
    auto discarding = curl_args(url, in_flight, http1, ca);
    auto keeping = curl_args(url, in_flight, http1, ca, kept.dir.string());
    auto run_kept = [&] {
      Sample k = spawn_measured(keeping);
      kept.reset();
      return k;
    };
    // One untimed round each: page cache and TLS session set-up alike.
    (void)spawn_measured(ours);
    (void)spawn_measured(discarding);
    (void)run_kept();
    std::vector<double> ow, oc, orss, cw, cc, crss, kw, kc, krss;
    for (int r = 0; r < rounds; ++r) {
      // The three sides take turns at going first.
      Sample o, c, k;
      for (int i = 0; i < 3; ++i) {
        switch ((r + i) % 3) {
          case 0: o = spawn_measured(ours); break;
          case 1: c = spawn_measured(discarding); break;
          default: k = run_kept(); break;
        }
      }
      ow.push_back(o.wall_s), oc.push_back(o.cpu_s), orss.push_back(o.rss_mib);
      cw.push_back(c.wall_s), cc.push_back(c.cpu_s), crss.push_back(c.rss_mib);
      kw.push_back(k.wall_s), kc.push_back(k.cpu_s), krss.push_back(k.rss_mib);
    }
    std::printf("%-14s %-8s %u in flight: HttpClient %7.1f MiB/s, %.2f s CPU, %5.1f MiB RSS | curl to /dev/null %7.1f MiB/s, "
                "%.2f s CPU, %5.1f MiB RSS | curl keeping the bytes (tmpfs) %7.1f MiB/s, %.2f s CPU, %5.1f MiB RSS\n",
                server.c_str(), http1 ? "HTTP/1.1" : "HTTP/2", in_flight, mib / median(ow), median(oc), median(orss),
                mib / median(cw), median(cc), median(crss), mib / median(kw), median(kc), median(krss));
    std::printf("    against curl to /dev/null: time ours/curl %.2f, throughput ours/curl %.2f, CPU ours/curl %.2f\n",
                median(ow) / median(cw), median(cw) / median(ow), median(oc) / median(cc));
    std::printf("    against curl keeping the bytes: time ours/curl %.2f, throughput ours/curl %.2f, CPU ours/curl %.2f\n",
                median(ow) / median(kw), median(kw) / median(ow), median(oc) / median(kc));
    std::fflush(stdout);
  }
}

// nginx on a free loopback port with the test PKI; stopped with the object.
class Nginx {
 public:
  Nginx(const std::string& root, const std::string& pki) {
    dir_ = fs::temp_directory_path() / ("qm-bench-nginx-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
    boost::asio::io_context io;
    boost::asio::ip::tcp::acceptor probe(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
    port_ = probe.local_endpoint().port();
    probe.close();
    std::ofstream(dir_ / "nginx.conf") << "daemon off; worker_processes 1; pid " << (dir_ / "nginx.pid").string()
                                       << "; error_log " << (dir_ / "error.log").string()
                                       << ";\nevents {}\nhttp { access_log off; sendfile on; tcp_nodelay on;\n"
                                       << "  server { listen 127.0.0.1:" << port_ << " ssl http2;\n"
                                       << "    ssl_certificate " << pki << "/server.pem; ssl_certificate_key " << pki
                                       << "/server.key;\n    root " << root << "; } }\n";
    if (nginx_.start({.argv = {"nginx", "-p", dir_.string(), "-c", (dir_ / "nginx.conf").string()}}))
      std::this_thread::sleep_for(300ms);
  }
  ~Nginx() {
    (void)nginx_.terminate();
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  bool running() { return nginx_.running() && !nginx_.exited(); }
  std::uint16_t port() const { return port_; }

 private:
  fs::path dir_;
  bench::Child nginx_;
  std::uint16_t port_ = 0;
};

void compare_with_curl(const char* self) {
  int rounds = 5;
  if (const char* r = std::getenv("QM_BENCH_ROUNDS")) rounds = std::max(5, std::atoi(r));
  qmtest::MediaDir media;
  {
    // Written in pieces: this process stays small.
    std::ofstream out(fs::path(media.path()) / "big.bin", std::ios::binary);
    std::mt19937_64 g(1);
    std::vector<std::uint64_t> piece(1 << 17);
    for (std::uint64_t done = 0; done < kFile; done += piece.size() * 8) {
      for (auto& v : piece) v = g();
      out.write(reinterpret_cast<const char*>(piece.data()), static_cast<std::streamsize>(piece.size() * 8));
    }
  }
  const std::string ca = localsvc::LocalService::ca_file();
  const std::string pki = fs::path(ca).parent_path().string();
  {
    Nginx nginx(media.path(), pki);
    if (!nginx.running()) die("nginx did not start (is nginx-light installed?)");
    const std::string url = "https://localhost:" + std::to_string(nginx.port()) + "/big.bin";
    compare(self, "nginx", url, false, ca, rounds);
    compare(self, "nginx", url, true, ca, rounds);
  }
  auto srv = localsvc::LocalService::start({.addresses = {"127.0.0.1"}, .media_dir = media.path()});
  if (!srv.ok()) die("local service did not start: " + srv.error().full());
  compare(self, "local service", srv->url("localhost", "/media/big.bin"), true, ca, rounds);
}

// The real pick of a three-address host, lease dropped at once.
void BM_CorePick(benchmark::State& state) {
  boost::asio::io_context idle;
  auto ctx = net::NetContext::create(idle.get_executor());
  nb::CoreConfig c;
  c.flavor = nb::kPlayerFlavor;
  c.base = net::Client::build(ctx, {}).value();
  c.factory = [](std::chrono::milliseconds l) { return net::client_builder(l); };
  c.resolver = [](std::string, std::uint16_t) -> boost::asio::awaitable<player::Result<std::vector<net::SocketAddr>>> {
    co_return std::vector<net::SocketAddr>{net::SocketAddr::v4(10, 0, 0, 1, 443), net::SocketAddr::v4(10, 0, 0, 2, 443),
                                           net::SocketAddr::v4(10, 0, 0, 3, 443)};
  };
  auto b = nb::Balancer::with_config(std::move(c));
  auto host = qmtest::run(idle, b.host("cdn.quellmont.test", 443));
  if (!host) die("pick bench: host did not resolve");
  for (auto _ : state) {
    auto lease = b.pick(*host, {});
    benchmark::DoNotOptimize(lease);
  }
  ctx->close();
}
BENCHMARK(BM_CorePick);

}  // namespace

int main(int argc, char** argv) {
  if (argc == 6 && std::strcmp(argv[1], "--client") == 0)
    return run_client(argv[2], static_cast<unsigned>(std::atoi(argv[3])), std::strcmp(argv[4], "http1.1") == 0, argv[5]);
  // The real path: /proc/self/exe would name GNU time in the child.
  const std::string self = fs::read_symlink("/proc/self/exe").string();
  compare_with_curl(self.c_str());
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
}

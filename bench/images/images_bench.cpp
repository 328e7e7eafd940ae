// The image cache against bare decoding: 200 poster pictures ("w342") loaded
// through fetch_image six at a time (as one grid fill does) from a cold disk
// cache (downloads from the local service), from a warm disk cache (a new
// instance over the same folder) and from memory; the anchor decodes the
// same 200 encoded files with a plain QImageReader loop on one thread.
// Rounds alternate the sides; the medians of wall and CPU time are printed,
// with the process's peak RSS at the end (one process, so it is the peak of
// all sides together).
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

#include <QImage>
#include <QImageReader>

#include "catalog/images/image_cache.h"
#include "net/http_error.h"
#include "net/net_context.h"
#include "rt/runtime.h"
#include "rt/semaphore.h"
#include "tools/local-service/testing/local_service.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kCards = 200;

double cpu_seconds() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

struct Sample {
  double wall = 0, cpu = 0;
};

template <class F>
Sample measure(F f) {
  auto c0 = cpu_seconds();
  auto t0 = Clock::now();
  f();
  return {std::chrono::duration<double>(Clock::now() - t0).count(), cpu_seconds() - c0};
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

std::string path_of(int i) { return "/m" + std::to_string(10000 + i) + ".jpg"; }

// All 200 through fetch_image, at most six at a time; fails on a missing picture.
bool load_all(player::rt::Runtime& rt, image_cache::Images& im, const balancer::Balancer& bal) {
  auto task = [&]() -> player::rt::Task<int> {
    auto slots = std::make_shared<player::rt::AsyncSemaphore>(6);
    std::vector<player::rt::JoinHandle<bool>> running;
    for (int i = 0; i < kCards; ++i) {
      auto acquiring = slots->acquire();
      auto permit = co_await std::move(acquiring);
      auto one = [](image_cache::Images& im, balancer::Balancer bal, std::string p, player::rt::AsyncSemaphore::Permit)
          -> player::rt::Task<bool> {
        auto fetching = image_cache::fetch_image(im, bal, "w342", p);
        auto got = co_await std::move(fetching);
        co_return got.has_value();
      };
      running.push_back(rt.spawn(one(im, bal, path_of(i), std::move(permit))));
    }
    int ok = 0;
    for (auto& h : running) {
      auto joining = h.join();
      auto r = co_await std::move(joining);
      ok += r.ok() && *r;
    }
    co_return ok;
  };
  return rt.block_on(task()) == kCards;
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = std::max(5, argc > 1 ? std::atoi(argv[1]) : 5);
  auto s = localsvc::LocalService::start({.extra_args = {"--images-dir", QM_TEST_IMAGES_DIR}});
  if (!s.ok()) {
    std::fprintf(stderr, "local service: %s\n", s.error().full().c_str());
    return 1;
  }
  auto svc = std::move(s).value();
  player::rt::Runtime rt(2, 4);
  player::net::NetScope net(rt.executor());
  auto b = http::build_balancer(net.context());
  if (!b.ok()) return 1;
  auto bal = std::move(b).value();
  auto guard = std::make_shared<net_guard::Guard>();
  const auto origin = svc.url("localhost", "");
  const fs::path root = fs::temp_directory_path() / ("qm-images-bench-" + std::to_string(::getpid()));

  // The anchor's input: the encoded files the service answers for the 200 names.
  std::vector<QByteArray> bodies;
  for (int i = 0; i < kCards; ++i) {
    static const char* kExt[] = {"png", "jpg", "webp"};
    int n = 10000 + i;
    std::ifstream in(fs::path(QM_TEST_IMAGES_DIR) / "w342" / ("m" + std::to_string(n % 3) + "." + kExt[n % 3]),
                     std::ios::binary);
    std::string bytes{std::istreambuf_iterator<char>(in), {}};
    bodies.emplace_back(bytes.data(), static_cast<qsizetype>(bytes.size()));
  }

  std::vector<double> w[5], c[5];
  for (int r = 0; r < rounds; ++r) {
    fs::remove_all(root);
    fs::create_directories(root);
    auto cold = image_cache::make(root, guard, origin, rt.blocking_executor());
    auto add = [&](int k, Sample x) { w[k].push_back(x.wall), c[k].push_back(x.cpu); };
    add(0, measure([&] {
      std::size_t px = 0;
      for (auto& body : bodies) px += QImage::fromData(body).convertToFormat(QImage::Format_RGBA8888).sizeInBytes();
      if (px == 0) std::abort();
    }));
    add(4, measure([&] {
      std::size_t px = 0;
      for (auto& body : bodies)
        if (auto d = image_cache::decode({reinterpret_cast<const std::uint8_t*>(body.data()), std::size_t(body.size())}))
          px += d->bytes();
      if (px == 0) std::abort();
    }));
    bool ok = true;
    add(1, measure([&] { ok = ok && load_all(rt, *cold, bal); }));
    auto warm = image_cache::make(root, guard, origin, rt.blocking_executor());
    (void)svc.clear_requests();
    add(2, measure([&] { ok = ok && load_all(rt, *warm, bal); }));
    add(3, measure([&] { ok = ok && load_all(rt, *warm, bal); }));
    if (auto l = svc.requests(); !l.ok() || !l->empty()) {
      std::fprintf(stderr, "round %d: the warm sides asked the service\n", r);
      return 1;
    }
    if (!ok) {
      std::fprintf(stderr, "round %d: a picture did not load\n", r);
      return 1;
    }
  }
  fs::remove_all(root);
  const char* names[] = {"bare QImageReader loop", "cache, cold disk", "cache, warm disk", "cache, memory", "decode() loop"};
  std::printf("%d pictures w342, %d rounds, medians\n", kCards, rounds);
  for (int k = 0; k < 5; ++k)
    std::printf("  %-24s wall %8.1f ms  cpu %8.1f ms  (%.2fx bare wall)\n", names[k], median(w[k]) * 1e3,
                median(c[k]) * 1e3, median(w[k]) / median(w[0]));
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  std::printf("  peak RSS of the process %ld MiB\n", u.ru_maxrss / 1024);
  return 0;
}

// From open_detail to a title page with every property applied and every
// picture filled (backdrop, poster, cast portraits, collection and similar
// posters), against the local service's generated catalogue. "cold disk":
// a fresh process on an empty image folder; "warm disk": a fresh process on
// the folder the previous run left; "warm memory": the same title opened
// again in the process of a warm-disk run. Medians and 95th percentiles of
// wall time, CPU time and peak RSS.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <QCoreApplication>
#include <QGuiApplication>
#include <QQuickWindow>

#include "auth/auth_client.h"
#include "catalog/catalogue.h"
#include "catalog/detail.h"
#include "catalog/fill_images.h"
#include "catalog/images/image_cache.h"
#include "net/http_error.h"
#include "net/net_context.h"
#include "rt/runtime.h"
#include "tools/local-service/testing/local_service.h"
#include "window/app_window.h"
#include "window/ui_post.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

double cpu_seconds() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

template <class Model, class F>
bool all_of(const Model& m, F f) {
  return std::all_of(m.rows().begin(), m.rows().end(), f);
}

// Applied and filled; a movie without collection items also has its similar titles.
bool filled(ui::AppWindow& w, bool movie) {
  if (w.screen() != "detail" || w.detail_loading() || !w.detail_has_backdrop() || !w.detail_has_poster()) return false;
  if (movie && w.detail_collection_model().size() == 0 && w.detail_similar_model().size() == 0) return false;
  return all_of(w.detail_cast_model(), [](auto& r) { return r.has_photo; }) &&
         all_of(w.detail_collection_model(), [](auto& r) { return r.has_poster; }) &&
         all_of(w.detail_similar_model(), [](auto& r) { return r.has_poster; });
}

// One process: prints "wall cpu rss_kib" of the first open, then, with
// `again`, of the second open of the same title.
int run_once(const std::string& api_url, const std::string& origin, int id, const std::string& kind, bool again) {
  static int argc = 1;
  static char name[] = "detail_bench";
  static char* argv[] = {name, nullptr};
  QGuiApplication app(argc, argv);
  ui::install_ui_poster();
  player::rt::Runtime rt(0, 4);
  player::net::NetScope net(rt.executor());
  auto b = http::build_balancer(net.context());
  if (!b.ok()) return 2;
  auto back = std::make_shared<backend::Backend>();
  back->ui_lang.set("en");
  back->host_balancer = std::make_shared<balancer::Balancer>(b.value());
  back->app_state = std::make_shared<player::rt::AsyncLocked<AppState>>();
  {
    auto st = *back->app_state->try_lock();
    st->device_id = "dev-bench";
    st->token = StoredToken{"e30.e30.sig", "refresh", std::time(nullptr) + 3600, INT64_MAX};
  }
  auth::AuthConfig ac;
  ac.save_state = [](const AppState&) { return player::ok_status(); };
  back->auth_client = auth::AuthClient::create(b.value(), back->app_state, std::move(ac));
  ApiClientConfig c;
  c.base_url = api_url;
  c.save_state = [](const AppState&) { return player::ok_status(); };
  back->api_client = ApiClient::create(std::move(b).value(), back->auth_client, back->app_state, std::move(c));
  back->rest_api = std::make_shared<Api>(back->api_client);
  image_cache::init(std::shared_ptr<net_guard::Guard>(back->api_client, &back->api_client->guard()), origin,
                    rt.blocking_executor());
  catalog::init_loader(rt.executor(), *back->host_balancer);
  auto w = ui::AppWindow::create();
  if (!w.ok()) {
    std::fprintf(stderr, "window: %s\n", w.error().full().c_str());
    return 2;
  }
  auto window = std::move(w).value();
  window->window()->show();
  auto catalogue = std::make_shared<catalog::Catalogue>(back, rt.executor());
  catalog::register_detail_handlers(*window, catalogue);
  for (int round = 0; round < (again ? 2 : 1); ++round) {
    window->set_screen("catalog");
    for (int i = 0; i < 5; ++i) QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    const double c0 = cpu_seconds();
    const auto t0 = Clock::now();
    window->invoke_open_detail(id, kind);
    const auto limit = t0 + std::chrono::seconds(60);
    while (!filled(*window, kind != "show") && Clock::now() < limit)
      QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    if (!filled(*window, kind != "show")) return 3;
    const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
    const double cpu = cpu_seconds() - c0;
    rusage u{};
    ::getrusage(RUSAGE_SELF, &u);
    std::printf("%.4f %.4f %ld\n", wall, cpu, u.ru_maxrss);
  }
  std::fflush(stdout);
  std::_Exit(0);
}

struct Sample {
  double wall = 0, cpu = 0;
  long rss_kib = 0;
};

bool child(const char* self, const fs::path& cache, const std::string& api_url, const std::string& origin,
           const std::string& title, bool again, std::vector<Sample>& out) {
  int fds[2];
  if (::pipe(fds) != 0) return false;
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(fds[1], 1);
    ::close(fds[0]);
    ::setenv("XDG_CACHE_HOME", cache.c_str(), 1);
    ::execl(self, self, "--one", api_url.c_str(), origin.c_str(), title.c_str(), again ? "2" : "1",
            static_cast<char*>(nullptr));
    std::_Exit(127);
  }
  ::close(fds[1]);
  std::string text;
  char buf[256];
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return false;
  const char* p = text.c_str();
  Sample s;
  int used = 0;
  while (std::sscanf(p, "%lf %lf %ld%n", &s.wall, &s.cpu, &s.rss_kib, &used) == 3) {
    out.push_back(s);
    p += used;
  }
  return out.size() == (again ? 2u : 1u);
}

double pick(std::vector<double> v, double q) {
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(q * double(v.size())))];
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 6 && std::string(argv[1]) == "--one") {
    const std::string title = argv[4];
    const auto colon = title.find(':');
    return run_once(argv[2], argv[3], std::atoi(title.c_str() + colon + 1), title.substr(0, colon),
                    std::string(argv[5]) == "2");
  }
  const int runs = std::max(5, argc > 1 ? std::atoi(argv[1]) : 20);
  const std::string title = argc > 2 ? argv[2] : "movie:1001";
  auto s = localsvc::LocalService::start(
      {.extra_args = {"--catalogue", QM_TEST_CATALOGUE_FILE, "--images-dir", QM_TEST_IMAGES_DIR}});
  if (!s.ok()) {
    std::fprintf(stderr, "local service: %s\n", s.error().full().c_str());
    return 1;
  }
  auto svc = std::move(s).value();
  const std::string api_url = svc.url("localhost", "/api/");
  const std::string origin = svc.url("localhost", "");
  const fs::path cache = fs::temp_directory_path() / ("qm-detail-bench-" + std::to_string(::getpid()));
  std::vector<Sample> cold, warm, memory;
  for (int r = 0; r < runs; ++r) {
    fs::remove_all(cache);
    std::vector<Sample> a, b;
    if (!child(argv[0], cache, api_url, origin, title, false, a) ||
        !child(argv[0], cache, api_url, origin, title, true, b)) {
      std::fprintf(stderr, "run %d failed\n", r);
      return 1;
    }
    cold.push_back(a[0]);
    warm.push_back(b[0]);
    memory.push_back(b[1]);
  }
  fs::remove_all(cache);
  auto report = [&](const char* name, const std::vector<Sample>& v) {
    std::vector<double> w, c, m;
    for (auto& x : v) w.push_back(x.wall * 1e3), c.push_back(x.cpu * 1e3), m.push_back(double(x.rss_kib) / 1024.0);
    std::printf("%-12s %s wall median %7.1f ms p95 %7.1f ms  cpu median %7.1f ms  peak rss median %6.1f MiB (%zu runs)\n",
                name, title.c_str(), pick(w, 0.5), pick(w, 0.95), pick(c, 0.5), pick(m, 0.5), v.size());
  };
  report("cold disk", cold);
  report("warm disk", warm);
  report("warm memory", memory);
  return 0;
}

// From a signed-in session to a filled home page: the home catalogue loaded
// against the local service, pushed into the real window on screen, and
// every hero backdrop and row poster in place. Each run is a fresh process
// (its own memory cache, its own peak RSS); "cold" runs start from an empty
// disk cache, "warm" runs from the folder the previous run left. Runs
// alternate cold and warm; medians of wall and CPU time and peak RSS.
// QM_HOME_BENCH_SHOT=file.png saves each run's filled frame (to compare markup changes).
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
#include <QImage>
#include <QQuickItem>
#include <QQuickWindow>

#include "auth/auth_client.h"
#include "catalog/catalogue.h"
#include "catalog/fill_images.h"
#include "catalog/home_rows.h"
#include "catalog/images/image_cache.h"
#include "catalog/push_catalog.h"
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

bool filled(ui::AppWindow& w) {
  if (w.screen() != "catalog" || w.rows_model().size() == 0) return false;
  for (auto& s : w.hero_slides_model().rows())
    if (!s.has_backdrop) return false;
  for (auto& r : w.rows_model().rows())
    for (auto& c : r.items->rows())
      if (!c.has_poster) return false;
  return true;
}

// One run in this process: prints "wall cpu rss_kib window", all from just
// after the toolkit's application object; window: until the window is shown
// (markup loaded), the rest is the catalogue's.
int run_once(const std::string& api_url, const std::string& origin) {
  static int argc = 1;
  static char name[] = "home_bench";
  static char* argv[] = {name, nullptr};
  QGuiApplication app(argc, argv);
  ui::install_ui_poster();
  const double c0 = cpu_seconds();
  const auto t0 = Clock::now();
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
    st->token = StoredToken{"e30.e30.sig", "refresh", std::time(nullptr) + 3600, INT64_MAX};  // a stored session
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
  const auto t_window = Clock::now();
  auto loading = [](backend::BackendPtr b, boost::asio::any_io_executor ex, ui::WeakWindow w) -> player::rt::Task<void> {
    auto t = catalog::load_catalog(b, ex);
    catalog::Catalog cat = co_await std::move(t);
    catalog::push_catalog(std::move(w), std::move(cat), {});
  };
  player::rt::spawn(rt.executor(), loading(back, rt.executor(), window->as_weak()), "bench");
  const auto limit = t0 + std::chrono::seconds(60);
  while (!filled(*window) && Clock::now() < limit) QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
  if (!filled(*window)) return 3;
  const QImage frame = window->window()->grabWindow();  // the frame that shows it
  if (const char* shot = std::getenv("QM_HOME_BENCH_SHOT")) {
    frame.save(QString::fromUtf8(shot));
    // And one with every strip panned to its end and the page to its foot.
    std::vector<QQuickItem*> all{window->window()->contentItem()};
    for (std::size_t i = 0; i < all.size(); ++i)
      for (QQuickItem* c : all[i]->childItems()) all.push_back(c);
    for (QQuickItem* it : all) {
      if (it->objectName() == QStringLiteral("row_strip"))
        it->setProperty("contentX", it->property("contentWidth").toReal() - it->width());
      if (it->objectName() == QStringLiteral("home_page"))
        if (auto* flick = it->property("contentItem").value<QQuickItem*>())
          flick->setProperty("contentY", flick->property("contentHeight").toReal() - flick->height());
    }
    for (int i = 0; i < 20; ++i) QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    window->window()->grabWindow().save(QString::fromUtf8(shot) + QStringLiteral(".end.png"));
  }
  const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
  const double cpu = cpu_seconds() - c0;
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  const double window_s = std::chrono::duration<double>(t_window - t0).count();
  std::printf("%.4f %.4f %ld %.4f\n", wall, cpu, u.ru_maxrss, window_s);
  std::fflush(stdout);
  std::_Exit(0);  // the numbers are out; skip the teardown
}

struct Sample {
  double wall = 0, cpu = 0;
  long rss_kib = 0;
  double window = 0;
};

bool child(const char* self, const fs::path& cache, const std::string& api_url, const std::string& origin, Sample& out) {
  int fds[2];
  if (::pipe(fds) != 0) return false;
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(fds[1], 1);
    ::close(fds[0]);
    ::setenv("XDG_CACHE_HOME", cache.c_str(), 1);
    ::execl(self, self, "--one", api_url.c_str(), origin.c_str(), static_cast<char*>(nullptr));
    std::_Exit(127);
  }
  ::close(fds[1]);
  char buf[256] = {};
  const ssize_t n = ::read(fds[0], buf, sizeof buf - 1);
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (n <= 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return false;
  return std::sscanf(buf, "%lf %lf %ld %lf", &out.wall, &out.cpu, &out.rss_kib, &out.window) == 4;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::string(argv[1]) == "--one") return run_once(argv[2], argv[3]);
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

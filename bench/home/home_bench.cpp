// From a signed-in session to a filled home page: the home catalogue loaded
// against the local service, pushed into the real window on screen, and
// every hero backdrop and row poster in place. Each run is a fresh process
// (its own memory cache, its own peak RSS); "cold" runs start from an empty
// disk cache, "warm" runs from the folder the previous run left. Runs
// alternate cold and warm; medians of wall and CPU time and peak RSS.
// QM_HOME_BENCH_SHOT=file.png saves each run's filled frame (to compare markup changes).
#include <unistd.h>

#include <algorithm>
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

#include "bench_run.h"
#include "bench_session.h"
#include "tools/local-service/testing/local_service.h"

namespace fs = std::filesystem;

namespace {

void save_shots(ui::AppWindow& window, const QImage& frame, const char* shot) {
  frame.save(QString::fromUtf8(shot));
  // And one with every strip panned to its end and the page to its foot.
  std::vector<QQuickItem*> all{window.window()->contentItem()};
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
  window.window()->grabWindow().save(QString::fromUtf8(shot) + QStringLiteral(".end.png"));
}

// One run in this process: prints "wall cpu rss_kib window", all from just
// after the toolkit's application object; window: until the window is shown
// (markup loaded), the rest is the catalogue's.
int run_once(const std::string& api_url, const std::string& origin) {
  static int argc = 1;
  static char name[] = "home_bench";
  static char* argv[] = {name, nullptr};
  QGuiApplication app(argc, argv);
  auto run = bench::run_home(api_url, origin);
  if (!run) return 3;
  if (const char* shot = std::getenv("QM_HOME_BENCH_SHOT")) save_shots(*run->session->window, run->frame, shot);
  bench::emit({run->wall_s, run->cpu_s, double(bench::peak_rss_kib()), run->window_s});
  std::_Exit(0);  // the numbers are out; skip the teardown
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 5 && std::string(argv[1]) == "--one") return run_once(argv[3], argv[4]);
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
  std::vector<bench::Line> cold, warm;
  for (int r = 0; r < runs; ++r) {
    fs::remove_all(cache);
    auto a = bench::run_self(argv[0], cache, {"home", api_url, origin});
    auto b = a ? bench::run_self(argv[0], cache, {"home", api_url, origin}) : std::nullopt;
    if (!a || !b || a->size() != 1 || b->size() != 1 || (*a)[0].size() != 4 || (*b)[0].size() != 4) {
      std::fprintf(stderr, "run %d failed\n", r);
      return 1;
    }
    cold.push_back((*a)[0]);
    warm.push_back((*b)[0]);
  }
  fs::remove_all(cache);
  auto report = [](const char* name, const std::vector<bench::Line>& v) {
    std::vector<double> w, c, m, home;
    for (auto& x : v) w.push_back(x[0]), c.push_back(x[1]), m.push_back(x[2] / 1024.0), home.push_back(x[0] - x[3]);
    std::printf("%-5s wall %7.1f ms (of which catalogue to filled home %7.1f ms)  cpu %7.1f ms  peak rss %6.1f MiB"
                "  (median of %zu)\n",
                name, bench::quantile(w, 0.5) * 1e3, bench::quantile(home, 0.5) * 1e3, bench::quantile(c, 0.5) * 1e3,
                bench::quantile(m, 0.5), v.size());
  };
  report("cold", cold);
  report("warm", warm);
  std::printf("%s\n", bench::load_average().c_str());
  return 0;
}

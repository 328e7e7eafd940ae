// From a click on the settings tab to a filled settings page, in the real
// window on Vulkan with start-up's handlers against the local service: the
// demo account signs in, the home page fills, then the tab button is clicked
// and the run waits until the page shows the profile texts, the cache size
// text and one row per device (list no longer loading), and grabs that frame.
// Each run is a fresh process with its own state folders. Rounds alternate
// one settings run with one cold and one warm run of home_bench's own
// measurement (its binary, "--one") against the same service, so both
// figures come from the same run on the same machine load.
// Medians of wall and CPU time and peak RSS.
// QM_SETTINGS_BENCH_SHOT=file.png saves each run's filled frame.
//
//   scripts/harness/qm-env --xvfb --lavapipe --keyring -- build/bench/settings/settings_bench [rounds]
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <QGuiApplication>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTest>

#include "app/registration.h"
#include "backend/build_backend.h"
#include "bench_run.h"
#include "bench_session.h"
#include "child.h"
#include "catalog/fill_images.h"
#include "catalog/images/image_cache.h"
#include "gpu/gpu.h"
#include "rt/runtime.h"
#include "storage/storage.h"
#include "support/player_window.h"
#include "support/qt_spin.h"
#include "support/shared_gpu.h"
#include "tools/local-service/testing/local_service.h"
#include "window/app_window.h"
#include "window/ui_post.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using playback::testing::shared_gpu;
using bench::cpu_seconds;
using bench::peak_rss_kib;
using playback::testing::spin_until;

namespace {

QQuickItem* find(QQuickItem* root, const QString& name) {
  if (root->objectName() == name) return root;
  for (QQuickItem* c : root->childItems())
    if (QQuickItem* hit = find(c, name)) return hit;
  return nullptr;
}

int count(QQuickItem* root, const QString& name) {
  int n = root->objectName() == name ? 1 : 0;
  for (QQuickItem* c : root->childItems()) n += count(c, name);
  return n;
}

QString text_of(QQuickItem* root, const char* name) {
  QQuickItem* i = find(root, QString::fromLatin1(name));
  return i != nullptr ? i->property("text").toString() : QString();
}

// What the user sees, read from the items on screen, not from the window's
// properties: the page loaded, the three profile texts, the cache size in
// the clear row, no spinner and one row per device.
bool settings_filled(ui::AppWindow& w) {
  QQuickItem* root = w.window()->contentItem();
  QQuickItem* page = find(root, QStringLiteral("settings_page"));
  if (page == nullptr || !page->isVisible()) return false;
  if (text_of(page, "username_value").isEmpty() || text_of(page, "mail_value").isEmpty() ||
      text_of(page, "name_value").isEmpty())
    return false;
  QQuickItem* clear_row = find(page, QStringLiteral("font_clear_row"));
  if (clear_row == nullptr) return false;
  const QString size = text_of(clear_row, "value");
  if (size.isEmpty() || size == QStringLiteral("\u2026")) return false;
  if (find(page, QStringLiteral("settings_devices_spinner")) != nullptr) return false;
  const int rows = static_cast<int>(w.settings_devices_model().rows().size());
  return rows > 0 && count(page, QStringLiteral("settings_device_row")) == rows;
}

// One settings run in this process; prints "wall cpu rss_kib rss_before_kib
// devices", wall and cpu from just before the click to the frame that shows
// the filled page.
int run_once(const std::string& auth_url, const std::string& api_url, const std::string& origin) {
  if (!playback::testing::make_shared_gpu()) return 2;
  static int argc = 1;
  static char name[] = "settings_bench";
  static char* argv[] = {name, nullptr};
  gpu::prepare_qt_quick();
  auto app = ui::create_gui_application(argc, argv);
  if (!app) return 2;
  ui::install_ui_poster();

  AppState initial;
  initial.device_id = "dev-bench";
  if (!storage::save(initial).ok()) return 2;
  auto loaded = storage::load();
  if (!loaded.ok()) return 2;
  auto made = playback::testing::window_on(shared_gpu());
  if (!made.ok()) {
    std::fprintf(stderr, "window: %s\n", made.error().full().c_str());
    return 2;
  }
  std::unique_ptr<ui::AppWindow> win = std::move(made).value();
  auto rt = std::make_unique<player::rt::Runtime>(3, 2);
  auto net = std::make_unique<player::net::NetScope>(rt->executor());
  auth::AuthConfig ac;
  ac.base_url = auth_url;
  ApiClientConfig api;
  api.base_url = api_url;
  auto built = backend::build_backend(
      {.net = net->context(), .loaded = std::move(loaded), .auth_config = ac, .api_config = api});
  if (!built.ok()) return 2;
  backend::BackendPtr b = built->backend;
  b->ui_lang.set("en");
  image_cache::init(std::shared_ptr<net_guard::Guard>(b->api_client, &b->api_client->guard()), origin,
                    rt->blocking_executor());
  catalog::init_loader(rt->executor(), *b->host_balancer);
  auto started =
      startup::register_handlers(*win, {.backend = b, .executor = rt->executor(), .blocking = rt->blocking_executor()});
  win->window()->show();
  if (!QTest::qWaitForWindowExposed(win->window())) return 2;

  win->set_username("demo");
  win->set_password("demo");
  win->invoke_login();
  // Signed in and settled: the profile and cache size are pushed by the
  // sign-in, and the home page's images must not load during the measurement.
  if (!spin_until([&] { return bench::home_filled(*win) && win->profile_email() != "" && win->font_cache_size() != ""; },
                  60s)) {
    std::fprintf(stderr, "sign-in did not settle\n");
    return 3;
  }
  QQuickItem* tab = find(win->window()->contentItem(), QStringLiteral("button_settings"));
  if (tab == nullptr) return 3;
  const QPoint at = tab->mapToScene(QPointF(tab->width() / 2, tab->height() / 2)).toPoint();
  QTest::qWait(50);  // the last home frame out of the way
  const long rss_before = peak_rss_kib();

  const double c0 = cpu_seconds();
  const auto t0 = Clock::now();
  QTest::mouseClick(win->window(), Qt::LeftButton, Qt::NoModifier, at);
  if (!spin_until([&] { return settings_filled(*win); }, 60s, 1ms)) {
    std::fprintf(stderr, "settings page did not fill\n");
    return 3;
  }
  const QImage frame = win->window()->grabWindow();  // the frame that shows it
  const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
  const double cpu = cpu_seconds() - c0;
  if (frame.isNull()) return 3;
  if (const char* shot = std::getenv("QM_SETTINGS_BENCH_SHOT")) frame.save(QString::fromUtf8(shot));
  std::printf("%.4f %.4f %ld %ld %zu\n", wall, cpu, peak_rss_kib(), rss_before,
              win->settings_devices_model().rows().size());
  std::fflush(stdout);
  std::_Exit(0);  // the numbers are out; skip the teardown
}

struct Sample {
  double wall = 0, cpu = 0;
  long rss_kib = 0;
  double extra = 0;  // settings: peak RSS before the click (KiB); home: time to the window shown
  long devices = 0;
};

// Runs `exe` with `args` in its own XDG folders under `home` and reads the
// one line it prints.
bool child(const std::string& exe, const std::vector<std::string>& args, const fs::path& home, std::string& line) {
  bench::ChildLaunch launch{.argv = {exe}};
  launch.argv.insert(launch.argv.end(), args.begin(), args.end());
  for (auto [key, sub] : {std::pair{"XDG_CONFIG_HOME", "config"}, {"XDG_DATA_HOME", "data"}, {"XDG_CACHE_HOME", "cache"}}) {
    const fs::path p = home / sub;
    fs::create_directories(p);
    launch.env.emplace_back(key, p.string());
  }
  auto run = bench::run_child(std::move(launch));
  if (!run) return false;
  if (!run->exit.ok()) {
    std::fprintf(stderr, "%s exited with %d\n", exe.c_str(), run->exit.code());
    return false;
  }
  line = run->out;
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 5 && std::string(argv[1]) == "--one") return run_once(argv[2], argv[3], argv[4]);
  const int rounds = std::max(5, argc > 1 ? std::atoi(argv[1]) : 20);
  auto service = bench::start_catalogue_service();
  if (!service) return 1;
  const std::string auth_url = service->svc.url("localhost", "/realms/quellmont/protocol/openid-connect/");
  const std::string& api_url = service->api_url;
  const std::string& origin = service->origin;
  const fs::path base = fs::temp_directory_path() / ("qm-settings-bench-" + std::to_string(::getpid()));
  std::printf("load average at start: %s\n", bench::load_figures().c_str());
  std::vector<Sample> settings, cold, warm;
  for (int r = 0; r < rounds; ++r) {
    fs::remove_all(base);
    std::string line;
    Sample a;
    if (!child(argv[0], {"--one", auth_url, api_url, origin}, base / "settings", line) ||
        std::sscanf(line.c_str(), "%lf %lf %ld %lf %ld", &a.wall, &a.cpu, &a.rss_kib, &a.extra, &a.devices) != 5) {
      std::fprintf(stderr, "settings run %d failed\n", r);
      return 1;
    }
    settings.push_back(a);
    // home_bench's cold run, then its warm run on the folder the cold one left.
    for (auto* into : {&cold, &warm}) {
      Sample h;
      if (!child(QM_HOME_BENCH, {"--one", "home", api_url, origin}, base / "home", line) ||
          std::sscanf(line.c_str(), "%lf %lf %ld %lf", &h.wall, &h.cpu, &h.rss_kib, &h.extra) != 4) {
        std::fprintf(stderr, "home run %d failed\n", r);
        return 1;
      }
      into->push_back(h);
    }
  }
  fs::remove_all(base);
  auto col = [](const std::vector<Sample>& v, auto f) {
    std::vector<double> out;
    for (auto& x : v) out.push_back(f(x));
    return bench::median(out);
  };
  const double s_wall = col(settings, [](auto& x) { return x.wall; });
  std::printf("settings  click to filled page %7.1f ms  cpu %7.1f ms  peak rss %6.1f MiB (%6.1f MiB before the click)"
              "  devices %ld  (median of %zu)\n",
              s_wall * 1e3, col(settings, [](auto& x) { return x.cpu; }) * 1e3,
              col(settings, [](auto& x) { return x.rss_kib / 1024.0; }),
              col(settings, [](auto& x) { return x.extra / 1024.0; }), settings.front().devices, settings.size());
  auto home = [&](const char* name, const std::vector<Sample>& v) {
    const double filled = col(v, [](auto& x) { return x.wall - x.extra; });
    std::printf("home %-4s catalogue to filled home %7.1f ms  (whole run %7.1f ms, cpu %7.1f ms, peak rss %6.1f MiB)"
                "  settings/home %.2f  (median of %zu)\n",
                name, filled * 1e3, col(v, [](auto& x) { return x.wall; }) * 1e3,
                col(v, [](auto& x) { return x.cpu; }) * 1e3, col(v, [](auto& x) { return x.rss_kib / 1024.0; }),
                s_wall / filled, v.size());
  };
  home("cold", cold);
  home("warm", warm);
  std::printf("load average at end: %s\n", bench::load_figures().c_str());
  return 0;
}

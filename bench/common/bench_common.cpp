/*
 * Supplies the process figures, child launching and quantile picking that the benchmarks build on,
 * plus one complete home page measurement. A parent starts its own binary through run_child and
 * reads the figures off the child's standard output, with the exit status deciding whether they
 * count. home_once is such a child's work: it builds the application, network clients and window
 * in order, spawns the catalogue load, then turns the event loop until home_filled holds, prints
 * one line and exits.
 */
#include "bench_common.h"

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>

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
#include "window/app_window.h"
#include "window/ui_post.h"

namespace bench {

using Clock = std::chrono::steady_clock;

double cpu_seconds() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  // Whole seconds and microseconds are summed apart: 1 s + 250000 µs user and 0 s + 500000 µs
  // system give 1.75. All threads of the process count.
  return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

long peak_rss_kib() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}

std::string load_average() {
  std::ifstream f("/proc/loadavg");
  std::string a, b, c;
  f >> a >> b >> c;
  return a + " " + b + " " + c;
}

double quantile(std::vector<double> v, double q) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  // With ten values, 0.5 picks index 5, the upper of the two middle ones, and 0.95 picks index 9.
  // The clamp is for q = 1.0, which would otherwise index one past the end.
  return v[std::min(v.size() - 1, static_cast<std::size_t>(q * double(v.size())))];
}

std::optional<std::string> run_child(const std::string& self, const std::vector<std::string>& args,
                                     const std::filesystem::path& cache) {
  int fds[2];
  if (::pipe(fds) != 0) return std::nullopt;
  std::vector<char*> argv{const_cast<char*>(self.c_str())};
  for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  // execv needs the closing null. The other pointers borrow from `self` and `args`, so both must
  // stay unchanged until the exec.
  argv.push_back(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(fds[1], 1);
    ::close(fds[0]);
    ::setenv("XDG_CACHE_HOME", cache.c_str(), 1);
    ::execv(self.c_str(), argv.data());
    // Reached only when execv fails. _Exit keeps the child from flushing stdio buffers copied from
    // the parent, and 127 makes the parent return nothing.
    std::_Exit(127);
  }
  ::close(fds[1]);
  std::string text;
  char buf[512];
  // Drained to end of file before waitpid, since a child blocked on a full pipe would never exit.
  // The end arrives only once the parent's own write end is closed, as above.
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A child killed by a signal has no exit status, so WIFEXITED is tested first. Output from a
  // failed child is dropped, even if complete.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  return text;
}

namespace {

bool home_filled(ui::AppWindow& w) {
  // An empty row model must fail here, because the loops below pass when there is nothing to
  // check.
  if (w.screen() != "catalog" || w.rows_model().size() == 0) return false;
  for (auto& s : w.hero_slides_model().rows())
    if (!s.has_backdrop) return false;
  for (auto& r : w.rows_model().rows())
    for (auto& c : r.items->rows())
      if (!c.has_poster) return false;
  return true;
}

// The filled frame, then one with every strip panned to its end and the page
// to its foot (to compare markup changes by eye).
void save_shots(ui::AppWindow& window, const QImage& frame, const char* shot) {
  frame.save(QString::fromUtf8(shot));
  std::vector<QQuickItem*> all{window.window()->contentItem()};
  // Breadth-first walk by index: the vector grows while it is read, which would invalidate
  // iterators.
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

}  // namespace

void home_once(const std::string& api_url, const std::string& origin, bool vulkan, const char* shot) {
  // Qt keeps referring to argc and argv for the application's whole life, hence static storage.
  static int argc = 1;
  static char name[] = "home_bench";
  static char* argv[] = {name, nullptr};
  // Only takes effect before the first Quick window is created.
  if (vulkan) QQuickWindow::setGraphicsApi(QSGRendererInterface::Vulkan);
  auto made_app = ui::create_gui_application(argc, argv);
  if (!made_app) {
    std::fprintf(stderr, "application: %s\n", made_app.error().full().c_str());
    std::_Exit(2);
  }
  ui::install_ui_poster();
  // Both clocks start after the application object exists, so toolkit start-up is left out while
  // clients and window creation are counted.
  const double c0 = cpu_seconds();
  const auto t0 = Clock::now();
  player::rt::Runtime rt(0, 4);
  player::net::NetScope net(rt.executor());
  auto b = http::build_balancer(net.context());
  if (!b.ok()) std::_Exit(2);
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
  // Reports success without storing anything, so a run leaves no session behind.
  ac.save_state = [](const AppState&) { return player::ok_status(); };
  back->auth_client = auth::AuthClient::create(b.value(), back->app_state, std::move(ac));
  ApiClientConfig c;
  c.base_url = api_url;
  c.save_state = [](const AppState&) { return player::ok_status(); };
  back->api_client = ApiClient::create(std::move(b).value(), back->auth_client, back->app_state, std::move(c));
  back->rest_api = std::make_shared<Api>(back->api_client);
  // The aliasing pointer refers to the guard inside the API client but shares the client's
  // ownership, so the guard cannot outlive it.
  image_cache::init(std::shared_ptr<net_guard::Guard>(back->api_client, &back->api_client->guard()), origin,
                    rt.blocking_executor());
  catalog::init_loader(rt.executor(), *back->host_balancer);
  auto w = ui::AppWindow::create();
  if (!w.ok()) {
    std::fprintf(stderr, "window: %s\n", w.error().full().c_str());
    std::_Exit(2);
  }
  auto window = std::move(w).value();
  window->window()->show();
  const auto t_window = Clock::now();
  // Everything comes in as parameters, which the coroutine frame keeps across co_await; captures
  // would live in the lambda object instead.
  auto loading = [](backend::BackendPtr b, boost::asio::any_io_executor ex, ui::WeakWindow w) -> player::rt::Task<void> {
    auto t = catalog::load_catalog(b, ex);
    catalog::Catalog cat = co_await std::move(t);
    catalog::push_catalog(std::move(w), std::move(cat), {});
  };
  player::rt::spawn(rt.executor(), loading(back, rt.executor(), window->as_weak()), "bench");
  const auto limit = t0 + std::chrono::seconds(60);
  while (!home_filled(*window) && Clock::now() < limit) QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
  // The loop also ends at the 60 s limit, so the test is repeated to tell a filled page from a
  // timeout.
  if (!home_filled(*window)) std::_Exit(3);
  const QImage frame = window->window()->grabWindow();  // the frame that shows it
  if (shot != nullptr) save_shots(*window, frame, shot);
  const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
  const double cpu = cpu_seconds() - c0;
  const double window_s = std::chrono::duration<double>(t_window - t0).count();
  // The window time is also counted from t0, so wall minus window is the time after showing it:
  // 1.25 and 0.40 leave 0.85 s.
  std::printf("%.4f %.4f %ld %.4f\n", wall, cpu, peak_rss_kib(), window_s);
  // _Exit does not flush stdio, and output to a pipe is buffered, so the line would be lost
  // without this.
  std::fflush(stdout);
  std::_Exit(0);  // the numbers are out; skip the teardown
}

}  // namespace bench

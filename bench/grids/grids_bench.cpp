// The shows, My List and search tabs in the real window (Vulkan) with the
// handlers start-up registers, against the local service's generated
// catalogue, signed in through the form:
//   tab: a click on the tab to its first page with every poster in place and
//        a frame drawn after it ("cold": a fresh process on an empty image
//        folder; "warm": a fresh process on the folder the cold run left);
//   scroll: the search "the" (nearly every title) scrolled through frame by
//        frame to its end: per page, the grid asking for it to the frame that
//        shows its last poster; the longest frame while scrolling; peak RSS.
// The anchor, bench/home's catalogue-to-filled-home figure, is measured in
// the same run on the same service (also on Vulkan). Rounds alternate which
// of the two goes first; medians, CPU time, peak RSS and the load average.
//
// Run by hand: scripts/harness/qm-env --xvfb --lavapipe -- build/bench/grids/grids_bench [rounds]
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <QGuiApplication>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTest>
#include <QTimer>

#include "app/registration.h"
#include "backend/build_backend.h"
#include "bench/common/bench_common.h"
#include "catalog/fill_images.h"
#include "catalog/genres.h"
#include "catalog/images/image_cache.h"
#include "rt/runtime.h"
#include "tools/local-service/testing/local_service.h"
#include "window/app_window.h"
#include "window/ui_post.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

double ms_since(Clock::time_point t0, Clock::time_point t1) { return std::chrono::duration<double, std::milli>(t1 - t0).count(); }

void collect(QQuickItem* from, const QString& name, std::vector<QQuickItem*>& out) {
  if (from == nullptr || !from->isVisible()) return;
  if (from->objectName() == name) out.push_back(from);
  for (QQuickItem* c : from->childItems()) collect(c, name, out);
}

struct Driver {
  ui::AppWindow& w;
  std::atomic<int> frames{0};

  QQuickWindow* native() const { return w.window(); }
  QQuickItem* find(const char* name) const {
    std::vector<QQuickItem*> out;
    collect(native()->contentItem(), QString::fromLatin1(name), out);
    return out.empty() ? nullptr : out.front();
  }
  template <class F>
  bool until(F done, std::chrono::seconds limit = 60s) {
    const auto end = Clock::now() + limit;
    while (!done()) {
      if (Clock::now() > end) return false;
      QCoreApplication::processEvents(QEventLoop::AllEvents, 2);
    }
    return true;
  }
  // The first frame drawn from now on.
  bool next_frame() {
    const int seen = frames.load();
    native()->update();
    return until([&] { return frames.load() > seen; }, 20s);
  }
  bool click(const char* name) {
    if (!until([&] { return find(name) != nullptr; }, 20s)) return false;
    QQuickItem* item = find(name);
    QTest::mouseClick(native(), Qt::LeftButton, Qt::NoModifier,
                      item->mapToScene(QPointF(item->width() / 2, item->height() / 2)).toPoint());
    return true;
  }
  void type(std::string_view text) {
    for (char c : text) QTest::keyClick(native(), c);
  }
};

bool all_posters(const ui::RowModel<ui::CatalogItem>& m, std::size_t from = 0) {
  for (std::size_t i = from; i < m.size(); ++i)
    if (!m.at(i).has_poster) return false;
  return true;
}

// The grid of a tab is on screen with its first page and every poster.
bool tab_filled(Driver& d, const ui::RowModel<ui::CatalogItem>& m, bool loading, const char* page) {
  return !loading && m.size() > 0 && all_posters(m) && d.find(page) != nullptr && d.find("paged_grid") != nullptr;
}

// One process: prints "shows mylist search page_median page_max frame_max
// frames pages results cpu rss_kib" (times in ms).
int grids_once(const std::string& origin) {
  static int argc = 1;
  static char name[] = "grids_bench";
  static char* argv[] = {name, nullptr};
  QQuickWindow::setGraphicsApi(QSGRendererInterface::Vulkan);
  auto app = ui::create_gui_application(argc, argv);
  if (!app) {
    std::fprintf(stderr, "application: %s\n", app.error().full().c_str());
    return 2;
  }
  ui::install_ui_poster();
  auto made = ui::AppWindow::create();
  if (!made.ok()) {
    std::fprintf(stderr, "window: %s\n", made.error().full().c_str());
    return 2;
  }
  auto window = std::move(made).value();
  player::rt::Runtime rt;
  player::net::NetScope net(rt.executor());
  AppState loaded;
  loaded.device_id = "dev-grids-bench";
  auth::AuthConfig ac;
  ac.base_url = origin + "/realms/quellmont/protocol/openid-connect/";
  ac.save_state = [](const AppState&) { return player::ok_status(); };
  ApiClientConfig api;
  api.base_url = origin + "/api/";
  api.save_state = [](const AppState&) { return player::ok_status(); };
  auto built = backend::build_backend({.net = net.context(), .loaded = loaded, .auth_config = ac, .api_config = api});
  if (!built.ok()) return 2;
  backend::BackendPtr b = built->backend;
  image_cache::init(std::shared_ptr<net_guard::Guard>(b->api_client, &b->api_client->guard()), origin,
                    rt.blocking_executor());
  catalog::init_loader(rt.executor(), *b->host_balancer);
  auto started = startup::register_handlers(*window, {.backend = b, .executor = rt.executor()});
  catalog::set_genre_models(*window, false);
  ui::AppWindow& w = *window;
  Driver d{w};
  QObject::connect(w.window(), &QQuickWindow::frameSwapped, w.window(), [&d] { d.frames.fetch_add(1); },
                   Qt::DirectConnection);
  w.window()->show();
  if (!QTest::qWaitForWindowExposed(w.window())) return 4;

  // Signed in through the form; the home page settles first.
  if (!d.click("username_field")) return 5;
  d.type("demo");
  d.click("password_field");
  d.type("demo");
  d.click("sign_in_button");
  if (!d.until([&] { return w.screen() == "catalog" && w.rows_model().size() > 0; })) return 5;
  d.until([&] {
    for (auto& r : w.rows_model().rows())
      if (!all_posters(*r.items)) return false;
    return true;
  });
  d.next_frame();

  const double c0 = bench::cpu_seconds();
  struct Tab {
    const char* button;
    const char* page;
    const ui::RowModel<ui::CatalogItem>* model;
    std::function<bool()> loading;
  };
  const std::vector<Tab> tabs = {
      {"tab_shows", "shows_page", &w.show_items_model(), [&] { return w.show_loading(); }},
      {"tab_mylist", "mylist_page", &w.mylist_items_model(), [&] { return w.mylist_loading(); }},
      {"button_search", "search_page", &w.search_items_model(), [&] { return w.search_loading(); }},
  };
  std::vector<double> tab_ms;
  for (const Tab& t : tabs) {
    const auto t0 = Clock::now();
    if (!d.click(t.button)) return 6;
    if (!d.until([&] { return tab_filled(d, *t.model, t.loading(), t.page); })) return 6;
    if (!d.next_frame()) return 6;
    tab_ms.push_back(ms_since(t0, Clock::now()));
  }

  // The search, then scrolled to its end one frame after another.
  QQuickItem* input = d.find("search_input");
  if (input == nullptr) return 7;
  QTest::keySequence(d.native(), QKeySequence::SelectAll);
  d.type("the");
  const auto& results = w.search_items_model();
  if (!d.until([&] { return !w.search_loading() && results.size() > 0 && all_posters(results); })) return 7;
  d.next_frame();
  QQuickItem* grid = d.find("paged_grid");
  auto* flick = grid ? grid->property("flick").value<QQuickItem*>() : nullptr;
  if (flick == nullptr) return 7;
  const auto pages_of = [&] { return b->grid_pages.get()["search"]; };
  struct PageRun {
    Clock::time_point asked;
    std::size_t from = 0;
  };
  std::optional<PageRun> pending;
  std::vector<double> page_ms;
  double frame_max = 0;
  int frames = 0;
  const auto limit = Clock::now() + 180s;
  while (Clock::now() < limit) {
    const double y = flick->property("contentY").toReal();
    const double end = flick->property("contentHeight").toReal() - flick->height();
    const bool moving = y < end;
    if (moving) flick->setProperty("contentY", std::min(end, y + 48.0));
    const auto t0 = Clock::now();
    const int seen = d.frames.load();
    d.native()->update();
    d.until([&] { return d.frames.load() > seen; }, 20s);
    if (moving) {
      frame_max = std::max(frame_max, ms_since(t0, Clock::now()));
      ++frames;
    }
    const auto page = pages_of();
    if (!pending && page.busy) pending = PageRun{Clock::now(), results.size()};
    if (pending && !page.busy && results.size() >= pending->from && all_posters(results, pending->from)) {
      if (results.size() > pending->from) page_ms.push_back(ms_since(pending->asked, Clock::now()));
      pending.reset();
    }
    if (!moving && !pending && page.done && all_posters(results)) break;
    if (!moving) QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
  }
  if (!pages_of().done) return 8;
  const double cpu = bench::cpu_seconds() - c0;
  std::printf("%.3f %.3f %.3f %.3f %.3f %.3f %d %zu %zu %.4f %ld\n", tab_ms[0], tab_ms[1], tab_ms[2],
              bench::quantile(page_ms, 0.5), bench::quantile(page_ms, 1.0), frame_max, frames, page_ms.size(),
              results.size(), cpu, bench::peak_rss_kib());
  std::fflush(stdout);
  std::_Exit(0);  // the numbers are out; skip the teardown
}

struct Grids {
  double tab[3] = {}, page_median = 0, page_max = 0, frame_max = 0;
  int frames = 0;
  std::size_t pages = 0, results = 0;
  double cpu = 0;
  long rss_kib = 0;
};
struct Home {
  double wall = 0, cpu = 0;
  long rss_kib = 0;
  double window = 0;
  double filled() const { return wall - window; }  // catalogue to filled home
};

bool grids_child(const std::string& self, const fs::path& cache, const std::string& origin, Grids& g) {
  auto text = bench::run_child(self, {"--grids", origin}, cache);
  return text && std::sscanf(text->c_str(), "%lf %lf %lf %lf %lf %lf %d %zu %zu %lf %ld", &g.tab[0], &g.tab[1],
                             &g.tab[2], &g.page_median, &g.page_max, &g.frame_max, &g.frames, &g.pages, &g.results,
                             &g.cpu, &g.rss_kib) == 11;
}
bool home_child(const std::string& self, const fs::path& cache, const std::string& api_url, const std::string& origin,
                Home& h) {
  auto text = bench::run_child(self, {"--home", api_url, origin}, cache);
  return text && std::sscanf(text->c_str(), "%lf %lf %ld %lf", &h.wall, &h.cpu, &h.rss_kib, &h.window) == 4;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "--grids") return grids_once(argv[2]);
  if (argc == 4 && std::string(argv[1]) == "--home") bench::home_once(argv[2], argv[3], true);
  const int rounds = std::max(3, argc > 1 ? std::atoi(argv[1]) : 5);
  auto s = localsvc::LocalService::start(
      {.extra_args = {"--catalogue", QM_TEST_CATALOGUE_FILE, "--images-dir", QM_TEST_IMAGES_DIR}});
  if (!s.ok()) {
    std::fprintf(stderr, "local service: %s\n", s.error().full().c_str());
    return 1;
  }
  auto svc = std::move(s).value();
  const std::string api_url = svc.url("localhost", "/api/");
  const std::string origin = svc.url("localhost", "");
  const fs::path cache = fs::temp_directory_path() / ("qm-grids-bench-" + std::to_string(::getpid()));
  const std::string load_before = bench::load_average();
  std::map<std::string, std::vector<Grids>> grids;
  std::map<std::string, std::vector<Home>> home;
  for (int r = 0; r < rounds; ++r) {
    auto run_grids = [&] {
      fs::remove_all(cache);
      Grids cold, warm;
      if (!grids_child(argv[0], cache, origin, cold) || !grids_child(argv[0], cache, origin, warm)) return false;
      grids["cold"].push_back(cold), grids["warm"].push_back(warm);
      return true;
    };
    auto run_home = [&] {
      fs::remove_all(cache);
      Home cold, warm;
      if (!home_child(argv[0], cache, api_url, origin, cold) || !home_child(argv[0], cache, api_url, origin, warm))
        return false;
      home["cold"].push_back(cold), home["warm"].push_back(warm);
      return true;
    };
    const bool ok = r % 2 == 0 ? run_grids() && run_home() : run_home() && run_grids();
    if (!ok) {
      std::fprintf(stderr, "round %d failed\n", r);
      return 1;
    }
  }
  fs::remove_all(cache);
  auto med = [](const auto& v, auto field) {
    std::vector<double> x;
    for (auto& s : v) x.push_back(double(field(s)));
    return bench::quantile(x, 0.5);
  };
  std::printf("grids: %d rounds, load average %s before, %s after\n", rounds, load_before.c_str(),
              bench::load_average().c_str());
  for (const char* state : {"cold", "warm"}) {
    const auto& h = home[state];
    const auto& g = grids[state];
    const double anchor = med(h, [](const Home& x) { return x.filled() * 1e3; });
    std::printf("%s image cache\n", state);
    std::printf("  anchor  catalogue to filled home %7.1f ms  cpu %7.1f ms  peak rss %6.1f MiB\n", anchor,
                med(h, [](const Home& x) { return x.cpu * 1e3; }), med(h, [](const Home& x) { return x.rss_kib / 1024.0; }));
    const char* names[] = {"shows", "mylist", "search"};
    for (int i = 0; i < 3; ++i) {
      const double t = med(g, [i](const Grids& x) { return x.tab[i]; });
      std::printf("  tab %-6s click to filled first page %7.1f ms  (%.2f x anchor)\n", names[i], t, t / anchor);
    }
    const double pm = med(g, [](const Grids& x) { return x.page_median; });
    std::printf("  scroll  %zu results in %zu further pages: load_more to filled page median %.1f ms (%.2f x anchor),"
                " worst %.1f ms; longest frame %.1f ms of %d\n",
                g.front().results, g.front().pages, pm, pm / anchor, med(g, [](const Grids& x) { return x.page_max; }),
                med(g, [](const Grids& x) { return x.frame_max; }), g.front().frames);
    std::printf("  tabs and scroll cpu %7.1f ms  peak rss %6.1f MiB  (medians of %zu)\n",
                med(g, [](const Grids& x) { return x.cpu * 1e3; }), med(g, [](const Grids& x) { return x.rss_kib / 1024.0; }),
                g.size());
  }
  return 0;
}

// The shows, My List and search tabs in the real window (Vulkan) against the
// local service's generated catalogue, from the signed-in session of
// bench/support, each sample a fresh process:
//   tab: a click on the tab to the first frame swapped after its first page
//        had every poster in place ("cold": an empty image folder; "warm": a
//        fresh process on the folder the cold run left);
//   scroll: the search "the" (nearly every title) scrolled through to its end
//        one step a frame: per further page, the load_more call that sent
//        its request to the first frame swapped after every poster of that
//        page was in place; the longest frame while scrolling; peak RSS. The
//        pages are counted twice: as the grid timed them, and in the
//        service's request log.
// The anchor, bench/home's catalogue-to-filled-home figure, is measured in
// the same run on the same service (also on Vulkan), in processes of its
// own; rounds alternate which of the two goes first. Medians, CPU time,
// peak RSS and the load average.
//
// Run by hand: scripts/harness/qm-env --xvfb --lavapipe -- build/bench/grids/grids_bench [rounds]
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <QGuiApplication>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTest>

#include "bench_run.h"
#include "bench_session.h"
#include "catalog/grids.h"
#include "frame_probe.h"
#include "tools/local-service/testing/local_service.h"

namespace fs = std::filesystem;

namespace {

// Line tags of a grids process.
constexpr double kTab = 1, kPage = 2, kScroll = 3;
constexpr const char* kQuery = "the";

bool all_posters(const ui::RowModel<ui::CatalogItem>& m, std::size_t from = 0, std::size_t to = SIZE_MAX) {
  for (std::size_t i = from; i < std::min(to, m.size()); ++i)
    if (!m.at(i).has_poster) return false;
  return true;
}

// Turns the event loop until the first frame swapped after now.
bool next_frame(bench::Session& s, bench::FrameProbe& probe) {
  probe.arm();
  s.window->window()->update();
  return bench::Session::spin_until([&] { return probe.shown_ns() != 0; }, 20);
}

// A further page of the search from the load_more call that sent its
// request: the rows it appended, and when they all had their posters.
struct Page {
  std::int32_t number = 0;
  std::int64_t asked_ns = 0;
  std::size_t from = 0;   // the rows before it
  std::size_t to = 0;     // set once its rows are in
  std::int64_t rows_ns = 0;
  bool filled = false;    // every poster in place, waiting for its frame
};

// A page whose posters are not all in this long after its rows is counted
// as unfilled and not timed.
constexpr std::int64_t kFillLimitNs = 10'000'000'000;

// The search grid's load_more calls as they reach the handler: a call that
// marks the key busy sent a request (the others cost nothing and are not
// pages). Event-loop thread only.
struct PageWatch {
  std::deque<Page> open;
  std::vector<double> ms;
  int empty = 0, failed = 0, unfilled = 0;
};

void watch_pages(bench::Session& s, PageWatch& watch) {
  auto catalogue = s.catalogue;
  ui::AppWindow* w = s.window.get();
  s.window->on_load_more([catalogue, w, &watch](const std::string& key) {
    const auto before = catalogue->backend->grid_pages.get()[key];
    catalog::on_load_more(catalogue, *w, key);
    const auto after = catalogue->backend->grid_pages.get()[key];
    if (key != "search" || before.busy || !after.busy) return;
    // A page asked again: the earlier request of that number failed.
    while (!watch.open.empty() && watch.open.back().to == 0 && watch.open.back().number >= after.page + 1) {
      ++watch.failed;
      watch.open.pop_back();
    }
    watch.open.push_back({after.page + 1, bench::now_ns(), w->search_items_model().size()});
  });
}

// After each frame, oldest first: a page whose answer came without rows
// (the empty last page, or a failure) is counted and dropped; one whose rows
// are in and all have posters arms the probe; the frame swapped after that
// times it.
void follow_pages(ui::AppWindow& w, const backend::GridPage& state, bench::FrameProbe& probe, PageWatch& watch,
                  bool& armed) {
  const auto& results = w.search_items_model();
  while (!watch.open.empty()) {
    Page& p = watch.open.front();
    if (p.to == 0) {
      if (results.size() > p.from) {
        p.to = results.size();
        p.rows_ns = bench::now_ns();
      } else if (!state.busy && state.page >= p.number && state.done) {
        ++watch.empty;
        watch.open.pop_front();
        continue;
      } else if (!state.busy && state.page < p.number) {
        ++watch.failed;
        watch.open.pop_front();
        continue;
      } else {
        return;  // asked, or answered with rows still on their way to the window
      }
    }
    if (!p.filled) {
      if (bench::now_ns() - p.rows_ns > kFillLimitNs) {
        ++watch.unfilled;
        watch.open.pop_front();
        continue;
      }
      if (!all_posters(results, p.from, p.to)) return;
      p.filled = true;
      probe.arm();
      armed = true;
      return;
    }
    if (!armed || probe.shown_ns() == 0) return;
    watch.ms.push_back(double(probe.shown_ns() - p.asked_ns) / 1e6);
    watch.open.pop_front();
    armed = false;
  }
}

// One process: the home filled, the three tabs, the scroll. Lines: kTab i
// ms cpu_ms; kPage ms (one a timed page); kScroll frames longest_ms pages
// empty failed results cpu_s rss_kib unfilled posterless.
int grids_once(const std::string& api_url, const std::string& origin) {
  bench::OneApp app("grids_bench");
  auto home = bench::run_home(api_url, origin);
  if (!home) return 3;
  bench::Session& s = *home->session;
  ui::AppWindow& w = *s.window;
  bench::FrameProbe probe(w.window());
  PageWatch watch;
  watch_pages(s, watch);
  if (!next_frame(s, probe)) return 4;

  const double c0 = bench::cpu_seconds();
  struct Tab {
    const char* button;
    const char* page;
    const ui::RowModel<ui::CatalogItem>* model;
    std::function<bool()> loading;
  };
  const Tab tabs[] = {
      {"tab_shows", "shows_page", &w.show_items_model(), [&] { return w.show_loading(); }},
      {"tab_mylist", "mylist_page", &w.mylist_items_model(), [&] { return w.mylist_loading(); }},
      {"button_search", "search_page", &w.search_items_model(), [&] { return w.search_loading(); }},
  };
  for (int i = 0; i < 3; ++i) {
    const Tab& t = tabs[i];
    QQuickItem* button = nullptr;
    if (!bench::Session::spin_until([&] { return (button = s.find(t.button)) != nullptr; }, 20)) return 5;
    const double tc0 = bench::cpu_seconds();
    const std::int64_t t0 = bench::now_ns();
    s.click(button);
    const auto filled = [&] {
      return !t.loading() && t.model->size() > 0 && all_posters(*t.model) && s.find(t.page) != nullptr &&
             s.find("paged_grid") != nullptr;
    };
    if (!bench::Session::spin_until(filled, 60)) {
      std::fprintf(stderr, "%s: first page not filled (%zu rows)\n", t.page, t.model->size());
      return 5;
    }
    if (!next_frame(s, probe)) return 5;
    bench::emit({kTab, double(i), double(probe.shown_ns() - t0) / 1e6, (bench::cpu_seconds() - tc0) * 1e3});
  }

  // The search, then scrolled to its end one step a frame.
  if (s.find("search_input") == nullptr) return 6;
  watch = {};  // the top searches' pages are not the scroll's
  QTest::keySequence(w.window(), QKeySequence::SelectAll);
  for (const char* c = kQuery; *c; ++c) QTest::keyClick(w.window(), *c);
  const auto& results = w.search_items_model();
  const auto pages = [&] { return s.catalogue->backend->grid_pages.get()["search"]; };
  const bool first = bench::Session::spin_until(
      [&] { return w.search_query() == kQuery && !w.search_loading() && results.size() > 0 && all_posters(results); },
      60);
  if (!first) return 6;
  if (!next_frame(s, probe)) return 6;
  QQuickItem* grid = s.find("paged_grid");
  auto* flick = grid ? grid->property("flick").value<QQuickItem*>() : nullptr;
  if (flick == nullptr) return 6;

  probe.record(true);
  bool armed = false;
  const std::int64_t limit = bench::now_ns() + std::int64_t(180e9);
  for (;;) {
    if (bench::now_ns() > limit) {
      const auto st = pages();
      std::fprintf(stderr, "scroll: not at the end after 180 s (%zu rows; page %d done %d busy %d; %zu open, first %d"
                   " rows %zu-%zu filled %d; all posters %d)\n", results.size(), st.page, int(st.done), int(st.busy),
                   watch.open.size(), watch.open.empty() ? 0 : watch.open.front().number,
                   watch.open.empty() ? 0 : watch.open.front().from, watch.open.empty() ? 0 : watch.open.front().to,
                   watch.open.empty() ? 0 : int(watch.open.front().filled), int(all_posters(results)));
      return 7;
    }
    const double y = flick->property("contentY").toReal();
    const double end = flick->property("contentHeight").toReal() - flick->height();
    const bool moving = y < end;
    if (moving) {
      flick->setProperty("contentY", std::min(end, y + 48.0));
    }
    const std::uint64_t seen = probe.swaps();
    w.window()->update();
    bench::Session::spin_until([&] { return probe.swaps() > seen; }, 20);
    follow_pages(w, pages(), probe, watch, armed);
    if (!moving && watch.open.empty() && pages().done) break;
  }
  probe.record(false);
  const auto swaps = probe.recorded();
  double longest = 0;
  for (std::size_t i = 1; i < swaps.size(); ++i) longest = std::max(longest, double(swaps[i] - swaps[i - 1]) / 1e6);
  for (double ms : watch.ms) bench::emit({kPage, ms});
  bench::emit({kScroll, double(swaps.size()), longest, double(watch.ms.size()), double(watch.empty),
               double(watch.failed), double(results.size()), bench::cpu_seconds() - c0, double(bench::peak_rss_kib()),
               double(watch.unfilled), double(std::count_if(results.rows().begin(), results.rows().end(),
                                                           [](const ui::CatalogItem& c) { return !c.has_poster; }))});
  std::_Exit(0);  // the numbers are out; skip the teardown
}

// One home process: "wall cpu rss_kib window", as bench/home prints it.
int home_once(const std::string& api_url, const std::string& origin) {
  bench::OneApp app("grids_bench");
  auto run = bench::run_home(api_url, origin);
  if (!run) return 3;
  bench::emit({run->wall_s, run->cpu_s, double(bench::peak_rss_kib()), run->window_s});
  std::_Exit(0);
}

// The further pages of the search in the service's log (page 2 on).
std::size_t further_pages_asked(localsvc::LocalService& svc) {
  auto log = svc.requests();
  if (!log.ok()) return 0;
  const std::string prefix = std::string("/api/search/") + kQuery + "?page=";
  std::size_t n = 0;
  for (auto& r : *log)
    if (r.target.starts_with(prefix) && std::atoi(r.target.c_str() + prefix.size()) >= 2) ++n;
  return n;
}

struct GridsRun {
  double tab_ms[3] = {}, tab_cpu_ms[3] = {};
  std::vector<double> page_ms;
  bench::Line scroll;
  std::size_t logged_pages = 0;
};

bool run_grids(const char* self, const fs::path& cache, localsvc::LocalService& svc, const std::string& api_url,
               const std::string& origin, GridsRun& out) {
  if (!svc.clear_requests().ok()) return false;
  auto lines = bench::run_self(self, cache, {"grids", api_url, origin});
  if (!lines) return false;
  int tabs = 0;
  for (const bench::Line& l : *lines) {
    if (l[0] == kTab && l.size() == 4) {
      out.tab_ms[int(l[1])] = l[2], out.tab_cpu_ms[int(l[1])] = l[3];
      ++tabs;
    }
    if (l[0] == kPage && l.size() == 2) out.page_ms.push_back(l[1]);
    if (l[0] == kScroll && l.size() == 11) out.scroll = l;
  }
  out.logged_pages = further_pages_asked(svc);
  return tabs == 3 && !out.scroll.empty();
}

}  // namespace

int main(int argc, char** argv) {
  QQuickWindow::setGraphicsApi(QSGRendererInterface::Vulkan);  // as the application does
  if (argc == 5 && std::string(argv[1]) == "--one") {
    if (std::string(argv[2]) == "grids") return grids_once(argv[3], argv[4]);
    if (std::string(argv[2]) == "home") return home_once(argv[3], argv[4]);
    return 64;
  }
  const int rounds = std::max(3, argc > 1 ? std::atoi(argv[1]) : 3);
  auto service = bench::start_catalogue_service();
  if (!service) return 1;
  const std::string& api_url = service->api_url;
  const std::string& origin = service->origin;
  const fs::path cache = fs::temp_directory_path() / ("qm-grids-bench-" + std::to_string(::getpid()));
  const std::string load_before = bench::load_average();
  // By cache state: 0 cold, 1 warm.
  std::vector<GridsRun> grids[2];
  std::vector<bench::Line> home[2];
  for (int r = 0; r < rounds; ++r) {
    const auto grids_pair = [&] {
      fs::remove_all(cache);
      for (int c = 0; c < 2; ++c) {
        GridsRun g;
        if (!run_grids(argv[0], cache, service->svc, api_url, origin, g)) return false;
        grids[c].push_back(std::move(g));
      }
      return true;
    };
    const auto home_pair = [&] {
      fs::remove_all(cache);
      for (int c = 0; c < 2; ++c) {
        auto got = bench::run_self(argv[0], cache, {"home", api_url, origin});
        if (!got || got->size() != 1 || (*got)[0].size() != 4) return false;
        home[c].push_back((*got)[0]);
      }
      return true;
    };
    const bool ok = r % 2 == 0 ? grids_pair() && home_pair() : home_pair() && grids_pair();
    if (!ok) {
      std::fprintf(stderr, "round %d failed\n", r);
      return 1;
    }
  }
  fs::remove_all(cache);

  const auto median = [](const auto& v, const auto& field) {
    std::vector<double> x;
    for (const auto& e : v) x.push_back(field(e));
    return bench::quantile(x, 0.5);
  };
  std::printf("grids_bench: %d rounds; %s before, %s after\n", rounds, load_before.c_str(),
              bench::load_average().c_str());
  const char* states[2] = {"cold", "warm"};
  const char* names[3] = {"shows", "mylist", "search"};
  for (int c = 0; c < 2; ++c) {
    const auto& h = home[c];
    const auto& g = grids[c];
    const double anchor = median(h, [](const bench::Line& x) { return (x[0] - x[3]) * 1e3; });
    std::printf("%s image cache\n", states[c]);
    std::printf("  anchor  catalogue to filled home %7.1f ms  cpu %7.1f ms  peak rss %6.1f MiB\n", anchor,
                median(h, [](const bench::Line& x) { return x[1] * 1e3; }),
                median(h, [](const bench::Line& x) { return x[2] / 1024.0; }));
    for (int i = 0; i < 3; ++i) {
      const double t = median(g, [i](const GridsRun& x) { return x.tab_ms[i]; });
      std::printf("  tab %-6s click to filled first page %7.1f ms  cpu %7.1f ms  (%.2f x anchor)\n", names[i], t,
                  median(g, [i](const GridsRun& x) { return x.tab_cpu_ms[i]; }), t / anchor);
    }
    // Per page: the median over every page of every round; the worst page
    // of each round, its median.
    std::vector<double> all;
    for (const auto& x : g) all.insert(all.end(), x.page_ms.begin(), x.page_ms.end());
    const double pm = bench::quantile(all, 0.5);
    const double worst = median(g, [](const GridsRun& x) { return bench::quantile(x.page_ms, 1.0); });
    std::printf("  scroll  %.0f results; further pages per round: timed %.0f, posters not all in after 10 s %.0f,"
                " empty last %.0f, failed %.0f, in the service log %.0f; cards without poster at the end %.0f\n",
                median(g, [](const GridsRun& x) { return x.scroll[6]; }),
                median(g, [](const GridsRun& x) { return x.scroll[3]; }),
                median(g, [](const GridsRun& x) { return x.scroll[9]; }),
                median(g, [](const GridsRun& x) { return x.scroll[4]; }),
                median(g, [](const GridsRun& x) { return x.scroll[5]; }),
                median(g, [](const GridsRun& x) { return double(x.logged_pages); }),
                median(g, [](const GridsRun& x) { return x.scroll[10]; }));
    std::printf("          load_more to filled page: median %.1f ms (%.3f x anchor) p95 %.1f ms, worst of a round"
                " %.1f ms (median); longest frame %.1f ms of %.0f\n",
                pm, pm / anchor, bench::quantile(all, 0.95), worst,
                median(g, [](const GridsRun& x) { return x.scroll[2]; }),
                median(g, [](const GridsRun& x) { return x.scroll[1]; }));
    std::printf("  tabs and scroll cpu %7.1f ms  peak rss %6.1f MiB  (medians of %zu)\n",
                median(g, [](const GridsRun& x) { return x.scroll[7] * 1e3; }),
                median(g, [](const GridsRun& x) { return x.scroll[8] / 1024.0; }), g.size());
  }
  return 0;
}

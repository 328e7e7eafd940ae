// The title and person pages in the real window against the local service's
// generated catalogue, each sample a fresh process:
//  - click: the home page loaded and filled (the anchor: the same figure as
//    home_bench's "catalogue to filled home", in the same process), then a
//    mouse click on the first card of the first row, to the first frame
//    swapped after every picture of the title page was in place (backdrop,
//    poster, cast portraits, collection and similar posters); then a click
//    on the first cast card, to the first frame with the person page's
//    portrait and every poster. "cold": an empty image folder; "warm": a
//    fresh process on the folder the cold run left; "memory": the same two
//    clicks again in the warm process.
//  - episodes: a show's page filled, then seasons of 200, 1,000 and 5,000
//    rows set into the episode list: to the first frame swapped after the
//    set, the resident set's growth, and the frame times while the page
//    scrolls down through the list (a step every 16 ms). The rows share one
//    still picture, so the growth is the list's own.
// Runs alternate cold and warm; the episode sizes go up and down by turns.
// Medians, 95th percentiles (by rank), CPU time and peak RSS; the load
// average at the end.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <QCoreApplication>
#include <QGuiApplication>
#include <QImage>
#include <QPainter>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTimer>
#include <nlohmann/json.hpp>

#include "bench_run.h"
#include "bench_session.h"
#include "frame_probe.h"
#include "tools/local-service/testing/local_service.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kWidth = 1280, kHeight = 800;
// The first number of each line a child prints.
constexpr double kHome = 1, kDetail = 2, kPerson = 3, kEpisodes = 4;

// What the generated catalogue holds pictures for: a cast without a
// profile picture keeps its silhouette, so "every picture" counts only those.
struct Expected {
  std::map<std::string, std::size_t> cast_photos;  // "kind:id" -> cast rows with a picture
  std::set<int> person_photos;                     // persons with a picture
};

const Expected& expected() {
  static const Expected e = [] {
    Expected out;
    std::ifstream f(QM_TEST_CATALOGUE_FILE);
    const auto j = nlohmann::json::parse(f, nullptr, false);
    if (j.is_discarded()) return out;
    for (const auto& [title, cast] : j.value("cast", nlohmann::json::object()).items()) {
      std::size_t n = 0;
      for (const auto& c : cast) n += c.contains("profilePath") && c["profilePath"].is_string() ? 1 : 0;
      out.cast_photos[title] = n;
    }
    for (const auto& p : j.value("persons", nlohmann::json::array()))
      if (p.contains("profilePath") && p["profilePath"].is_string()) out.person_photos.insert(p.value("id", 0));
    return out;
  }();
  return e;
}

template <class Model, class F>
std::size_t count_of(const Model& m, F f) {
  return static_cast<std::size_t>(std::count_if(m.rows().begin(), m.rows().end(), f));
}

template <class Model, class F>
bool all_of(const Model& m, F f) {
  return std::all_of(m.rows().begin(), m.rows().end(), f);
}

// Applied and filled; a movie without collection items also has its similar titles.
bool detail_filled(ui::AppWindow& w, const std::string& kind, int id) {
  const bool movie = kind != "show";
  if (w.screen() != "detail" || w.detail_loading() || !w.detail_has_backdrop() || !w.detail_has_poster()) return false;
  if (movie && w.detail_collection_model().size() == 0 && w.detail_similar_model().size() == 0) return false;
  const auto photos = expected().cast_photos.find((movie ? "movie:" : "show:") + std::to_string(id));
  const std::size_t want = photos == expected().cast_photos.end() ? w.detail_cast_model().size() : photos->second;
  return count_of(w.detail_cast_model(), [](auto& r) { return r.has_photo; }) >= std::min(want, w.detail_cast_model().size()) &&
         all_of(w.detail_collection_model(), [](auto& r) { return r.has_poster; }) &&
         all_of(w.detail_similar_model(), [](auto& r) { return r.has_poster; });
}

bool person_filled(ui::AppWindow& w, int id) {
  const bool photo = expected().person_photos.count(id) != 0;
  if (w.screen() != "person" || w.person_loading() || w.person_name().empty()) return false;
  if (photo && !w.person_has_photo()) return false;
  if (w.person_movies_model().size() + w.person_shows_model().size() == 0) return false;
  return all_of(w.person_movies_model(), [](auto& r) { return r.has_poster; }) &&
         all_of(w.person_shows_model(), [](auto& r) { return r.has_poster; });
}

bool on_screen(QQuickItem* item) {
  if (!item) return false;
  const QPointF c = item->mapToScene(QPointF(item->width() / 2, item->height() / 2));
  return c.x() > 0 && c.y() > 0 && c.x() < kWidth && c.y() < kHeight;
}

void settle(int ms) {
  const auto end = Clock::now() + std::chrono::milliseconds(ms);
  while (Clock::now() < end) QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
}

struct Timed {
  double wall_s = 0, cpu_s = 0;
};

// A click on `item`, `filled` waited for, then the first frame after it.
bool click_to_frame(bench::Session& s, bench::FrameProbe& probe, QQuickItem* item, const std::function<bool()>& filled,
                    Timed& out) {
  const double c0 = bench::cpu_seconds();
  const std::int64_t t0 = bench::now_ns();
  s.click(item);
  if (!bench::Session::spin_until(filled, 60)) return false;
  probe.arm();
  if (!bench::Session::spin_until([&] { return probe.shown_ns() != 0; }, 10)) return false;
  out.wall_s = double(probe.shown_ns() - t0) / 1e9;
  out.cpu_s = bench::cpu_seconds() - c0;
  return true;
}

// Needs the toolkit's application object.
std::unique_ptr<bench::Session> open_session(const std::string& api_url, const std::string& origin) {
  auto s = bench::Session::open(api_url, origin);
  if (!s) return nullptr;
  s->window->window()->resize(kWidth, kHeight);
  return s;
}

// One process of the click runs; `again`: the two clicks a second time.
int run_clicks(const std::string& api_url, const std::string& origin, bool again) {
  bench::OneApp app("detail_bench");
  auto s = open_session(api_url, origin);
  if (!s) return 2;
  bench::FrameProbe probe(s->window->window());
  const double hc0 = bench::cpu_seconds();
  const auto h0 = Clock::now();
  s->load_home();
  if (!bench::Session::spin_until([&] { return s->home_filled(); }, 60)) return 3;
  bench::emit({kHome, std::chrono::duration<double>(Clock::now() - h0).count(), bench::cpu_seconds() - hc0});
  ui::AppWindow& w = *s->window;
  for (int round = 0; round < (again ? 2 : 1); ++round) {
    settle(300);
    QQuickItem* card = s->find("poster_card", s->find("home_row"));
    if (!on_screen(card)) {
      std::fprintf(stderr, "no home card on screen\n");
      return 4;
    }
    const auto& first = w.rows_model().rows()[0].items->rows()[0];
    Timed d;
    if (!click_to_frame(*s, probe, card, [&] { return detail_filled(w, first.kind, first.id); }, d)) {
      std::fprintf(stderr, "title %s:%d not filled: screen %s loading %d backdrop %d poster %d cast %zu collection %zu"
                   " similar %zu\n", first.kind.c_str(), first.id, w.screen().c_str(), int(w.detail_loading()),
                   int(w.detail_has_backdrop()), int(w.detail_has_poster()), w.detail_cast_model().size(),
                   w.detail_collection_model().size(), w.detail_similar_model().size());
      return 5;
    }
    bench::emit({kDetail, d.wall_s, d.cpu_s, double(bench::peak_rss_kib()), double(w.detail_cast_model().size())});

    // The cast row into view, then its first card.
    QQuickItem* detail = s->find("detail_screen");
    QQuickItem* cast = s->find("cast_card", detail);
    if (cast && !on_screen(cast))
      if (QQuickItem* flick = s->find("detail_flick", detail)) {
        flick->setProperty("contentY", cast->mapToItem(flick->property("contentItem").value<QQuickItem*>(), QPointF(0, 0)).y() - 200);
        settle(200);
      }
    if (!on_screen(cast)) {
      std::fprintf(stderr, "no cast card on screen\n");
      return 6;
    }
    const int person = cast->property("id").toInt();
    Timed p;
    if (!click_to_frame(*s, probe, cast, [&] { return person_filled(w, person); }, p)) {
      std::fprintf(stderr, "person page not filled\n");
      return 7;
    }
    bench::emit({kPerson, p.wall_s, p.cpu_s, double(bench::peak_rss_kib()),
                 double(w.person_movies_model().size() + w.person_shows_model().size())});
    w.set_screen("catalog");
  }
  std::_Exit(0);
}

QImage still_picture() {
  QImage img(284, 160, QImage::Format_RGB32);
  QPainter p(&img);
  p.fillRect(img.rect(), QColor("#2a2d35"));
  p.fillRect(QRect(20, 20, 120, 60), QColor("#5e6474"));
  return img;
}

// One process: a show's page filled, `n` episode rows set, then scrolled.
int run_episodes(const std::string& api_url, const std::string& origin, int show, int n) {
  bench::OneApp app("detail_bench");
  auto s = open_session(api_url, origin);
  if (!s) return 2;
  ui::AppWindow& w = *s->window;
  bench::FrameProbe probe(w.window());
  w.invoke_open_detail(show, "show");
  if (!bench::Session::spin_until([&] { return detail_filled(w, "show", show); }, 60)) return 3;
  settle(800);  // the backdrop's fade and the first season's stills
  std::vector<ui::EpisodeItem> rows(static_cast<std::size_t>(n));
  const QImage still = still_picture();
  for (int i = 0; i < n; ++i) {
    auto& r = rows[static_cast<std::size_t>(i)];
    r.id = 900000 + i;
    r.number = std::to_string(i + 1);
    r.title = "Episode " + std::to_string(i + 1) + ": the long way round the harbour";
    r.overview = "A storm closes the harbour; the crew splits up to find the missing boat before the tide turns.";
    r.runtime = "42 min";
    r.progress = i % 3 == 0 ? 0.5f : 0.f;
    r.watched = i % 7 == 0;
    r.has_still = true;
    r.still = still;
  }
  const long rss0 = bench::current_rss_kib();
  const double c0 = bench::cpu_seconds();
  const std::int64_t t0 = bench::now_ns();
  w.set_episodes(std::move(rows));
  probe.arm();
  if (!bench::Session::spin_until([&] { return probe.shown_ns() != 0; }, 60)) return 4;
  const double first_ms = double(probe.shown_ns() - t0) / 1e6;
  const double cpu_ms = (bench::cpu_seconds() - c0) * 1e3;
  settle(300);
  const long rss1 = bench::current_rss_kib();

  // Down through the list, 40 px a step, for at most 4 s.
  QQuickItem* flick = s->find("detail_flick");
  if (!flick) return 5;
  const double bottom = flick->property("contentHeight").toDouble() - flick->height();
  probe.record(true);
  const double sc0 = bench::cpu_seconds();
  const auto s0 = Clock::now();
  QTimer step;
  step.setTimerType(Qt::PreciseTimer);
  QObject::connect(&step, &QTimer::timeout, [&] {
    flick->setProperty("contentY", std::min(bottom, flick->property("contentY").toDouble() + 40));
  });
  step.start(16);
  settle(4000);
  step.stop();
  const double scroll_s = std::chrono::duration<double>(Clock::now() - s0).count();
  const double scroll_cpu = (bench::cpu_seconds() - sc0) / scroll_s;
  probe.record(false);
  const auto times = probe.recorded();
  std::vector<double> gaps;
  for (std::size_t i = 1; i < times.size(); ++i) gaps.push_back(double(times[i] - times[i - 1]) / 1e6);
  const long rss2 = bench::current_rss_kib();
  bench::emit({kEpisodes, double(n), first_ms, cpu_ms, double(rss1 - rss0), double(rss2 - rss0),
               bench::quantile(gaps, 0.5), bench::quantile(gaps, 0.95),
               gaps.empty() ? 0 : *std::max_element(gaps.begin(), gaps.end()), double(gaps.size()) / scroll_s,
               scroll_cpu, double(bench::peak_rss_kib())});
  std::_Exit(0);
}

std::vector<double> column(const std::vector<bench::Line>& v, std::size_t i, double scale = 1) {
  std::vector<double> out;
  for (auto& l : v) out.push_back(l[i] * scale);
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 5 && std::string(argv[1]) == "--one") {
    const std::string mode = argv[2];
    if (mode == "clicks" && argc == 6) return run_clicks(argv[3], argv[4], std::string(argv[5]) == "2");
    if (mode == "episodes" && argc == 7) return run_episodes(argv[3], argv[4], std::atoi(argv[5]), std::atoi(argv[6]));
    return 64;
  }
  const int runs = std::max(3, argc > 1 ? std::atoi(argv[1]) : 10);
  const std::string show = argc > 2 ? argv[2] : "2001";
  auto service = bench::start_catalogue_service();
  if (!service) return 1;
  const std::string& api_url = service->api_url;
  const std::string& origin = service->origin;
  const fs::path cache = fs::temp_directory_path() / ("qm-detail-bench-" + std::to_string(::getpid()));
  // By tag and cache state: 0 cold, 1 warm, 2 memory.
  std::vector<bench::Line> home[2], detail[3], person[3];
  std::vector<bench::Line> episodes[3];
  const int sizes[3] = {200, 1000, 5000};
  for (int r = 0; r < runs; ++r) {
    fs::remove_all(cache);
    for (int pass = 0; pass < 2; ++pass) {
      auto got = bench::run_self(argv[0], cache, {"clicks", api_url, origin, pass == 0 ? "1" : "2"});
      if (!got || got->size() != (pass == 0 ? 3u : 5u)) {
        std::fprintf(stderr, "run %d (%s) failed\n", r, pass == 0 ? "cold" : "warm");
        return 1;
      }
      for (std::size_t i = 0; i < got->size(); ++i) {
        const bench::Line& l = (*got)[i];
        const int state = i < 3 ? pass : 2;
        if (l[0] == kHome) home[pass].push_back(l);
        if (l[0] == kDetail) detail[state].push_back(l);
        if (l[0] == kPerson) person[state].push_back(l);
      }
    }
    for (int k = 0; k < 3; ++k) {
      const int size = r % 2 == 0 ? k : 2 - k;
      auto got = bench::run_self(argv[0], cache, {"episodes", api_url, origin, show, std::to_string(sizes[size])});
      if (!got || got->size() != 1) {
        std::fprintf(stderr, "run %d (%d episodes) failed\n", r, sizes[size]);
        return 1;
      }
      episodes[size].push_back((*got)[0]);
    }
  }
  fs::remove_all(cache);

  const char* states[3] = {"cold", "warm", "memory"};
  std::printf("detail_bench: %d runs, window %dx%d\n", runs, kWidth, kHeight);
  double anchor[2];
  for (int c = 0; c < 2; ++c) {
    anchor[c] = bench::quantile(column(home[c], 1, 1e3), 0.5);
    std::printf("  anchor, catalogue to filled home (%s): median %7.1f ms p95 %7.1f ms cpu %7.1f ms\n", states[c],
                anchor[c], bench::quantile(column(home[c], 1, 1e3), 0.95),
                bench::quantile(column(home[c], 2, 1e3), 0.5));
  }
  auto report = [&](const char* what, const std::vector<bench::Line>* v) {
    for (int c = 0; c < 3; ++c) {
      const double med = bench::quantile(column(v[c], 1, 1e3), 0.5);
      std::printf("  %-32s %-6s: median %7.1f ms p95 %7.1f ms  cpu median %7.1f ms  peak rss median %6.1f MiB"
                  "  / filled home (%s) %.2f\n",
                  what, states[c], med, bench::quantile(column(v[c], 1, 1e3), 0.95),
                  bench::quantile(column(v[c], 2, 1e3), 0.5), bench::quantile(column(v[c], 3, 1 / 1024.0), 0.5),
                  states[std::min(c, 1)], med / anchor[std::min(c, 1)]);
    }
  };
  report("home card click to title page", detail);
  report("cast card click to person page", person);
  for (int k = 0; k < 3; ++k) {
    const auto& v = episodes[k];
    std::printf("  %5d episodes: first frame median %7.1f ms p95 %7.1f ms cpu %7.1f ms; rss growth %6.1f MiB"
                " (after scrolling %6.1f MiB); scrolling frames p50 %5.1f ms p95 %5.1f ms longest %6.1f ms,"
                " %5.1f frames/s, %.2f CPU-s/s; peak rss %6.1f MiB; first frame / filled home (warm) %.2f\n",
                sizes[k], bench::quantile(column(v, 2), 0.5), bench::quantile(column(v, 2), 0.95),
                bench::quantile(column(v, 3), 0.5), bench::quantile(column(v, 4, 1 / 1024.0), 0.5),
                bench::quantile(column(v, 5, 1 / 1024.0), 0.5), bench::quantile(column(v, 6), 0.5),
                bench::quantile(column(v, 7), 0.5), bench::quantile(column(v, 8), 1.0),
                bench::quantile(column(v, 9), 0.5), bench::quantile(column(v, 10), 0.5),
                bench::quantile(column(v, 11, 1 / 1024.0), 0.5), bench::quantile(column(v, 2), 0.5) / anchor[1]);
  }
  std::printf("%s\n", bench::load_average().c_str());
  return 0;
}

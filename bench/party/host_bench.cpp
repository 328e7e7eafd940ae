// The application party host on the UI thread of a real window (offscreen,
// software scene graph):
// 1. applying a view of 8 and of 200 members (flags, member and lobby rows,
//    sync line) against filling Qt's QStandardItemModel with the same rows
//    (one item per row, six roles) and against RowModel::set_rows alone;
//    alternating rounds, medians in microseconds;
// 2. the latency from a session thread's reaction to its row in the model,
//    p50/p95 during a 1000/s flood, against an empty post_to_ui round trip
//    from the same thread at the same rate; the pending posts are sampled.
// usage: host_bench [rounds]; prints CPU time, peak RSS and the load average.
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QGuiApplication>
#include <QQuickWindow>
#include <QStandardItemModel>

#include "backend/backend.h"
#include "party/app_host.h"
#include "window/app_window.h"
#include "window/ui_post.h"

using Clock = std::chrono::steady_clock;

namespace {

party::PartyView view_of(int members, int salt) {
  party::PartyView v;
  v.in_room = true;
  v.is_host = true;
  v.code = "12345678";
  v.room_status = "Connected";
  v.sync = party::PartySync{party::PartySync::Paused{"Member 3", 3'725'000}};
  for (int i = 0; i < members; ++i)
    v.members.push_back({.id = "m" + std::to_string(i),
                         .name = "Member " + std::to_string(i + salt),
                         .status = i % 2 ? "watching" : "paused",
                         .is_host = i == 0,
                         .is_you = i == 0,
                         .connected = i % 5 != 0});
  v.lobby = {{.id = "l1", .name = "Petr"}, {.id = "l2", .name = "Ola · phone"}};
  return v;
}

void fill_stock(QStandardItemModel& m, const party::PartyView& v) {
  m.clear();
  for (const auto& mv : v.members) {
    auto* it = new QStandardItem;
    it->setData(mv.connected, Qt::UserRole + 1);
    it->setData(QString::fromStdString(mv.id), Qt::UserRole + 2);
    it->setData(mv.is_host, Qt::UserRole + 3);
    it->setData(mv.is_you, Qt::UserRole + 4);
    it->setData(QString::fromStdString(mv.name), Qt::UserRole + 5);
    it->setData(QString::fromStdString(mv.status), Qt::UserRole + 6);
    m.appendRow(it);
  }
}

std::vector<ui::PartyMember> rows_of(const party::PartyView& v) {
  std::vector<ui::PartyMember> out;
  out.reserve(v.members.size());
  for (const auto& m : v.members)
    out.push_back({.connected = m.connected, .is_host = m.is_host, .is_you = m.is_you, .id = m.id, .name = m.name, .status = m.status});
  return out;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}
double pct(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[std::min(v.size() - 1, static_cast<std::size_t>(p * v.size()))];
}

template <class F>
double us_of(F&& f, int reps) {
  const auto t0 = Clock::now();
  for (int i = 0; i < reps; ++i) f(i);
  return std::chrono::duration<double, std::micro>(Clock::now() - t0).count() / reps;
}

void spin_until(const std::function<bool()>& done) {
  while (!done()) QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
}

double now_us() { return std::chrono::duration<double, std::micro>(Clock::now().time_since_epoch()).count(); }

// Sends one item per millisecond for `secs` from a thread; `send` gets the
// send time in microseconds. Returns once the sender is done and `settled`.
void flood(int secs, const std::function<bool()>& settled, const std::function<void(double)>& send) {
  const int n = secs * 1000;
  std::atomic<bool> done{false};
  std::thread t([&] {
    auto next = Clock::now();
    for (int i = 0; i < n; ++i) {
      send(now_us());
      next += std::chrono::milliseconds(1);
      std::this_thread::sleep_until(next);
    }
    done = true;
  });
  spin_until([&] { return done.load() && settled(); });
  t.join();
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 15;
  qputenv("QT_QPA_PLATFORM", "offscreen");
  QQuickWindow::setGraphicsApi(QSGRendererInterface::Software);
  QGuiApplication app(argc, argv);
  auto made = ui::AppWindow::create();
  if (!made) {
    std::fprintf(stderr, "window: %s\n", made.error().full().c_str());
    return 1;
  }
  ui::AppWindow& w = **made;
  w.window()->show();
  auto b = std::make_shared<backend::Backend>();
  auto host = party::AppPartyHost::create({.backend = b, .window = w.as_weak(), .keep_awake = {}});
  const double cpu0 = [] {
    rusage r{};
    getrusage(RUSAGE_SELF, &r);
    return r.ru_utime.tv_sec + r.ru_utime.tv_usec / 1e6 + r.ru_stime.tv_sec + r.ru_stime.tv_usec / 1e6;
  }();

  std::printf("view apply, us per view (median of %d rounds)\n", rounds);
  for (int members : {8, 200}) {
    const party::PartyView a = view_of(members, 0), bv = view_of(members, 1);
    const party::PartyView* views[] = {&a, &bv};
    const int reps = members == 8 ? 2000 : 100;
    QStandardItemModel stock;
    ui::RowModel<ui::PartyMember> bare;
    party::RequestCount none;
    std::vector<double> ours, theirs, rows;
    for (int r = 0; r < rounds; ++r) {
      ours.push_back(us_of([&](int i) { party::apply_party_view(w.party(), *views[i & 1], false, none); }, reps));
      theirs.push_back(us_of([&](int i) { fill_stock(stock, *views[i & 1]); }, reps));
      rows.push_back(us_of([&](int i) { bare.set_rows(rows_of(*views[i & 1])); }, reps));
    }
    std::printf("  %3d members: host %.2f  QStandardItemModel %.2f  set_rows %.2f  ratio %.2f\n", members,
                median(ours), median(theirs), median(rows), median(ours) / median(theirs));
  }

  // Reactions on the player page, the overlay drawing them.
  w.set_screen("player");
  for (int i = 0; i < 20; ++i) QCoreApplication::processEvents();
  std::vector<double> react_lat, post_lat, busy_post_lat;
  std::size_t max_pending = 0;
  for (int r = 0; r < 2; ++r) {
    {
      std::atomic<int> arrived{0};
      QObject::connect(&w.party().reactions_model(), &QAbstractItemModel::rowsInserted, &app,
                       [&](const QModelIndex&, int first, int) {
                         const auto& row = w.party().reactions_model().at(static_cast<std::size_t>(first));
                         react_lat.push_back(now_us() - std::stod(row.name));
                         max_pending = std::max(max_pending, host->posts_pending());
                         ++arrived;
                       });
      // Reactions pushed out of the slot never arrive; the rest do. An empty
      // post follows each, measured under the same load.
      std::atomic<int> posted{0};
      flood(2, [&] { return host->posts_pending() == 0 && posted.load() >= 2000; }, [&](double t) {
        host->event(party::PartyEvent{party::PartyEvent::Reaction{std::to_string(t), "fire"}});
        max_pending = std::max(max_pending, host->posts_pending());
        ui::post_to_ui([&, t0 = now_us()] {
          busy_post_lat.push_back(now_us() - t0);
          ++posted;
        });
      });
      QObject::disconnect(&w.party().reactions_model(), nullptr, &app, nullptr);
    }
    {
      std::atomic<int> arrived{0};
      flood(2, [&] { return arrived.load() >= 2000; }, [&](double t) {
        ui::post_to_ui([&, t] {
          post_lat.push_back(now_us() - t);
          ++arrived;
        });
      });
    }
  }
  std::printf("reaction post-to-row at 1000/s, us: p50 %.0f p95 %.0f (%zu of 4000 rows), pending posts at most %zu\n",
              pct(react_lat, 0.5), pct(react_lat, 0.95), react_lat.size(), max_pending);
  std::printf("empty post, same flood: p50 %.0f p95 %.0f  ratio p95 %.2f\n", pct(busy_post_lat, 0.5),
              pct(busy_post_lat, 0.95), pct(react_lat, 0.95) / pct(busy_post_lat, 0.95));
  std::printf("empty post, idle loop:  p50 %.0f p95 %.0f  ratio p95 %.2f\n", pct(post_lat, 0.5), pct(post_lat, 0.95),
              pct(react_lat, 0.95) / pct(post_lat, 0.95));

  rusage r{};
  getrusage(RUSAGE_SELF, &r);
  const double cpu = r.ru_utime.tv_sec + r.ru_utime.tv_usec / 1e6 + r.ru_stime.tv_sec + r.ru_stime.tv_usec / 1e6 - cpu0;
  std::ifstream load("/proc/loadavg");
  std::string la;
  std::getline(load, la);
  std::printf("cpu %.2f s  peak rss %ld KiB  load %s\n", cpu, r.ru_maxrss, la.c_str());
  host.reset();
  made->reset();
  return 0;
}

// The player page's cost while a title plays, against mpv on the same MPD
// from the local service and the same display, in one run, alternating
// rounds, medians:
//  - CPU seconds per second of playback of the 1080p title with the
//    controls hidden: ours by getrusage over a steady window, mpv
//      mpv --no-config --vo=gpu --gpu-api=vulkan --hwdec=no --ao=pulse
//    by /proc/PID/stat over the same window after its start; peak RSS of
//    each (ours is the whole process: window, pages and player);
//  - the paused page's CPU per second (controls shown, as after a click),
//    and the window's redraws per second playing and paused;
//  - an overlay round: the same playing window with the watch party's
//    overlay over the video (the sync header with its spinner, three feed
//    lines and twelve reactions rising at once, a new one every 250 ms as
//    the oldest ends), against the page without it (goal <= 1.1x) and mpv;
//    the window's frame times (swap to swap) in both. The reactions come
//    as the application shows a room's (QM_BENCH_OVERLAY_PARTS picks parts);
//    QM_BENCH_MARKS=1 prints the measured windows' bounds on the monotonic
//    clock for a profiler attached from outside.
// Ours runs in-process: the application's window on the player page, the
// player made as start-up makes it with the frame hand-off and the render
// hook, the software HEVC decoder standing in for VA-API (no device here).
//
//   qm-env --xvfb --lavapipe --audio-null -- page_bench [MEDIA_DIR] [ROUNDS] [SECONDS]
//   (defaults: build-media, 3, 15; needs scripts/gen-media --p1080)
// Logging facade first, then Qt.
#include "utils/log.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <QEventLoop>
#include <QGuiApplication>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTimer>

#include "bench_run.h"
#include "child.h"
#include "gpu/gpu.h"
#include "local_service.h"
#include "mpv_ipc.h"
#include "party/feed.h"
#include "playback/player_seams.h"
#include "support/proc_stats.h"
#include "support/qt_spin.h"
#include "window/app_window.h"
#include "window/ui_post.h"
#include "window_player.h"

namespace {

using playback::testing::pid_peak_rss_kib;
using playback::testing::self_cpu_s;
using playback::testing::self_peak_rss_kib;
using playback::testing::spin_until;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using Player = player::player::Player;
using namespace std::chrono_literals;

constexpr int kWarmSeconds = 4;   // past start-up and the first buffering
constexpr int kPausedSeconds = 8;
constexpr int kWidth = 1280, kHeight = 720;

// User + system time of a live process, all its threads; -1 once it is gone.
double pid_cpu_s(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  const std::string s((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  const size_t close = s.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream in(s.substr(close + 2));
  std::string skip;
  for (int field = 3; field < 14; ++field) in >> skip;  // state .. cmajflt
  unsigned long long utime = 0, stime = 0;
  if (!(in >> utime >> stime)) return -1;
  return double(utime + stime) / double(sysconf(_SC_CLK_TCK));
}

// CPU seconds of each of this process's live threads by name (threads of
// one name summed, the main thread apart as "main"), from the scheduler's
// nanosecond run times (the tick counts of /proc/.../stat are too coarse
// for a paused page), with how often each was scheduled in (its wake-ups,
// for a thread that mostly sleeps). Threads that end between two reads are
// not in it.
struct ThreadUse {
  double cpu_s = 0;
  double runs = 0;
};
// Threads that never named themselves carry the program's name: the
// runtime's workers and its blocking pool, the HTTP client's, the
// decoders'; "unnamed" then, not to be read as the main thread.
std::map<std::string, ThreadUse> thread_cpu_s() {
  std::map<std::string, ThreadUse> out;
  const std::string main_tid = std::to_string(::getpid());
  std::string own;
  std::getline(std::ifstream("/proc/self/comm"), own);
  for (const auto& t : fs::directory_iterator("/proc/self/task")) {
    std::string name;
    std::getline(std::ifstream(t.path() / "comm"), name);
    if (t.path().filename() == main_tid) name = "main";
    else if (name == own) name = "unnamed";
    unsigned long long run_ns = 0, wait_ns = 0, runs = 0;
    if (std::ifstream(t.path() / "schedstat") >> run_ns >> wait_ns >> runs) {
      out[name].cpu_s += double(run_ns) / 1e9;
      out[name].runs += double(runs);
    }
  }
  return out;
}

// CLOCK_MONOTONIC in seconds, the clock `perf record -k CLOCK_MONOTONIC` stamps with.
double mono_s() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

// The frames mpv's status line reports dropped so far.
long last_dropped(const std::string& log) {
  std::ifstream f(log);
  const std::string s((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  const size_t at = s.rfind("Dropped: ");
  return at == std::string::npos ? 0 : std::atol(s.c_str() + at + 9);
}

// The name of the Vulkan device the window runs on, as mpv lists it.
std::string vulkan_device_name() {
  static const std::string name = [] {
    std::string out;
    if (FILE* p = popen("mpv --no-config --vulkan-device=help 2>/dev/null", "r")) {
      char line[512];
      while (std::fgets(line, sizeof line, p)) {
        const std::string l(line);
        const size_t a = l.find('\''), b = l.rfind('\'');
        if (out.empty() && a != std::string::npos && b > a) out = l.substr(a + 1, b - a - 1);
      }
      pclose(p);
    }
    return out;
  }();
  return name;
}

// One event loop for the whole wait, so the wait itself costs nothing.
void spin_for(int ms) {
  QEventLoop loop;
  QTimer::singleShot(ms, &loop, &QEventLoop::quit);
  loop.exec();
}

struct Sample {
  double cpu_per_s = 0;
  long rss_kib = 0;
  double dropped_per_s = 0;
  // Ours only.
  double paused_cpu_per_s = 0;
  double redraws_playing = 0, redraws_paused = 0;
  double rendered_per_s = 0;
  std::string paused_threads;  // the busiest threads while paused
  std::map<std::string, ThreadUse> paused_use;  // per thread name: % of a core, wake-ups/s
  double frame_p50_ms = 0, frame_p95_ms = 0;
};

// The watch party's overlay as a room shows it: the sync header catching up
// (its spinner turning), three feed lines, and reactions arriving every
// 250 ms so that twelve rise at once (each lives 3 s), shown the way the
// application shows a room's reactions (party_show_event: a row added, the
// oldest removed, the rest keeping their delegates).
// QM_BENCH_OVERLAY_PARTS=header,feed,reactions (default: all three) shows
// only the parts named, to tell which one costs what.
class PartyLoad {
 public:
  static constexpr int kRising = 12;
  explicit PartyLoad(ui::AppWindow& window) : window_(window) {
    QObject::connect(&timer_, &QTimer::timeout, [this] { step(); });
  }
  void start() {
    const char* parts = std::getenv("QM_BENCH_OVERLAY_PARTS");
    auto on = [&](const char* part) { return parts == nullptr || std::strstr(parts, part) != nullptr; };
    ui::PartyUi& party = window_.party();
    party.set_in_room(true);
    if (on("header")) {
      party.set_sync_state("catching");
      party.set_sync_label("Catching up with the room");
      party.set_sync_time("12:04");
    }
    const char* kinds[3] = {"joined", "paused", "notice"};
    const char* texts[3] = {"joined the room", "paused at 12:01", "The host let you in"};
    std::vector<ui::PartyFeedItem> feed;
    for (int i = 0; i < 3; ++i)
      feed.push_back(ui::PartyFeedItem{i + 1, false, i == 2 ? "" : "E", kinds[i], i == 2 ? "" : "Eva", texts[i],
                                       QColor("#7C4DFF")});
    if (on("feed")) party.set_feed(std::move(feed));
    party.reactions_model().clear();
    if (on("reactions")) timer_.start(3000 / kRising);  // twelve rise by the end of warm-up
  }
  void stop() {
    timer_.stop();
    party::party_forget_rows(window_);
    window_.party().set_sync_state("");
    window_.party().set_in_room(false);
  }

 private:
  void step() {
    static const char* names[8] = {"fire", "love", "laugh", "wow", "sad", "scared", "angry", "clap"};
    using party::PartyEvent;
    party::party_show_event(window_, PartyEvent{PartyEvent::Reaction{next_ % 2 ? "Eva" : "Tomáš", names[next_ % 8]}},
                            false);
    ++next_;
  }
  ui::AppWindow& window_;
  QTimer timer_;
  int next_ = 0;
};

std::optional<Sample> mpv_round(const std::string& url, int seconds) {
  // Its errors (shown when it ends early) and its status line with the drops.
  const std::string log = (fs::temp_directory_path() / ("page_bench_mpv_" + std::to_string(getpid()) + ".log")).string();
  bench::Child mpv;
  if (!mpv.start({.argv = {"mpv", "--no-config", "--vo=gpu", "--gpu-api=vulkan", "--hwdec=no", "--ao=pulse",
                           // libplacebo passes over a CPU device unless it is named.
                           "--vulkan-device=" + vulkan_device_name(), "--msg-level=all=error,statusline=status",
                           "--geometry=" + std::to_string(kWidth) + "x" + std::to_string(kHeight),
                           "--tls-ca-file=" + localsvc::LocalService::ca_file(),
                           "--length=" + std::to_string(kWarmSeconds + seconds + 10), url},
                  .out = bench::ChildLaunch::Out::Null,
                  .err_file = log}))
    return std::nullopt;
  const pid_t pid = mpv.pid();
  // The same steady window as ours: after start-up, `seconds` long.
  std::this_thread::sleep_for(std::chrono::seconds(kWarmSeconds + 1));
  const double c0 = pid_cpu_s(pid);
  const long drops0 = last_dropped(log);
  const auto t0 = Clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  const double c1 = pid_cpu_s(pid);
  const long drops1 = last_dropped(log);
  const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
  const long rss_kib = pid_peak_rss_kib(pid);
  auto early = mpv.exited();
  const bench::ChildExit end = early ? *early : mpv.terminate();
  std::ifstream errors(log);
  const std::string said((std::istreambuf_iterator<char>(errors)), std::istreambuf_iterator<char>());
  fs::remove(log);
  if (early || c0 < 0 || c1 < 0) {
    std::fprintf(stderr, "mpv ended before the measurement did (status %d): %s\n", end.status, said.c_str());
    return std::nullopt;
  }
  Sample s;
  s.cpu_per_s = (c1 - c0) / wall;
  s.rss_kib = rss_kib;
  s.dropped_per_s = double(drops1 - drops0) / wall;
  return s;
}

// The application's window on the player page with the player of start-up.
struct Ours {
  bench::WindowPlayer wp;
  std::shared_ptr<Player> view;  // not owning: for the user's pause seam
  std::unique_ptr<playback::PlayerSeams> seams;
  QQuickItem* page = nullptr;
  std::atomic<uint64_t> swaps{0};
  std::atomic<bool> timing{false};
  std::mutex swap_m;
  std::vector<int64_t> swap_ns;  // swap_m; while timing

  ~Ours() {
    seams.reset();
    view.reset();
  }

  static QQuickItem* find_named(QQuickItem* item, const QString& name) {
    if (item->objectName() == name) return item;
    for (QQuickItem* child : item->childItems())
      if (QQuickItem* f = find_named(child, name)) return f;
    return nullptr;
  }

  bool open(std::shared_ptr<gpu::SharedGpu> gpu) {
    if (!wp.make(std::move(gpu))) return false;
    wp.use_program_buffer();
    Player& p = wp.player();
    view = std::shared_ptr<Player>(&p, [](Player*) {});
    seams = std::make_unique<playback::PlayerSeams>(view);
    if (!wp.hand_frames()) return false;
    ui::AppWindow* window = wp.window.get();
    QObject::connect(window->window(), &QQuickWindow::frameSwapped, window->window(),
                     [this] {
                       swaps.fetch_add(1, std::memory_order_relaxed);
                       if (timing.load()) {
                         std::lock_guard lock(swap_m);
                         swap_ns.push_back(Clock::now().time_since_epoch().count());
                       }
                     },
                     Qt::DirectConnection);
    wp.show(kWidth, kHeight, true);
    if (!spin_until([&] { return window->window()->isExposed() &&
                                 (page = find_named(window->window()->contentItem(), "player_screen")) != nullptr; },
                    20000)) {
      std::fprintf(stderr, "the player page never showed\n");
      return false;
    }
    return true;
  }

  // overlay: the party's overlay over the video, and no paused part.
  std::optional<Sample> round(const std::string& url, int seconds, bool overlay = false) {
    Player& p = wp.player();
    ui::AppWindow* window = wp.window.get();
    const uint64_t shown = window->video_frame().serial;
    if (!wp.start(url)) return std::nullopt;
    window->set_playing(true);
    page->setProperty("controls_visible", false);
    PartyLoad party(*window);
    if (overlay) party.start();
    std::optional<Sample> out;
    if (spin_until([&] { return window->video_frame().serial != shown; }, 30000)) {
      Sample s;
      spin_for(kWarmSeconds * 1000);
      auto& st = *p.stats();
      const uint64_t r0 = st.frames_rendered.load(), d0 = st.frames_dropped.load(), w0 = swaps.load();
      {
        std::lock_guard lock(swap_m);
        swap_ns.clear();
      }
      timing = true;
      const char* which = overlay ? " with the overlay" : "";
      const bool marks = std::getenv("QM_BENCH_MARKS") != nullptr;
      if (marks) std::fprintf(stderr, "bench mark: playing window%s begins %.6f\n", which, mono_s());
      double c0 = self_cpu_s();
      auto t0 = Clock::now();
      spin_for(seconds * 1000);
      double wall = std::chrono::duration<double>(Clock::now() - t0).count();
      timing = false;
      if (marks) std::fprintf(stderr, "bench mark: playing window%s ends %.6f\n", which, mono_s());
      {
        std::lock_guard lock(swap_m);
        std::vector<double> gaps;
        for (size_t i = 1; i < swap_ns.size(); ++i) gaps.push_back(double(swap_ns[i] - swap_ns[i - 1]) / 1e6);
        s.frame_p50_ms = bench::quantile(gaps, 0.5);
        s.frame_p95_ms = bench::quantile(gaps, 0.95);
      }
      s.cpu_per_s = (self_cpu_s() - c0) / wall;
      s.redraws_playing = double(swaps.load() - w0) / wall;
      s.rendered_per_s = double(st.frames_rendered.load() - r0) / wall;
      s.dropped_per_s = double(st.frames_dropped.load() - d0) / wall;

      if (overlay) {
        // The overlay round has no paused part.
        party.stop();
      } else {
        // Paused by the user: the controls come back and stay.
        seams->pause_by_user();
        window->set_playing(false);
        page->setProperty("controls_visible", true);
        spin_for(1000);  // the slides and the last frames
        const uint64_t w1 = swaps.load();
        // For a profiler attached from outside (QM_BENCH_MARKS=1).
        if (std::getenv("QM_BENCH_MARKS")) std::fprintf(stderr, "bench mark: paused window begins %.6f\n", mono_s());
        const auto threads0 = thread_cpu_s();
        c0 = self_cpu_s();
        t0 = Clock::now();
        spin_for(kPausedSeconds * 1000);
        wall = std::chrono::duration<double>(Clock::now() - t0).count();
        s.paused_cpu_per_s = (self_cpu_s() - c0) / wall;
        if (std::getenv("QM_BENCH_MARKS")) std::fprintf(stderr, "bench mark: paused window ends %.6f\n", mono_s());
        s.redraws_paused = double(swaps.load() - w1) / wall;
        struct Busy {
          double cpu_s, runs;
          std::string name;
        };
        std::vector<Busy> busy;
        for (const auto& [name, use] : thread_cpu_s()) {
          const auto before = threads0.find(name);
          const ThreadUse b = before == threads0.end() ? ThreadUse{} : before->second;
          busy.push_back({use.cpu_s - b.cpu_s, use.runs - b.runs, name});
          s.paused_use[name] = ThreadUse{100 * (use.cpu_s - b.cpu_s) / wall, (use.runs - b.runs) / wall};
        }
        std::sort(busy.begin(), busy.end(), [](const Busy& a, const Busy& b) { return a.cpu_s > b.cpu_s; });
        for (size_t i = 0; i < std::min<size_t>(6, busy.size()) && busy[i].cpu_s > 0; ++i) {
          char one[128];
          std::snprintf(one, sizeof one, "%s%s %.2f %% (%.1f wake-ups/s)", i ? ", " : "", busy[i].name.c_str(),
                        100 * busy[i].cpu_s / wall, busy[i].runs / wall);
          s.paused_threads += one;
        }
        seams->resume_by_user();
      }
      s.rss_kib = self_peak_rss_kib();
      out = s;
    } else {
      if (overlay) party.stop();
      std::fprintf(stderr, "no frame reached the window\n");
    }
    window->set_playing(false);
    wp.stop(10s);
    spin_for(200);
    return out;
  }
};

template <class F>
double median_of(const std::vector<Sample>& v, F key) {
  std::vector<double> k;
  for (const auto& s : v) k.push_back(key(s));
  return bench::quantile(std::move(k), 0.5);
}

long peak_of(const std::vector<Sample>& v) {
  long m = 0;
  for (const auto& s : v) m = std::max(m, s.rss_kib);
  return m;
}

}  // namespace

int main(int argc, char** argv) {
  const fs::path media = argc > 1 ? fs::path(argv[1]) : fs::path("build-media");
  const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;
  const int seconds = argc > 3 ? std::clamp(std::atoi(argv[3]), 2, 24) : 15;  // the title is 40 s
  if (!fs::exists(media / "p1080" / "manifest.mpd")) {
    std::fprintf(stderr, "no %s/p1080: run scripts/gen-media %s --p1080 first\n", media.c_str(), media.c_str());
    return 1;
  }
  auto svc = localsvc::LocalService::start({.media_dir = media.string()});
  if (!svc.ok()) {
    std::fprintf(stderr, "local service: %s\n", svc.error().full().c_str());
    return 1;
  }
  const std::string url = svc->url("127.0.0.1", "/media/p1080/manifest.mpd");
  const bool have_mpv = bench::mpv_installed();
  if (!have_mpv) std::printf("note: mpv not installed (scripts/deps.txt); only our side is measured\n");

  auto made_gpu = bench::shared_device();
  if (!made_gpu) return 1;
  std::vector<Sample> mine, overlaid, theirs;
  {
    QGuiApplication qapp(argc, argv);
    bench::prepare_quick();
    Ours ours;
    if (!ours.open(std::move(made_gpu))) return 1;
    // Three sides a round: the page, the page with the overlay, mpv; the
    // order turns by one every round.
    for (int i = 0; i < rounds; ++i) {
      std::printf("round %d:", i + 1);
      bench::rotate(
          i, {[&] {
                if (auto s = ours.round(url, seconds)) {
                  mine.push_back(*s);
                  std::printf(" ours %.3f CPU-s/s, peak RSS so far %ld MiB;", s->cpu_per_s, s->rss_kib / 1024);
                }
                std::fflush(stdout);
              },
              [&] {
                if (auto s = ours.round(url, seconds, true)) {
                  overlaid.push_back(*s);
                  std::printf(" ours with the party overlay %.3f CPU-s/s;", s->cpu_per_s);
                }
                std::fflush(stdout);
              },
              [&] {
                if (have_mpv)
                  if (auto s = mpv_round(url, seconds)) {
                    theirs.push_back(*s);
                    std::printf(" mpv %.3f CPU-s/s, %ld MiB;", s->cpu_per_s, s->rss_kib / 1024);
                  }
                std::fflush(stdout);
              }});
      std::printf("\n");
    }
  }
  if (mine.empty()) {
    std::fprintf(stderr, "no round of ours completed\n");
    return 1;
  }
  auto cpu = [](const Sample& s) { return s.cpu_per_s; };
  std::printf("playback page, 1080p title, %d rounds of %d s, medians\n", rounds, seconds);
  std::printf("  ours: %.3f CPU-s/s playing, peak RSS %ld MiB (whole process); frames rendered %.1f/s, dropped %.1f/s\n",
              median_of(mine, cpu), peak_of(mine) / 1024, median_of(mine, [](const Sample& s) { return s.rendered_per_s; }),
              median_of(mine, [](const Sample& s) { return s.dropped_per_s; }));
  std::printf("        paused page %.4f CPU-s/s (%.2f %% of a core); redraws %.1f/s playing, %.2f/s paused\n",
              median_of(mine, [](const Sample& s) { return s.paused_cpu_per_s; }),
              100 * median_of(mine, [](const Sample& s) { return s.paused_cpu_per_s; }),
              median_of(mine, [](const Sample& s) { return s.redraws_playing; }),
              median_of(mine, [](const Sample& s) { return s.redraws_paused; }));
  std::printf("        paused, busiest live threads (last round): %s\n", mine.back().paused_threads.c_str());
  {
    // Per thread name over the rounds (a thread absent from a round counts 0).
    std::map<std::string, bool> names;
    for (const auto& m : mine)
      for (const auto& [name, use] : m.paused_use) names[name] = true;
    struct Row {
      double cpu, runs;
      std::string name;
    };
    std::vector<Row> rows;
    for (const auto& [name, _] : names) {
      auto pick = [&](bool cpu) {
        return median_of(mine, [&](const Sample& m) {
          const auto it = m.paused_use.find(name);
          return it == m.paused_use.end() ? 0.0 : cpu ? it->second.cpu_s : it->second.runs;
        });
      };
      rows.push_back({pick(true), pick(false), name});
    }
    std::sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) { return a.runs > b.runs; });
    std::printf("        paused, per thread name (medians: %% of a core, wake-ups/s):");
    for (size_t i = 0; i < rows.size(); ++i)
      if (rows[i].runs >= 0.05) std::printf("%s %s %.3f %% %.1f/s", i ? "," : "", rows[i].name.c_str(), rows[i].cpu, rows[i].runs);
    std::printf("\n");
  }
  std::printf("        frame times playing p50 %.1f ms p95 %.1f ms\n",
              median_of(mine, [](const Sample& s) { return s.frame_p50_ms; }),
              median_of(mine, [](const Sample& s) { return s.frame_p95_ms; }));
  if (!overlaid.empty()) {
    const double with = median_of(overlaid, cpu), without = median_of(mine, cpu);
    std::printf("  ours with the party overlay (header, 3 feed lines, 12 rising reactions): %.3f CPU-s/s playing,"
                " peak RSS %ld MiB; frames rendered %.1f/s, dropped %.1f/s; redraws %.1f/s; frame times p50 %.1f ms"
                " p95 %.1f ms\n",
                with, peak_of(overlaid) / 1024, median_of(overlaid, [](const Sample& s) { return s.rendered_per_s; }),
                median_of(overlaid, [](const Sample& s) { return s.dropped_per_s; }),
                median_of(overlaid, [](const Sample& s) { return s.redraws_playing; }),
                median_of(overlaid, [](const Sample& s) { return s.frame_p50_ms; }),
                median_of(overlaid, [](const Sample& s) { return s.frame_p95_ms; }));
    std::printf("  ratio CPU with the overlay / without: %.2f (goal <= 1.1)\n", with / without);
    if (!theirs.empty())
      std::printf("  ratio CPU with the overlay / mpv: %.2f\n", with / median_of(theirs, cpu));
  }
  if (!theirs.empty()) {
    std::printf("  mpv:  %.3f CPU-s/s playing, peak RSS %ld MiB; frames dropped %.1f/s (of 25)\n", median_of(theirs, cpu),
                peak_of(theirs) / 1024, median_of(theirs, [](const Sample& s) { return s.dropped_per_s; }));
    std::printf("  ratio CPU ours / mpv: %.2f (target <= 1.5)\n", median_of(mine, cpu) / median_of(theirs, cpu));
  }
  std::printf("  %s\n", bench::load_average().c_str());
  return 0;
}

// Opening a title, from the window's open callback to its first frame on
// screen, against
//   mpv --no-config --vo=null --ao=null --hwdec=no --frames=1 --tls-ca-file=CA URL
// from its start to its exit, on the same title from the local service over
// TLS, in one run, alternating run by run with the order swapped every round.
// Per run: the time, the CPU time (ours: the whole process from the open
// until shown; mpv: its rusage at exit) and at the end peak RSS.
//
// Ours is the program's open: the real window's `invoke_open` with the open
// handlers and a back end as the program has them (API client with the
// interceptor, progress worker, Link API for the link reference), the
// player made as start-up makes it on the shared device, with the software
// HEVC decoder standing in for VA-API. The service hands out the title's
// manifest with the media on 127.0.0.1 beside the API on localhost; mpv reads
// a copy of the same MPD with the link reference written out as a plain URL.
// Every run starts from 0 (no stored progress) after the previous playback
// was stopped and its play task joined.
//
// Ours also shows where the time goes, from the open: the open task's start,
// manifest fetched and parsed, prepare done (track model), first segment
// downloaded, first frame published (the frame-ready callback, handed to the
// window) and shown (the window's first swap after it took that frame).
//
//   scripts/harness/qm-env --xvfb --lavapipe --audio-null --
//     build/bench/playback/open/open_bench [MEDIA_DIR] [RUNS]
//   (defaults: build/media, 10; needs scripts/gen-media and mpv;
//   QM_OPEN_BENCH_LOG=1 prints the player's records too,
//   QM_OPEN_BENCH_MPV_LOG=DIR keeps mpv's logs)
#include "utils/log.h"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <QGuiApplication>
#include <QQuickWindow>

#include "api/api_facade.h"
#include "backend/backend.h"
#include "backend/progress.h"
#include "bench_run.h"
#include "child.h"
#include "gpu/gpu.h"
#include "local_service.h"
#include "mpv_ipc.h"
#include "net/http_client.h"
#include "playback/open.h"
#include "playback/progress.h"
#include "player/player.h"
#include "rt/runtime.h"
#include "rt/timeout.h"
#include "rt/unbounded_channel.h"
#include "storage/app_state.h"
#include "support/probed_handoff.h"
#include "support/proc_stats.h"
#include "window/app_window.h"
#include "window/ui_post.h"
#include "window_player.h"

namespace {

using bench::Figures;
using bench::spin_for;
using bench::spin_until;
using playback::testing::pid_peak_rss_kib;
using playback::testing::self_cpu_s;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using player::player::Player;
using player::rt::Task;
using namespace std::chrono_literals;

constexpr int32_t kMovie = 1001;

int64_t now_ns() { return Clock::now().time_since_epoch().count(); }
double ms_between(int64_t a, int64_t b) { return (b - a) / 1e6; }

std::string read_text(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// The generated title with what the software decoder and the audio output
// take (HEVC video, AAC audio, the Czech one behind a link reference), and
// beside it the plain-URL copy of its MPD for mpv.
struct Media {
  fs::path dir;
  ~Media() {
    if (!dir.empty()) fs::remove_all(dir);
  }
};
bool make_media(const fs::path& src_root, Media& out) {
  const fs::path d = fs::temp_directory_path() / ("open-bench-" + std::to_string(::getpid()));
  fs::create_directories(d / "title");
  out.dir = d;
  const fs::path src = src_root / "title";
  std::error_code ec;
  for (const char* f : {"vhevc_360.mp4", "a_en_aac.mp4", "a_cs_aac.mp4", "s_en.vtt", "s_cs.vtt"}) {
    fs::copy_file(src / f, d / "title" / f, fs::copy_options::overwrite_existing, ec);
    if (ec) {
      std::fprintf(stderr, "copy %s: %s\n", (src / f).c_str(), ec.message().c_str());
      return false;
    }
  }
  fs::copy_file(src_root / "links.json", d / "links.json", fs::copy_options::overwrite_existing, ec);
  if (ec) return false;
  std::string mpd = read_text(src / "manifest.mpd");
  mpd = std::regex_replace(mpd, std::regex(R"(<AdaptationSet id="1"[\s\S]*?</AdaptationSet>)"), "");
  mpd = std::regex_replace(mpd, std::regex(R"(<Representation[^>]*codecs="ec-3"[^>]*>[\s\S]*?</Representation>)"), "");
  std::ofstream(d / "title" / "manifest.mpd", std::ios::binary) << mpd;
  // links.json maps the reference to its file; the copy names the file.
  const std::string plain = std::regex_replace(mpd, std::regex(R"(<BaseURL>\d+:[^<]+</BaseURL>)"),
                                               "<BaseURL>a_cs_aac.mp4</BaseURL>");
  std::ofstream(d / "title" / "plain.mpd", std::ios::binary) << plain;
  return plain.find("a_cs_aac.mp4") != std::string::npos && plain.find(":title-") == std::string::npos;
}

struct TokenOnly : TokenSource {
  player::rt::AsyncMutex mu;
  Task<player::Result<std::string>> ensure_token() override { co_return std::string("tok-open-bench"); }
  Task<player::Status> refresh() override { co_return player::ok_status(); }
  player::rt::AsyncMutex& refresh_lock() override { return mu; }
};

struct Sample {
  double total_ms = 0;  // mpv: to its exit; ours: to shown
  double cpu_ms = 0;
  // Ours only, from the open; -1: not seen.
  double task_ms = -1, manifest_ms = -1, prepared_ms = -1, segment_ms = -1, published_ms = -1;
  long rss_kib = 0;  // mpv only
  // mpv with its log kept, on its own clock (from its start-up, after the exec):
  double log_frame_ms = -1, log_exit_ms = -1;
};

// The open's progress as the records, the frame-ready callback and the
// window see it; stamped once per run, from the thread that saw it.
struct Probe {
  std::atomic<bool> armed{false};
  std::atomic<int64_t> task_ns{0}, manifest_ns{0}, prepared_ns{0}, segment_ns{0}, published_ns{0}, shown_ns{0};
  std::atomic<bool> taken{false}, synced{false};

  static void stamp(std::atomic<int64_t>& at) {
    int64_t zero = 0;
    at.compare_exchange_strong(zero, now_ns());
  }
  void arm() {
    task_ns = manifest_ns = prepared_ns = segment_ns = published_ns = shown_ns = 0;
    taken = synced = false;
    armed = true;
  }
  void on_record(std::string_view message) {
    if (!armed.load()) return;
    if (message.starts_with("open https://")) {
      stamp(task_ns);
    } else if (message == "open: step 11") {  // open_url returned: fetched and parsed
      stamp(manifest_ns);
    } else if (message == "open: step 12") {  // prepare returned: the track model is there
      stamp(prepared_ns);
    } else if (message.starts_with("[dl] produced segment")) {
      stamp(segment_ns);
    }
  }
};
Probe g_probe;

struct Ours {
  localsvc::LocalService* svc = nullptr;
  bench::WindowPlayer wp{std::make_unique<player::rt::Runtime>(0, 16)};
  std::shared_ptr<TokenOnly> token = std::make_shared<TokenOnly>();
  backend::BackendPtr b;
  player::rt::JoinHandle<void> worker;

  ~Ours() {
    if (b) {
      stop();
      worker.abort();
      (void)wp.rt->block_on(player::rt::timeout(1s, worker.join()));
      wp.window->on_open({});
      wp.window->on_retry_playback({});
      spin_until([&] { return b.use_count() == 1; }, 3s);
      b.reset();
    }
  }

  bool make(std::shared_ptr<gpu::SharedGpu> gpu, const std::string& manifest_body) {
    auto& rt = wp.rt;
    wp.net = std::make_unique<player::net::NetScope>(rt->executor());
    if (!wp.make(std::move(gpu))) return false;
    wp.use_program_buffer();
    Player& p = wp.player();
    install_handoff();
    wp.hook_rendering();
    QQuickWindow* qw = wp.window->window();
    QObject::connect(
        qw, &QQuickWindow::beforeSynchronizing, qw,
        [] {
          if (g_probe.taken.load()) g_probe.synced.store(true);
        },
        Qt::DirectConnection);
    QObject::connect(
        qw, &QQuickWindow::frameSwapped, qw,
        [] {
          if (g_probe.synced.load()) Probe::stamp(g_probe.shown_ns);
        },
        Qt::DirectConnection);
    wp.show(960, 540, false);
    if (!spin_until([&] { return qw->isExposed(); }, 20s)) return false;

    if (auto f = svc->set_fault("/api/manifest/", {.status = 200, .body = manifest_body}); !f.ok()) {
      std::fprintf(stderr, "manifest fault: %s\n", f.error().full().c_str());
      return false;
    }
    b = std::make_shared<backend::Backend>();
    b->app_state = std::make_shared<player::rt::AsyncLocked<AppState>>();
    (*b->app_state->try_lock())->device_id = "dev-open-bench";
    auto balancer = http::build_balancer(wp.net->context());
    if (!balancer.ok()) return false;
    ApiClientConfig c;
    c.base_url = svc->url("localhost", "/api/");
    c.save_state = [](const AppState&) { return player::ok_status(); };
    b->api_client = ApiClient::create(std::move(balancer).value(), token, b->app_state, std::move(c));
    b->rest_api = std::make_shared<Api>(b->api_client);
    b->player_handle = std::make_shared<Player>(p.clone());
    auto [tx, rx] = player::rt::unbounded_channel<backend::ProgressMsg>();
    b->progress_tx = std::make_shared<backend::ProgressSender>(std::move(tx));
    worker = rt->spawn(progress::progress_worker(progress::api_poster(b->rest_api), std::move(rx), b));
    playback::open::register_open_handlers(*wp.window, b, rt->executor(), {.token = token});
    return true;
  }

  // The application's frame hand-off with the probe's stamps.
  void install_handoff() {
    playback::testing::install_probed_frame_handoff(
        wp.player(), wp.window->as_weak(),
        [] {
          if (g_probe.armed.load()) Probe::stamp(g_probe.published_ns);
        },
        [] {
          if (g_probe.armed.load() && g_probe.published_ns.load() != 0) g_probe.taken.store(true);
        });
  }

  // The previous playback stopped, its reports posted, no stored progress.
  void stop() {
    auto& rt = wp.rt;
    (void)rt->block_on(b->player_handle->stop());
    if (auto t = b->open_task.take()) (void)rt->block_on(player::rt::timeout(5s, t->join()));
    (void)rt->block_on(player::rt::timeout(5s, progress::drain_progress(*b)));
  }
  bool reset_progress() { return wp.rt->block_on(b->rest_api->progress_save("movie", kMovie, 0, false)).ok(); }

  std::optional<Sample> run() {
    if (!reset_progress()) {
      std::fprintf(stderr, "could not clear the stored progress\n");
      return std::nullopt;
    }
    spin_for(300ms);  // the window idle, the previous run's closures run
    g_probe.arm();
    const double cpu0 = self_cpu_s();
    const int64_t t0 = now_ns();
    wp.window->invoke_open(kMovie, "movie");
    const bool ok = spin_until([&] { return g_probe.shown_ns.load() != 0 || wp.window->player_error(); }, 60s);
    const double cpu1 = self_cpu_s();
    g_probe.armed = false;
    if (std::getenv("QM_OPEN_BENCH_LOG"))
      std::fprintf(stderr, "%.1f ms open, %.1f ms published, %.1f ms shown\n", t0 / 1e6, g_probe.published_ns.load() / 1e6,
                   g_probe.shown_ns.load() / 1e6);
    std::optional<Sample> out;
    if (ok && g_probe.shown_ns.load() != 0) {
      Sample s;
      s.total_ms = ms_between(t0, g_probe.shown_ns.load());
      s.cpu_ms = (cpu1 - cpu0) * 1e3;
      auto since = [t0](const std::atomic<int64_t>& at) { return at.load() ? ms_between(t0, at.load()) : -1.0; };
      s.task_ms = since(g_probe.task_ns);
      s.manifest_ms = since(g_probe.manifest_ns);
      s.prepared_ms = since(g_probe.prepared_ns);
      s.segment_ms = since(g_probe.segment_ns);
      s.published_ms = since(g_probe.published_ns);
      out = s;
    } else {
      std::fprintf(stderr, "our open did not show a frame: %s\n", wp.window->player_status().c_str());
    }
    stop();
    return out;
  }
};

// One mpv from its spawn to its exit; VmHWM is sampled while it runs (its
// rusage at exit would count the pages of the process it was spawned from).
// QM_OPEN_BENCH_MPV_LOG=DIR: each run's log (timestamped) kept as DIR/qm-open-mpv-PID-N.log.
std::optional<Sample> mpv_run(const std::string& url) {
  static int run = 0;
  // Always logged: its own first-frame time is the headline comparison.
  const char* keep_dir = std::getenv("QM_OPEN_BENCH_MPV_LOG");
  const fs::path dir = keep_dir ? fs::path(keep_dir) : fs::temp_directory_path();
  const fs::path log = dir / ("qm-open-mpv-" + std::to_string(::getpid()) + "-" + std::to_string(++run) + ".log");
  bench::Child mpv;
  const int64_t t0 = now_ns();
  if (!mpv.start({.argv = {"mpv", "--no-config", "--vo=null", "--ao=null", "--hwdec=no", "--frames=1",
                           "--tls-ca-file=" + localsvc::LocalService::ca_file(), "--log-file=" + log.string(), url},
                  .out = bench::ChildLaunch::Out::Null,
                  .err = bench::ChildLaunch::Out::Null}))
    return std::nullopt;
  std::atomic<bool> running{true};
  std::atomic<long> rss{0};
  std::thread sampler([&, pid = mpv.pid()] {
    while (running.load()) {
      rss.store(std::max(rss.load(), pid_peak_rss_kib(pid)));
      std::this_thread::sleep_for(2ms);
    }
  });
  const bench::ChildExit end = mpv.wait();
  const int64_t t1 = now_ns();
  running = false;
  sampler.join();
  if (!end.ok()) {
    std::fprintf(stderr, "mpv ended with status %d\n", end.status);
    return std::nullopt;
  }
  Sample s;
  s.total_ms = ms_between(t0, t1);
  s.cpu_ms = end.cpu_s() * 1e3;
  s.rss_kib = rss.load();
  auto logged_ms = [&](std::string_view needle) {
    const double at = bench::log_stamp_s(log, needle);
    return at < 0 ? -1 : at * 1e3;
  };
  s.log_frame_ms = logged_ms("first video frame after restart shown");
  s.log_exit_ms = logged_ms("[cplayer] Exiting...");
  if (!keep_dir) fs::remove(log);
  return s;
}

template <class F>
Figures figures(const std::vector<Sample>& v, F key) {
  return bench::figures(bench::seen(v, key));
}

}  // namespace

int main(int argc, char** argv) {
  const fs::path media = argc > 1 ? fs::path(argv[1]) : fs::path("build/media");
  const int runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 10;
  if (!fs::exists(media / "title" / "manifest.mpd") || !fs::exists(media / "links.json")) {
    std::fprintf(stderr, "no %s: run scripts/gen-media %s first\n", (media / "title").c_str(), media.c_str());
    return 1;
  }
  if (!bench::mpv_installed()) {
    std::fprintf(stderr, "mpv is not installed (scripts/deps.txt)\n");
    return 1;
  }
  const bool all_records = std::getenv("QM_OPEN_BENCH_LOG") != nullptr;
  // Debug records of the open and of the downloads only: they carry the stamps.
  player::log::set_filter([all_records](player::log::Level l, std::string_view target) {
    if (l <= player::log::Level::Info || all_records) return true;
    return l <= player::log::Level::Debug &&
           (target == playback::open::kTarget || target == "player::player::net_io");
  });
  player::log::set_sink([all_records](const player::log::Record& r) {
    g_probe.on_record(r.message);
    if (all_records)
      std::fprintf(stderr, "%.1f ms %s", now_ns() / 1e6, player::log::format_record(r).c_str());
    else if (r.level <= player::log::Level::Warn)
      std::fputs(player::log::format_record(r).c_str(), stderr);
  });

  Media copy;
  if (!make_media(media, copy)) {
    std::fprintf(stderr, "could not prepare the title's media in %s\n", copy.dir.c_str());
    return 1;
  }
  auto svc = localsvc::LocalService::start(
      {.media_dir = copy.dir.string(), .extra_args = {"--catalogue", QM_TEST_CATALOGUE_FILE}});
  if (!svc.ok()) {
    std::fprintf(stderr, "local service: %s\n", svc.error().full().c_str());
    return 1;
  }
  // The title's manifest as the service gives it: media on their own host.
  const std::string manifest_body =
      std::regex_replace(read_text(copy.dir / "title" / "manifest.mpd"), std::regex(R"(<BaseURL>([A-Za-z0-9_]+\.))"),
                         "<BaseURL>" + svc->url("127.0.0.1", "/media/title/") + "$1");
  const std::string mpv_url = svc->url("127.0.0.1", "/media/title/plain.mpd");

  auto created = bench::shared_device();
  if (!created) return 1;
  int rc = 0;
  {
    QGuiApplication qapp(argc, argv);
    // As in the program's tests: without a display the decoders' device
    // probe fails at once instead of opening a second X connection.
    ::unsetenv("DISPLAY");
    bench::prepare_quick();

    const std::string load_before = bench::load_figures();
    std::vector<Sample> mine, theirs;
    int failed_ours = 0, failed_mpv = 0;
    {
      Ours ours;
      ours.svc = &*svc;
      if (!ours.make(std::move(created), manifest_body)) {
        std::fprintf(stderr, "could not set up our player\n");
        return 1;
      }
      for (int i = 0; i < runs; ++i) {
        auto run_ours = [&] { bench::keep(ours.run(), mine, failed_ours); };
        auto run_mpv = [&] { bench::keep(bench::off_loop([&] { return mpv_run(mpv_url); }, 120s), theirs, failed_mpv); };
        bench::alternate(i, {run_ours, run_mpv});
      }
    }
    rusage self{};
    getrusage(RUSAGE_SELF, &self);
    long mpv_rss = 0;
    for (const auto& s : theirs) mpv_rss = std::max(mpv_rss, s.rss_kib);

    std::printf("open: %d runs each of movie %d (HEVC 640x360 + AAC; alternating; software HEVC); load %s before, %s "
                "after\n",
                runs, kMovie, load_before.c_str(), bench::load_figures().c_str());
    for (const auto& s : mine)
      std::printf("  ours: task %6.1f, manifest %6.1f, prepared %6.1f, first segment %6.1f, published %6.1f, shown "
                  "%6.1f ms; cpu %6.1f ms\n",
                  s.task_ms, s.manifest_ms, s.prepared_ms, s.segment_ms, s.published_ms, s.total_ms, s.cpu_ms);
    for (const auto& s : theirs)
      if (s.log_frame_ms >= 0)
        std::printf("  mpv:  exit %6.1f ms; cpu %6.1f ms; peak RSS %ld MiB; its log: first frame %6.1f ms, exiting %6.1f ms\n",
                    s.total_ms, s.cpu_ms, s.rss_kib / 1024, s.log_frame_ms, s.log_exit_ms);
      else
        std::printf("  mpv:  exit %6.1f ms; cpu %6.1f ms; peak RSS %ld MiB\n", s.total_ms, s.cpu_ms, s.rss_kib / 1024);
    auto key = [](double Sample::*m) { return [m](const Sample& s) { return s.*m; }; };
    const Figures ot = figures(mine, key(&Sample::total_ms)), oc = figures(mine, key(&Sample::cpu_ms));
    const Figures mt = figures(theirs, key(&Sample::total_ms)), mc = figures(theirs, key(&Sample::cpu_ms));
    std::printf("  ours: shown median %.1f ms p90 %.1f ms; CPU median %.1f ms; peak RSS %ld MiB (whole process: "
                "window, Qt, lavapipe); %d failed\n",
                ot.median, ot.p90, oc.median, self.ru_maxrss / 1024, failed_ours);
    std::printf("  mpv:  exit median %.1f ms p90 %.1f ms; CPU median %.1f ms; peak RSS %ld MiB (sampled); %d failed\n",
                mt.median, mt.p90, mc.median, mpv_rss / 1024, failed_mpv);
    std::printf("  ours, where the time goes (medians from the open): task %.1f, manifest %.1f, prepared %.1f, first "
                "segment %.1f, published %.1f, shown %.1f ms\n",
                figures(mine, key(&Sample::task_ms)).median, figures(mine, key(&Sample::manifest_ms)).median,
                figures(mine, key(&Sample::prepared_ms)).median, figures(mine, key(&Sample::segment_ms)).median,
                figures(mine, key(&Sample::published_ms)).median, ot.median);
    if (const Figures lf = figures(theirs, key(&Sample::log_frame_ms)); lf.median >= 0)
      std::printf("  mpv, its log: first frame shown median %.1f ms p90 %.1f ms on its own clock (from its start-up "
                  "after the exec)\n  headline: ratio ours shown / mpv's logged first frame %.2f (goal <= 2)\n",
                  lf.median, lf.p90, ot.median / lf.median);
    if (mt.median > 0)
      std::printf("  ratio median shown / mpv exec to exit %.2f (a warm player against a cold process)\n",
                  ot.median / mt.median);
    rc = mine.empty() || theirs.empty() ? 1 : 0;
  }
  return rc;
}

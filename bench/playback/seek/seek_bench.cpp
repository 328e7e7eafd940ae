// Seek latency on a title playing into the real window: from the request
// (PlayerSeams::seek, the call the page's seek handlers end in) to the first
// frame at the target, against
//   mpv --no-config --vo=null --ao=null --hwdec=no --tls-ca-file=CA URL
// driven over its JSON IPC ("seek N absolute", then the "playback-restart"
// event), once as it plays by default and once with
//   --cache=no --demuxer-readahead-secs=0
// (nothing held ahead, as when a seek leaves what is downloaded). All play
// the same one-representation MPD of the ladder (40 s of HEVC in 2 s GOPs,
// AAC) from the local service over TLS, in one run,
// alternating seek by seek (the side not seeking is paused), with the order
// swapped every round. Per seek: latency and CPU time (ours: the whole
// process from the request until shown; mpv: its threads until the event);
// at the end peak RSS.
// Ours also shows where the time goes: the next generation's start, Ready
// (its output starts at the first frame at the target), published, shown.
//
// Ours is the player as start-up makes it, on the shared device, into the
// window on the player page, with the software HEVC decoder standing in for
// VA-API. Two points are taken: "published", the frame-ready callback of the
// new generation's first frame (the frame at the target, handed to the
// window), and "shown", the window's first swap after it took that frame
// (the window draws only for a new frame, so that swap shows it).
//
//   scripts/harness/qm-env --xvfb --lavapipe --audio-null --
//     build/bench/playback/seek/seek_bench [MEDIA_DIR] [SEEKS] [DECODER_THREADS]
//   (defaults: build/media, 20, 1; needs scripts/gen-media --ladder;
//   QM_SEEK_BENCH_LOG=1 prints the player's records too, each frame-ready
//   and window swap, and the lavapipe CPU of the 400 ms played after each
//   seek (what one played frame costs to draw);
//   QM_SEEK_BENCH_PERF_CTL=FIFO writes "enable"/"disable" around each of our
//   seeks, for `perf record -D -1 --control fifo:FIFO`)
#include "utils/log.h"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <QEventLoop>
#include <QGuiApplication>
#include <QQuickWindow>
#include <QTimer>

#include "bench_run.h"
#include "gpu/gpu.h"
#include "local_service.h"
#include "mpv_ipc.h"
#include "playback/player_seams.h"
#include "support/probed_handoff.h"
#include "support/proc_stats.h"
#include "window/app_window.h"
#include "window/ui_post.h"
#include "window_player.h"

namespace {

using bench::Figures;
using bench::Mpv;
using bench::spin_for;
using bench::spin_until;
using playback::testing::pid_peak_rss_kib;
using playback::testing::self_cpu_s;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using player::player::Player;
using player::player::PlayerEvent;
namespace events = player::player::events;
using namespace std::chrono_literals;

int64_t now_ns() { return Clock::now().time_since_epoch().count(); }
double ms_between(int64_t a, int64_t b) { return (b - a) / 1e6; }

// The MPD with only the representations whose BaseURL is one of `keep`;
// adaptation sets left without one go.
std::string only_representations(const std::string& text, const std::vector<std::string>& keep) {
  auto kept = [&](const std::string& s) {
    return std::any_of(keep.begin(), keep.end(), [&](const std::string& k) { return s.find(">" + k + "<") != std::string::npos; });
  };
  std::string out;
  size_t pos = 0;
  const std::string set_end = "</AdaptationSet>", rep_end = "</Representation>";
  for (;;) {
    const size_t at = text.find("<AdaptationSet", pos);
    if (at == std::string::npos) break;
    const size_t end = text.find(set_end, at);
    if (end == std::string::npos) break;
    out += text.substr(pos, at - pos);
    std::string set = text.substr(at, end + set_end.size() - at);
    pos = end + set_end.size();
    if (!kept(set)) continue;
    for (size_t r = set.find("<Representation"); r != std::string::npos; r = set.find("<Representation", r)) {
      const size_t r_end = set.find(rep_end, r) + rep_end.size();
      if (kept(set.substr(r, r_end - r))) {
        r = r_end;
      } else {
        set.erase(r, r_end - r);
      }
    }
    out += set;
  }
  out += text.substr(pos);
  return out;
}

// CPU time of each live thread of this process by name, in ms (schedstat).
std::map<std::string, double> threads_cpu_ms() {
  std::map<std::string, double> out;
  for (const auto& t : fs::directory_iterator("/proc/self/task")) {
    std::ifstream c(t.path() / "comm"), f(t.path() / "schedstat");
    std::string name;
    unsigned long long on_cpu = 0;
    if (std::getline(c, name) && (f >> on_cpu)) out[name] += on_cpu / 1e6;
  }
  return out;
}

bool log_steps() {
  static const bool on = std::getenv("QM_SEEK_BENCH_LOG") != nullptr;
  return on;
}

// Writes `what` to the perf control FIFO, if one is named.
void perf_control(const char* what) {
  static const char* path = std::getenv("QM_SEEK_BENCH_PERF_CTL");
  if (path) std::ofstream(path) << what << '\n';
}

struct SeekSample {
  double target_s = 0;
  double latency_ms = 0;        // mpv: to playback-restart; ours: to published
  double shown_ms = 0;          // ours only
  double generation_ms = -1;    // ours: the next generation started (the last one's tasks joined)
  double ready_ms = -1;         // ours: Ready, the output starts at the first frame at the target; -1: not seen
  double cpu_ms = 0;
  double landed_s = 0;          // where the first frame (mpv: the time after restart) is
  std::map<std::string, double> threads_ms;  // ours: CPU by thread name
  int swaps = 0;                // ours: the window's swaps until shown, that one included
  // ours: video samples decoded until shown, those before the target, and
  // the unreferenced ones before it left undecoded
  double decoded = -1, decoded_before = -1, skipped = -1;
};

// The seek's progress as the player's threads see it. The event receiver is
// drained by the frame-ready callback (the submit thread), so an event sent
// before a frame was drawn is always seen at that frame's publish.
struct Probe {
  enum Phase : int { Idle, AwaitGeneration, AwaitFirstFrame, NextPublishIsIt, Published };
  std::atomic<int> phase{Idle};
  std::atomic<int64_t> published_ns{0}, shown_ns{0};
  std::atomic<int64_t> generation_ns{0}, ready_ns{0};  // from the watcher
  std::atomic<int> swaps{0};  // the window's swaps since the request
  std::atomic<QEventLoop*> waiting{nullptr};  // quit once shown
  std::atomic<uint64_t> published_position_ms{0};
  std::atomic<bool> taken{false}, synced{false};
  std::mutex rx_m;
  std::optional<player::rt::BroadcastReceiver<PlayerEvent>> rx;  // rx_m

  void drain() {
    std::lock_guard lock(rx_m);
    while (auto e = rx->try_recv()) {
      const auto* ev = std::get_if<PlayerEvent>(&*e);
      if (!ev) continue;
      if (const auto* b = std::get_if<events::Buffering>(ev);
          b && b->reason == player::player::BufferingReason::Seek && phase.load() == AwaitGeneration)
        phase.store(AwaitFirstFrame);
      else if (std::holds_alternative<events::Playing>(*ev) && phase.load() == AwaitFirstFrame)
        phase.store(NextPublishIsIt);
    }
  }

  void arm() {
    drain();
    published_ns = shown_ns = generation_ns = ready_ns = 0;
    taken = synced = false;
    swaps = 0;
    phase.store(AwaitGeneration);
  }
};

struct Ours {
  bench::WindowPlayer wp;
  std::shared_ptr<Player> handle;  // what the seams hold weakly
  std::optional<playback::PlayerSeams> seams;
  Probe probe;
  // Times the generation's events as they are sent, for the breakdown; the
  // probe's receiver is read only at publishes.
  std::optional<player::rt::JoinHandle<void>> watcher;

  ~Ours() {
    if (watcher) watcher->abort();
    if (wp.app) wp.stop(5s);
    seams.reset();
    handle.reset();
  }

  bool open(std::shared_ptr<gpu::SharedGpu> gpu, const std::string& url, int decoder_threads) {
    if (!wp.make(std::move(gpu), decoder_threads)) return false;
    wp.use_program_buffer();
    Player& p = wp.player();
    handle = std::make_shared<Player>(p.clone());
    seams.emplace(handle);
    probe.rx.emplace(p.bus()->subscribe());
    // Awaits the events on the player's runtime: no polling thread of our
    // own waking while a seek is timed.
    auto watch = [](Probe* probe, player::rt::BroadcastReceiver<PlayerEvent> rx) -> player::rt::Task<void> {
      for (;;) {
        auto e = co_await rx.recv();
        if (std::holds_alternative<player::rt::Closed>(e)) co_return;
        const auto* ev = std::get_if<PlayerEvent>(&e);
        if (!ev || probe->phase.load() == Probe::Idle) continue;
        int64_t zero = 0;
        if (const auto* b = std::get_if<events::Buffering>(ev); b && b->reason == player::player::BufferingReason::Seek)
          probe->generation_ns.compare_exchange_strong(zero, now_ns());
        else if (std::holds_alternative<events::Ready>(*ev) && probe->generation_ns.load() != 0)
          probe->ready_ns.compare_exchange_strong(zero, now_ns());
      }
    };
    watcher.emplace(wp.rt->spawn(watch(&probe, p.bus()->subscribe())));
    install_handoff();
    wp.hook_rendering();
    QQuickWindow* qw = wp.window->window();
    QObject::connect(
        qw, &QQuickWindow::beforeSynchronizing, qw,
        [this] {
          if (probe.taken.load()) probe.synced.store(true);
        },
        Qt::DirectConnection);
    QObject::connect(
        qw, &QQuickWindow::frameSwapped, qw,
        [this] {
          int64_t zero = 0;
          if (log_steps() && probe.phase.load() != Probe::Idle) std::fprintf(stderr, "%.1f ms window swap\n", now_ns() / 1e6);
          if (probe.shown_ns.load() == 0) ++probe.swaps;
          if (probe.synced.load() && probe.shown_ns.compare_exchange_strong(zero, now_ns()))
            if (QEventLoop* loop = probe.waiting.load()) QMetaObject::invokeMethod(loop, &QEventLoop::quit, Qt::QueuedConnection);
        },
        Qt::DirectConnection);
    wp.show(960, 540, true);
    if (!spin_until([&] { return qw->isExposed(); }, 20s)) return false;

    wp.window->set_player_loading(true);
    wp.window->set_playing(true);
    if (!wp.start(url)) return false;
    return spin_until([&] { return !wp.window->player_loading(); }, 20s);
  }

  // The application's frame hand-off with the probe's bookkeeping.
  void install_handoff() {
    playback::testing::install_probed_frame_handoff(
        wp.player(), wp.window->as_weak(),
        [this] {
          probe.drain();
          if (log_steps()) std::fprintf(stderr, "%.1f ms frame ready (phase %d)\n", now_ns() / 1e6, probe.phase.load());
          if (probe.phase.load() == Probe::NextPublishIsIt) {
            probe.published_position_ms.store(wp.player().slots().position_ms->load());
            probe.published_ns.store(now_ns());
            probe.phase.store(Probe::Published);
          }
        },
        [this] {
          // The take runs after the publish: the current texture is that frame or a newer one.
          if (probe.phase.load() == Probe::Published) probe.taken.store(true);
        });
  }

  void set_paused(bool paused) {
    if (paused) {
      seams->pause_by_user();
    } else {
      seams->resume_by_user();
    }
    wp.window->set_playing(!paused);
  }

  std::optional<SeekSample> seek(double target_s) {
    probe.arm();
    perf_control("enable");
    const auto threads0 = threads_cpu_ms();
    const auto& st = *wp.player().stats();
    const uint64_t dec0 = st.video_samples_decoded.load(), before0 = st.video_samples_decoded_before_target.load(),
                   skip0 = st.video_samples_skipped.load();
    const double cpu0 = self_cpu_s();
    const int64_t t0 = now_ns();
    if (std::getenv("QM_SEEK_BENCH_LOG")) std::fprintf(stderr, "%.1f ms seek request %.2f s\n", t0 / 1e6, target_s);
    // The loop sleeps until the frame is shown: no polling of ours is
    // charged to the seek.
    QEventLoop loop;
    probe.waiting.store(&loop);
    QTimer::singleShot(15s, &loop, &QEventLoop::quit);
    seams->seek(std::chrono::nanoseconds(static_cast<int64_t>(target_s * 1e9)));
    if (probe.shown_ns.load() == 0) loop.exec();
    probe.waiting.store(nullptr);
    const bool ok = probe.shown_ns.load() != 0;
    const double cpu1 = self_cpu_s();
    const uint64_t dec1 = st.video_samples_decoded.load(), before1 = st.video_samples_decoded_before_target.load(),
                   skip1 = st.video_samples_skipped.load();
    const auto threads1 = threads_cpu_ms();
    perf_control("disable");
    probe.phase.store(Probe::Idle);
    if (!ok) return std::nullopt;
    SeekSample s;
    s.target_s = target_s;
    s.latency_ms = ms_between(t0, probe.published_ns.load());
    s.shown_ms = ms_between(t0, probe.shown_ns.load());
    if (const int64_t g = probe.generation_ns.load()) s.generation_ms = ms_between(t0, g);
    if (const int64_t r = probe.ready_ns.load()) s.ready_ms = ms_between(t0, r);
    s.cpu_ms = (cpu1 - cpu0) * 1e3;
    s.swaps = probe.swaps.load();
    s.decoded = static_cast<double>(dec1 - dec0);
    s.decoded_before = static_cast<double>(before1 - before0);
    s.skipped = static_cast<double>(skip1 - skip0);
    for (const auto& [name, ms] : threads1) {
      const auto before = threads0.find(name);
      s.threads_ms[name] += ms - (before == threads0.end() ? 0.0 : before->second);
    }
    s.landed_s = probe.published_position_ms.load() / 1e3;
    if (std::getenv("QM_SEEK_BENCH_LOG"))
      std::fprintf(stderr, "%.1f ms published, %.1f ms shown\n", probe.published_ns.load() / 1e6, probe.shown_ns.load() / 1e6);
    return s;
  }
};

// From paused: playing for 400 ms, the seek, 400 ms more, paused again.
std::optional<SeekSample> mpv_seek(Mpv& mpv, double target_s) {
  auto m = mpv.seek_playing(target_s, 400ms, 400ms);
  if (!m) return std::nullopt;
  SeekSample s;
  s.target_s = target_s;
  s.latency_ms = m->ms;
  s.cpu_ms = m->cpu_ms;
  s.landed_s = m->landed_s;
  return s;
}

template <class F>
Figures figures(const std::vector<SeekSample>& v, F key) {
  return bench::figures(bench::seen(v, key), 0);  // negative: not seen
}

}  // namespace

int main(int argc, char** argv) {
  const fs::path media = argc > 1 ? fs::path(argv[1]) : fs::path("build/media");
  const int seeks = argc > 2 ? std::max(1, std::atoi(argv[2])) : 20;
  const int decoder_threads = argc > 3 ? std::max(0, std::atoi(argv[3])) : 1;
  const fs::path ladder = media / "ladder";
  if (!fs::exists(ladder / "manifest.mpd")) {
    std::fprintf(stderr, "no %s: run scripts/gen-media --ladder first\n", ladder.c_str());
    return 1;
  }
  if (!bench::mpv_installed()) {
    std::fprintf(stderr, "mpv is not installed (scripts/deps.txt)\n");
    return 1;
  }
  // QM_SEEK_BENCH_LOG=1: every record, to see where a seek's time goes.
  const bool all_records = std::getenv("QM_SEEK_BENCH_LOG") != nullptr;
  if (all_records) player::log::set_filter([](player::log::Level l, std::string_view) { return l <= player::log::Level::Debug; });
  player::log::set_sink([all_records](const player::log::Record& r) {
    if (all_records)
      std::fprintf(stderr, "%.1f ms %s\n", now_ns() / 1e6, player::log::format_record(r).c_str());
    else if (r.level <= player::log::Level::Warn)
      std::fprintf(stderr, "%s\n", player::log::format_record(r).c_str());
  });

  // The 8-bit 640x360 video and the AAC audio, nothing to choose between.
  // The ladder's MPD names its files by plain relative URLs, so both
  // players read this one copy.
  const std::string name = "seek-" + std::to_string(::getpid()) + ".mpd";
  {
    std::ifstream in(ladder / "manifest.mpd");
    std::stringstream text;
    text << in.rdbuf();
    std::ofstream(ladder / name) << only_representations(text.str(), {"v8_360.mp4", "a_aac.mp4"});
  }
  struct Remove {
    fs::path p;
    ~Remove() { fs::remove(p); }
  } remove_copy{ladder / name};
  auto svc = localsvc::LocalService::start({.media_dir = media.string()});
  if (!svc.ok()) {
    std::fprintf(stderr, "local service: %s\n", svc.error().full().c_str());
    return 1;
  }
  const std::string url = svc->url("127.0.0.1", "/media/ladder/" + name);

  auto created = bench::shared_device();
  if (!created) return 1;
  int rc = 0;
  {
    QGuiApplication qapp(argc, argv);
    bench::prepare_quick();

    // mpv as it plays by default (its cache and read-ahead on: a seek inside
    // what it holds downloads nothing), and with both off.
    Mpv mpv, mpv_nc;
    const std::string sock = (fs::temp_directory_path() / ("qm-seek-bench-" + std::to_string(::getpid()))).string();
    for (auto [m, extra, suffix] :
         {std::tuple{&mpv, std::vector<std::string>{}, ""},
          std::tuple{&mpv_nc, std::vector<std::string>{"--cache=no", "--demuxer-readahead-secs=0"}, "-nc"}}) {
      if (!m->start(url, sock + suffix, extra)) {
        std::fprintf(stderr, "mpv did not open its IPC socket\n");
        return 1;
      }
      const bool mpv_playing = bench::off_loop([&] { return m->wait_playing(); }, 60s);
      if (!mpv_playing) {
        std::fprintf(stderr, "mpv did not start playing %s\n", url.c_str());
        return 1;
      }
      bench::off_loop(
          [&] {
            m->set_pause(true);
            return 0;
          },
          60s);
    }

    Ours ours;
    if (!ours.open(std::move(created), url, decoder_threads)) {
      std::fprintf(stderr, "our player did not start playing %s\n", url.c_str());
      return 1;
    }
    ours.set_paused(true);

    std::vector<SeekSample> mine, theirs, theirs_nc;
    int failed_ours = 0, failed_mpv = 0, failed_mpv_nc = 0;
    for (int i = 0; i < seeks; ++i) {
      // Spread over the title, off the 2 s keyframes, forward and back.
      const double target = 1.0 + static_cast<double>((i * 1637 + 911) % 3300) / 100.0;
      auto run_ours = [&] {
        ours.set_paused(false);
        spin_for(400ms);
        bench::keep(ours.seek(target), mine, failed_ours);
        const auto before = threads_cpu_ms();
        spin_for(400ms);
        if (log_steps()) {
          double lvp = 0;
          for (const auto& [n, ms] : threads_cpu_ms())
            if (n.rfind("llvmpipe", 0) == 0) lvp += ms - (before.count(n) ? before.at(n) : 0.0);
          std::fprintf(stderr, "playing 400 ms: llvmpipe %.1f ms\n", lvp);
        }
        ours.set_paused(true);
      };
      auto run_one = [&](Mpv& m, std::vector<SeekSample>& out, int& failed) {
        bench::keep(bench::off_loop([&] { return mpv_seek(m, target); }, 60s), out, failed);
      };
      auto run_mpv = [&] { run_one(mpv, theirs, failed_mpv); };
      auto run_mpv_nc = [&] { run_one(mpv_nc, theirs_nc, failed_mpv_nc); };
      bench::alternate(i, {run_ours, run_mpv, run_mpv_nc});
    }
    rusage self{};
    getrusage(RUSAGE_SELF, &self);
    const long mpv_rss = pid_peak_rss_kib(mpv.pid()), mpv_nc_rss = pid_peak_rss_kib(mpv_nc.pid());

    auto lat = [](const SeekSample& s) { return s.latency_ms; };
    auto shown = [](const SeekSample& s) { return s.shown_ms; };
    auto cpu = [](const SeekSample& s) { return s.cpu_ms; };
    auto off_target = [](const SeekSample& s) { return std::abs(s.landed_s - s.target_s) * 1e3; };
    std::printf("seek: %d seeks each on %s (alternating; software HEVC with %d thread(s))\n", seeks, name.c_str(),
                decoder_threads);
    for (const auto& s : mine)
      std::printf("  ours %6.2f s: generation %5.1f ms, Ready %6.1f ms, published %6.1f ms, shown %6.1f ms, cpu %6.1f ms, "
                  "first frame at %6.2f s\n",
                  s.target_s, s.generation_ms, s.ready_ms, s.latency_ms, s.shown_ms, s.cpu_ms, s.landed_s);
    for (const auto& s : theirs)
      std::printf("  mpv  %6.2f s: restart   %7.1f ms, cpu %6.1f ms, at %6.2f s\n", s.target_s, s.latency_ms, s.cpu_ms,
                  s.landed_s);
    auto gen = [](const SeekSample& s) { return s.generation_ms; };
    auto ready = [](const SeekSample& s) { return s.ready_ms; };
    const Figures gp = figures(mine, gen), rp = figures(mine, ready);
    const Figures sp = figures(mine, shown), pp = figures(mine, lat), cp = figures(mine, cpu), op = figures(mine, off_target);
    const Figures mp = figures(theirs, lat), mc = figures(theirs, cpu), mo = figures(theirs, off_target);
    const Figures np = figures(theirs_nc, lat), nc = figures(theirs_nc, cpu);
    std::printf("  ours: shown median %.1f ms p90 %.1f ms; published median %.1f ms p90 %.1f ms; CPU per seek median "
                "%.1f ms; first frame off target median %.0f ms; peak RSS %ld MiB (whole process: window, Qt, "
                "lavapipe); %d failed\n",
                sp.median, sp.p90, pp.median, pp.p90, cp.median, op.median, self.ru_maxrss / 1024, failed_ours);
    std::printf("  mpv:  playback-restart median %.1f ms p90 %.1f ms; CPU per seek median %.1f ms; time-pos read "
                "after the event off target median %.0f ms; peak RSS %ld MiB; %d failed\n",
                mp.median, mp.p90, mc.median, mo.median, mpv_rss / 1024, failed_mpv);
    std::printf("  mpv --cache=no --demuxer-readahead-secs=0: playback-restart median %.1f ms p90 %.1f ms; CPU per "
                "seek median %.1f ms; peak RSS %ld MiB; %d failed\n",
                np.median, np.p90, nc.median, mpv_nc_rss / 1024, failed_mpv_nc);
    std::printf("  ours, where the time goes (medians): next generation %.1f ms, Ready %.1f ms, published %.1f ms, "
                "shown %.1f ms; audio output latency %u ms\n",
                gp.median, rp.median, pp.median, sp.median,
                static_cast<unsigned>(ours.wp.player().slots().audio->output_latency_ms()));
    std::map<std::string, double> by_thread;
    double swaps = 0;
    for (const auto& s : mine) swaps += s.swaps / static_cast<double>(mine.size());
    for (const auto& s : mine)
      for (const auto& [name, ms] : s.threads_ms) by_thread[name] += ms / static_cast<double>(mine.size());
    std::printf("  ours, the window's swaps until shown (mean, that one included): %.1f\n", swaps);
    const Figures dp = figures(mine, [](const SeekSample& s) { return s.decoded; });
    const Figures bp = figures(mine, [](const SeekSample& s) { return s.decoded_before; });
    const Figures kp = figures(mine, [](const SeekSample& s) { return s.skipped; });
    std::printf("  ours, video samples per seek until shown (medians): %.0f decoded, %.0f of them before the target "
                "(as references), %.0f unreferenced ones before it skipped\n",
                dp.median, bp.median, kp.median);
    std::printf("  ours, CPU per seek by thread (mean ms):");
    for (const auto& [name, ms] : by_thread)
      if (ms >= 0.5) std::printf(" %s %.1f;", name.c_str(), ms);
    std::printf("\n");
    if (mp.median > 0)
      std::printf("  ratio median shown / mpv %.2f, published / mpv %.2f (goal <= 2); CPU / mpv %.2f"
                  " (mpv runs --vo=null: it decodes but draws nothing, ours draws every frame)\n",
                  sp.median / mp.median, pp.median / mp.median, cp.median / mc.median);
    if (np.median > 0)
      std::printf("  ratio median shown / mpv without cache %.2f, published / that %.2f; CPU / that %.2f"
                  " (--vo=null as well)\n",
                  sp.median / np.median, pp.median / np.median, cp.median / nc.median);
    rc = mine.empty() || theirs.empty() || theirs_nc.empty() ? 1 : 0;
  }
  return rc;
}

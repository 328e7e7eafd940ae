// A room seek on the real player: from the "state" message of a playing
// room's seek to this member playing in step again (the controller Running,
// the player's clock advancing, within 80 ms of the room position), against
// mpv's own seek time over its JSON IPC ("seek N absolute" to its
// "playback-restart" event) on the same MPD from the local service, in one
// run, alternating seek by seek (the side not seeking is paused), the order
// swapped every seek.
//
// Ours: the session with the shipped player port on the player as start-up
// makes it (software HEVC standing in for VA-API), its frames handed to the
// real window, the lip-sync title (60 s); the bench plays the connection
// loop: server messages in, player events to on_player, the 250 ms tick.
// The server clock is this process's steady clock, so the clock offset is
// exact and the figure is the controller's and the player's alone.
// The seek's own part ("state" to the player's Ready at the target) and the
// lead the controller used are shown beside it; the goal holds from the
// fourth seek on, once the lead has adapted to the measured seeks.
//
//   scripts/harness/qm-env --xvfb --lavapipe --audio-null --
//     build/bench/party/resync_bench [MEDIA_DIR] [SEEKS]
//   (defaults: build-media, 20; needs scripts/gen-media --lipsync and mpv)
//   QM_RESYNC_TRACE=FILE: every log record from debug up, in ms since the
//   start, with a mark at each room seek and at its first running reading.
// Logging facade first, then Qt.
#include "utils/log.h"

#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <QCoreApplication>
#include <QGuiApplication>
#include <QQuickWindow>

#include "bench_run.h"
#include "gpu/gpu.h"
#include "local_service.h"
#include "mpv_ipc.h"
#include "party/player_adapter.h"
#include "party/session.h"
#include "rt/runtime.h"
#include "support/proc_stats.h"
#include "window/app_window.h"
#include "window/ui_post.h"
#include "window_player.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using player::player::Player;
using player::player::PlayerEvent;
namespace events = player::player::events;
using party::proto::ServerMsg;

constexpr std::int64_t kTitleMs = 60'000;
constexpr std::int64_t kInStepMs = 80;
constexpr std::int32_t kMediaId = 1;

FILE* trace = nullptr;
const Clock::time_point trace_t0 = Clock::now();
std::mutex trace_m;
void mark(const std::string& what) {
  if (!trace) return;
  std::lock_guard lk(trace_m);
  std::fprintf(trace, "%9.1f BENCH %s\n", std::chrono::duration<double, std::milli>(Clock::now() - trace_t0).count(),
               what.c_str());
}

class BenchHost final : public party::PartyHost {
 public:
  bool cs() override { return false; }
  void view(party::PartyView) override {}
  void event(party::PartyEvent) override {}
  void room_ended(std::string, std::int32_t) override {}
  void open_title(std::string, std::int32_t, std::uint64_t) override {}
  std::optional<std::pair<std::string, std::int32_t>> open_title_now() override {
    return std::pair<std::string, std::int32_t>{"movie", kMediaId};
  }
  void playing_changed(bool) override {}
};

class BenchLink final : public party::Link {
 public:
  player::rt::Task<player::Status> send(party::proto::ClientMsg) override {
    ++sent;
    co_return player::Unit{};
  }
  int sent = 0;
};

struct Sample {
  double in_step_ms = 0;  // "state" to playing in step
  double ready_ms = -1;   // "state" to the player's Ready at the target
  double lead_ms = 0;     // the lead the plan used
  double cpu_ms = 0;
  double drift_ms = 0;    // at the in-step reading
  double landed_ms = 0;   // at the first reading with the clock running after the resume
  double worst_ms = 0;    // the widest drift in the second after it
};

struct Ours {
  bench::WindowPlayer wp;
  std::optional<player::rt::BroadcastReceiver<PlayerEvent>> rx;
  std::optional<party::PlayerAdapter> port;
  BenchHost host;
  BenchLink link;
  std::unique_ptr<party::Session> session;
  Clock::time_point server_epoch = Clock::now();
  std::uint64_t seq = 0;
  Clock::time_point last_tick;
  std::optional<Clock::time_point> ready_seen;

  ~Ours() {
    session.reset();
    port.reset();
    if (wp.app) wp.stop(5s);
    rx.reset();
  }

  // The server's clock: a fixed distance from ours.
  std::int64_t server_ms() const {
    return 5'000'000 + std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - server_epoch).count();
  }

  bool open(std::shared_ptr<gpu::SharedGpu> gpu, const std::string& url) {
    if (!wp.make(std::move(gpu))) return false;
    Player& p = wp.player();
    rx.emplace(p.bus()->subscribe());
    if (!wp.hand_frames()) return false;
    wp.show(960, 540, true);
    if (!pump_until([&] { return wp.window->window()->isExposed(); }, 20s)) return false;
    if (!wp.start(url)) return false;
    wp.window->set_playing(true);
    if (!pump_until([&] { return p.slots().position_ms->load() > 500; }, 30s)) {
      std::fprintf(stderr, "the title never played\n");
      return false;
    }
    port.emplace(p);
    party::Room room;
    room.room_id = "bench";
    room.media_type = "movie";
    room.media_id = kMediaId;
    room.duration_ms = kTitleMs;
    room.member_id = "me";
    session = std::make_unique<party::Session>(
        party::SessionParts{&host, &*port, {}, {}, {}}, std::move(room), std::nullopt,
        std::make_shared<party::SharedCell<bool>>(false),
        std::make_shared<party::SharedCell<std::optional<party::control::Timeline>>>());
    session->begin_connection();
    deliver(ServerMsg{ServerMsg::Welcome{"bench", "me", server_ms(), "movie", kMediaId, kTitleMs, std::nullopt}});
    return true;
  }

  void deliver(const ServerMsg& m) {
    auto t = session->on_server(m, link);
    if (auto r = wp.rt->block_on(std::move(t)); !r) std::fprintf(stderr, "session: %s\n", r.error().full().c_str());
  }

  void room(party::TimelineState st, std::int64_t position_ms) {
    deliver(ServerMsg{ServerMsg::State{++seq, st, static_cast<std::uint64_t>(std::max<std::int64_t>(position_ms, 0)),
                                       server_ms(), std::string("host")}});
  }

  // One turn of the connection loop: the toolkit's events, the player's
  // events into the session, the tick every 250 ms.
  void turn() {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 2);
    while (auto e = rx->try_recv()) {
      const auto* ev = std::get_if<PlayerEvent>(&*e);
      if (!ev || !session) continue;
      if (std::holds_alternative<events::Ready>(*ev) && !ready_seen) ready_seen = Clock::now();
      auto t = session->on_player(*ev, link);
      (void)wp.rt->block_on(std::move(t));
    }
    if (session && Clock::now() - last_tick >= 250ms) {
      last_tick = Clock::now();
      auto t = session->tick(link);
      (void)wp.rt->block_on(std::move(t));
    }
    std::this_thread::sleep_for(1ms);
  }

  template <class F>
  bool pump_until(F done, std::chrono::milliseconds limit) {
    const auto end = Clock::now() + limit;
    while (!done()) {
      if (Clock::now() > end) return false;
      turn();
    }
    return true;
  }
  void pump_for(std::chrono::milliseconds d) {
    pump_until([] { return false; }, d);
  }

  // The player's distance from the room, when it plays in step.
  std::optional<std::int64_t> drift() const {
    if (session->ctl.phase != party::control::ControlPhase::Running) return std::nullopt;
    const auto at = session->attached();
    if (!at || !at->running || at->paused) return std::nullopt;
    const std::int64_t d = at->position_ms - session->ctl.room_position(session->server_now());
    return std::abs(d) <= kInStepMs ? std::optional(d) : std::nullopt;
  }
  std::int64_t room_now() const { return session->ctl.room_position(session->server_now()); }

  std::optional<Sample> seek(std::int64_t target_ms) {
    Sample s;
    ready_seen.reset();
    s.lead_ms = double(session->ctl.lead_ms);
    const double cpu0 = playback::testing::self_cpu_s();
    const auto t0 = Clock::now();
    mark("room seek to " + std::to_string(target_ms));
    room(party::TimelineState::Playing, target_ms);
    std::optional<std::int64_t> d, landed;
    const auto in_step = [&] {
      if (!landed && session->ctl.phase == party::control::ControlPhase::Running)
        if (const auto at = session->attached(); at && at->running && !at->paused) {
          landed = at->position_ms - room_now();
          mark("running, off the room by " + std::to_string(*landed) + " at " + std::to_string(at->position_ms));
        }
      return (d = drift()).has_value();
    };
    if (!pump_until(in_step, 30s)) return std::nullopt;
    const auto t1 = Clock::now();
    mark("in step, landed " + std::to_string(landed.value_or(0)));
    s.cpu_ms = (playback::testing::self_cpu_s() - cpu0) * 1e3;
    s.in_step_ms = std::chrono::duration<double, std::milli>(t1 - t0).count();
    if (ready_seen) s.ready_ms = std::chrono::duration<double, std::milli>(*ready_seen - t0).count();
    s.drift_ms = double(*d);
    s.landed_ms = landed ? double(*landed) : 0;
    const auto end = Clock::now() + 1s;
    while (Clock::now() < end) {
      turn();
      if (const auto at = session->attached(); at && at->running)
        s.worst_ms = std::max(s.worst_ms, std::abs(double(at->position_ms - room_now())));
    }
    return s;
  }
};

std::vector<double> field(const std::vector<Sample>& v, double Sample::*f, std::size_t from = 0) {
  std::vector<double> out;
  for (std::size_t i = from; i < v.size(); ++i)
    if (v[i].*f >= 0) out.push_back(v[i].*f);
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  const fs::path media = argc > 1 ? fs::path(argv[1]) : fs::path("build-media");
  const int seeks = argc > 2 ? std::max(4, std::atoi(argv[2])) : 20;
  if (!fs::exists(media / "lipsync" / "manifest.mpd")) {
    std::fprintf(stderr, "no %s/lipsync: run scripts/gen-media %s --lipsync first\n", media.c_str(), media.c_str());
    return 1;
  }
  if (!bench::mpv_installed()) {
    std::fprintf(stderr, "mpv is not installed (scripts/deps.txt)\n");
    return 1;
  }
  trace = std::getenv("QM_RESYNC_TRACE") ? std::fopen(std::getenv("QM_RESYNC_TRACE"), "w") : nullptr;
  if (trace) player::log::set_filter([](player::log::Level l, std::string_view) { return l <= player::log::Level::Debug; });
  player::log::set_sink([](const player::log::Record& r) {
    if (trace) {
      std::lock_guard lk(trace_m);
      std::fprintf(trace, "%9.1f %.*s %.*s\n", std::chrono::duration<double, std::milli>(Clock::now() - trace_t0).count(),
                   int(r.target.size()), r.target.data(), int(r.message.size()), r.message.data());
    }
    if (r.level <= player::log::Level::Warn) std::fprintf(stderr, "%s\n", player::log::format_record(r).c_str());
  });
  auto svc = localsvc::LocalService::start({.media_dir = media.string()});
  if (!svc.ok()) {
    std::fprintf(stderr, "local service: %s\n", svc.error().full().c_str());
    return 1;
  }
  const std::string url = svc->url("127.0.0.1", "/media/lipsync/manifest.mpd");
  auto created = bench::shared_device();
  if (!created) return 1;
  int rc = 0;
  {
    QGuiApplication qapp(argc, argv);
    bench::prepare_quick();

    bench::Mpv mpv;
    const std::string sock = (fs::temp_directory_path() / ("qm-resync-bench-" + std::to_string(::getpid()))).string();
    if (!mpv.start(url, sock)) {
      std::fprintf(stderr, "mpv did not open its IPC socket\n");
      return 1;
    }
    if (!mpv.wait_playing()) {
      std::fprintf(stderr, "mpv did not start playing %s\n", url.c_str());
      return 1;
    }
    mpv.set_pause(true);

    Ours ours;
    if (!ours.open(std::move(created), url)) return 1;
    // The room plays from where the player is; then it waits paused.
    ours.room(party::TimelineState::Playing, std::int64_t(ours.wp.player().slots().position_ms->load()) + 3000);
    if (!ours.pump_until([&] { return ours.drift().has_value(); }, 30s)) {
      std::fprintf(stderr, "the player never came in step with the room\n");
      return 1;
    }
    ours.room(party::TimelineState::Paused, ours.room_now());
    ours.pump_for(800ms);

    std::vector<Sample> mine;
    std::vector<bench::Mpv::Seek> theirs;
    std::vector<double> targets;
    int failed_ours = 0, failed_mpv = 0;
    for (int i = 0; i < seeks; ++i) {
      // Spread over the title, forward and back, off the 2 s marks.
      const std::int64_t target = 4000 + (std::int64_t(i) * 16370 + 9110) % 46000;
      targets.push_back(double(target));
      auto run_ours = [&] {
        ours.room(party::TimelineState::Playing, ours.room_now());
        if (!ours.pump_until([&] { return ours.drift().has_value(); }, 30s)) {
          ++failed_ours;
          return;
        }
        ours.pump_for(600ms);
        bench::keep(ours.seek(target), mine, failed_ours);
        ours.room(party::TimelineState::Paused, ours.room_now());
        ours.pump_for(600ms);
      };
      auto run_mpv = [&] {
        // While ours keeps its connection loop turning.
        bench::keep(bench::off_loop([&] { return mpv.seek_playing(double(target) / 1e3, 600ms, 400ms); },
                                    [&](const std::function<bool()>& done) { return ours.pump_until(done, 60s); }),
                    theirs, failed_mpv);
      };
      bench::alternate(i, {run_ours, run_mpv});
    }
    rusage self{};
    getrusage(RUSAGE_SELF, &self);
    const long mpv_rss = playback::testing::pid_peak_rss_kib(mpv.pid());

    std::printf("resync: %d room seeks on lipsync (60 s, software HEVC), alternating with mpv\n", seeks);
    for (std::size_t i = 0; i < mine.size(); ++i) {
      const Sample& s = mine[i];
      std::printf("  ours #%2zu: lead %6.0f ms, Ready %7.1f ms, resumed %+5.0f ms off the room, in step %7.1f ms (drift"
                  " %+4.0f ms, widest in the next second %3.0f ms), cpu %6.1f ms\n",
                  i + 1, s.lead_ms, s.ready_ms, s.landed_ms, s.in_step_ms, s.drift_ms, s.worst_ms, s.cpu_ms);
    }
    for (std::size_t i = 0; i < theirs.size(); ++i)
      std::printf("  mpv  #%2zu: restart %7.1f ms, cpu %6.1f ms, at %6.2f s\n", i + 1, theirs[i].ms, theirs[i].cpu_ms,
                  theirs[i].landed_s);
    std::vector<double> mpv_ms, mpv_cpu;
    for (const auto& m : theirs) mpv_ms.push_back(m.ms), mpv_cpu.push_back(m.cpu_ms);
    const std::size_t adapted = std::min<std::size_t>(3, mine.size());
    const double in_step = bench::quantile(field(mine, &Sample::in_step_ms, adapted), 0.5);
    const double mpv_med = bench::quantile(mpv_ms, 0.5);
    std::printf("  ours: state to in step median %.1f ms p95 %.1f ms (all seeks), from seek 4 on median %.1f ms p95"
                " %.1f ms; Ready median %.1f ms; lead at the end %lld ms; CPU per seek median %.1f ms; peak RSS %ld MiB"
                " (whole process: window, Qt, lavapipe); %d failed\n",
                bench::quantile(field(mine, &Sample::in_step_ms), 0.5), bench::quantile(field(mine, &Sample::in_step_ms), 0.95),
                in_step, bench::quantile(field(mine, &Sample::in_step_ms, adapted), 0.95),
                bench::quantile(field(mine, &Sample::ready_ms), 0.5), static_cast<long long>(ours.session->ctl.lead_ms),
                bench::quantile(field(mine, &Sample::cpu_ms), 0.5), self.ru_maxrss / 1024, failed_ours);
    std::vector<double> landed_off, landed_in;
    for (std::size_t i = 0; i < mine.size(); ++i) {
      landed_off.push_back(std::abs(mine[i].landed_ms));
      if (i >= adapted && std::abs(mine[i].landed_ms) <= double(kInStepMs)) landed_in.push_back(mine[i].in_step_ms);
    }
    std::printf("  ours: resumed off the room by median %.0f ms p95 %.0f ms; %zu of %zu seeks resumed within %lld ms,"
                " those (from seek 4 on) in step median %.1f ms\n",
                bench::quantile(landed_off, 0.5), bench::quantile(landed_off, 0.95),
                static_cast<std::size_t>(std::count_if(landed_off.begin(), landed_off.end(),
                                                       [](double v) { return v <= double(kInStepMs); })),
                landed_off.size(), static_cast<long long>(kInStepMs), bench::quantile(landed_in, 0.5));
    std::printf("  mpv:  seek to playback-restart median %.1f ms p95 %.1f ms; CPU per seek median %.1f ms; peak RSS %ld"
                " MiB; %d failed\n",
                mpv_med, bench::quantile(mpv_ms, 0.95), bench::quantile(mpv_cpu, 0.5), mpv_rss / 1024, failed_mpv);
    if (mpv_med > 0)
      std::printf("  goal: in step from seek 4 on %.1f ms <= 1.3 x mpv + 250 = %.1f ms: %s (ratio to mpv %.2f)\n", in_step,
                  1.3 * mpv_med + 250, in_step <= 1.3 * mpv_med + 250 ? "met" : "missed", in_step / mpv_med);
    std::printf("  %s\n", bench::load_average().c_str());
    rc = mine.empty() || theirs.empty() ? 1 : 0;
  }
  return rc;
}

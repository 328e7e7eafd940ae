// Two members in one room over the live socket, each with her own API
// client, balancer, real player (software HEVC standing in for VA-API,
// lavapipe, the null sink) and party handle, on the lip-sync title (60 s)
// from the local service over TLS; the hub's per-socket knobs give the
// network profiles. Then the socket and the heap of an idle session against
// a plain Boost.Beast wss client (sync_wire.h).
//
// Drift: both players' clock positions read back to back (the order swapped
// each time), 10 times a second. The bound L = 2 x 50 ms (each side's
// steering band) + rtt_a/2 + rtt_b/2, the round trips as each session
// measured them; steady p95 |delta| / L should stay <= 1. After each of five
// room seeks, from 1 s after both players resumed, |delta| should stay under
// the 1000 ms re-seek threshold.
//
// Profiles (per socket, each way): 0 ms; 40 +- 10 ms; 10 ms up / 70 ms down
// for one member and 70 / 10 for the other (opposite clock errors); 40 +-
// 10 ms with 1 % of the frames 300 ms late.
//
//   scripts/harness/qm-env --xvfb --lavapipe --audio-null --
//     build/bench/party/sync_bench [MEDIA_DIR] [ROUNDS] [wire]
//   (defaults: build-media, 5; "wire": the socket and heap part only;
//   needs scripts/gen-media --lipsync)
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
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <QCoreApplication>
#include <QGuiApplication>
#include <fmt/format.h>

#include "api/api_client.h"
#include "auth/auth_client.h"
#include "bench_run.h"
#include "bench_session.h"
#include "gpu/gpu.h"
#include "local_service.h"
#include "net/http_error.h"
#include "net/net_context.h"
#include "party/player_adapter.h"
#include "party/watch_party.h"
#include "playback/player_setup.h"
#include "player/player.h"
#include "rt/runtime.h"
#include "rt/task_registry.h"
#include "rt/timeout.h"
#include "support/player_window.h"
#include "sync_wire.h"
#include "window/app_window.h"
#include "window/ui_post.h"
#include "window_player.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using party::TimelineState;
using player::player::Player;

// The rooms are created for this id and open_title_now() reports the same one, so the room's title
// and the open title agree.
constexpr std::int32_t kMovie = 1001;
constexpr double kBandsMs = 2 * 50.0;

// A file that cannot be opened yields an empty string, not an error; main checks that the manifest
// exists before it gets here.
std::string read_text(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// A member's side of the application: the title opens where the room's
// session asks for it, paused at the start it names, as the app's open does.
struct MemberHost final : party::PartyHost {
  std::shared_ptr<Player> player;
  std::string url;
  boost::asio::any_io_executor executor;
  // These three are atomic because the session callbacks and the open task set them while the main
  // thread polls them in enter() and reads the round trip after the steady phase.
  std::atomic<bool> opened{false};
  std::atomic<bool> connected{false};
  std::atomic<long> rtt_ms{-1};
  std::optional<player::rt::JoinHandle<void>> play_task;  // written by the open task only

  // Runs on the executor through a raw pointer, so the host must outlive the task. A step that
  // fails just returns and leaves `opened` false, which enter() then sees as a room that does not
  // come up within its limit.
  static player::rt::Task<void> open(MemberHost* self, std::uint64_t start_ms) {
    Player& p = *self->player;
    auto loading = p.open_url(self->url);
    player::Status ok = co_await std::move(loading);
    if (!ok.ok()) co_return;
    auto preparing = p.prepare();
    ok = co_await std::move(preparing);
    if (!ok.ok()) co_return;
    // The track lists are asked for only once prepare() has succeeded; a title without both a
    // video and an audio adaptation is given up here, since at(0) below needs one of each.
    auto model = p.get_tracks();
    if (!model.ok() || model->video_adaptations.empty() || model->audio_adaptations.empty()) co_return;
    const auto& video = model->video_adaptations.at(0);
    const auto& audio = model->audio_adaptations.at(0);
    p.set_video_track(video, video.representations.at(0));
    p.set_audio_track(audio, audio.representations.at(0));
    // Start position and user pause are set before play(), so the player comes up paused at
    // start_ms rather than playing for a moment; enter() waits for exactly that paused state.
    p.set_start_position(std::chrono::milliseconds(start_ms));
    p.pause_by_user();
    auto started = p.play();
    if (!started.ok()) co_return;
    // Stored before `opened` is set, so whoever sees `opened` true also finds the play task's
    // handle in place.
    self->play_task.emplace(std::move(started).value());
    self->opened = true;
  }

  bool cs() override { return false; }
  void view(party::PartyView v) override {
    connected = v.connected;
    // "Connected · 2 watching · 81 ms": the session's best round trip.
    static const std::regex ms(R"( · (\d+) ms$)");
    // The pattern is anchored at the end of the text, so "81 ms" gives 81. A status without a
    // round trip leaves the last one standing, and -1 means none was seen yet.
    std::smatch m;
    if (std::regex_search(v.room_status, m, ms)) rtt_ms = std::stol(m[1].str());
  }
  void event(party::PartyEvent) override {}
  void room_ended(std::string, std::int32_t) override {}
  void open_title(std::string, std::int32_t, std::uint64_t start_ms) override {
    // Once open, the title stays open across profiles: later rooms reuse the same player and only
    // move its position.
    if (opened) return;
    player::rt::spawn(executor, open(this, start_ms), "sync_bench");
  }
  std::optional<std::pair<std::string, std::int32_t>> open_title_now() override {
    if (!opened) return std::nullopt;
    return std::pair<std::string, std::int32_t>("movie", kMovie);
  }
  void playing_changed(bool) override {}
};

// One side of the room with all it owns. The parts depend on one another and on the runtime, so
// main releases them by hand in a fixed order instead of leaving it to the members' destruction.
struct Member {
  std::string user;
  std::shared_ptr<player::rt::AsyncLocked<AppState>> state = std::make_shared<player::rt::AsyncLocked<AppState>>();
  std::shared_ptr<auth::AuthClient> auth;
  std::shared_ptr<ApiClient> api;
  std::shared_ptr<balancer::Balancer> balancer;
  std::unique_ptr<ui::AppWindow> window;
  std::shared_ptr<playback::AppPlayer> owner;
  std::shared_ptr<Player> player;
  std::shared_ptr<MemberHost> host = std::make_shared<MemberHost>();
  std::shared_ptr<party::WatchParty> party;
  party::Room room;

  party::PlayerPort::Clock clock() const { return party::PlayerAdapter(*player).clock_position(); }
  // Both conditions are needed: the clock has to advance and the user pause has to be off before a
  // member counts as playing.
  bool running() const {
    const auto c = clock();
    return c.running && !party::PlayerAdapter(*player).paused();
  }
  std::optional<party::control::Timeline> timeline() const { return party->timeline_now(); }
};

// One way each: client to server ("in") and back ("out").
struct Way {
  // The field order matters to the brace lists in main: {40, 40, 10, 1, 300} is 40 ms up, 40 ms
  // down, 10 ms jitter, and 1 % of frames 300 ms late.
  int in_ms = 0, out_ms = 0, jitter_ms = 0, spike_percent = 0, spike_ms = 0;
};
struct Profile {
  const char* name;
  Way a, b;
};

// Readings of the undisturbed playing phase. Those taken while a player stood still are counted in
// not_running and kept out of abs_ms; a round trip of -1 means the session never showed one.
struct Steady {
  std::vector<double> abs_ms;
  int not_running = 0;
  long rtt_a = -1, rtt_b = -1;
};
// When the players do not resume in time, ok stays false and the three durations stay 0, so those
// zeros must not be read as a perfect result.
struct SeekFigure {
  std::int64_t target_ms = 0;
  double resumed_ms = 0;      // the command to both players running again
  double worst_ms = 0;        // widest |delta| from 1 s after that, for 2 s
  double median_ms = 0;
  bool ok = false;
};

// Drives both members from the main thread: network calls block on the runtime, while waits that
// involve players turn the Qt loop. It only borrows the service, runtime and net scope, which must
// outlive it.
class Bench {
 public:
  Bench(localsvc::LocalService& svc, player::rt::Runtime& rt, player::net::NetScope& net, std::string manifest)
      : svc_(svc), rt_(rt), net_(net), manifest_(std::move(manifest)) {}

  bool sign_in(Member& m, const std::string& user) {
    m.user = user;
    auto b = http::build_balancer(net_.context());
    if (!b.ok()) return false;
    auth::AuthConfig ac;
    ac.base_url = svc_.url("localhost", "/realms/quellmont/protocol/openid-connect/");
    // State saving is a stub that reports success, so a bench sign-in writes nothing to disk.
    ac.save_state = [](const AppState&) { return player::ok_status(); };
    m.auth = auth::AuthClient::create(b.value(), m.state, std::move(ac));
    ApiClientConfig c;
    c.base_url = svc_.url("localhost", "/api/");
    c.save_state = [](const AppState&) { return player::ok_status(); };
    m.api = ApiClient::create(b.value(), m.auth, m.state, std::move(c));
    // Moved only here, after the auth and API clients were created from b.value(); moving it
    // earlier would hand them an emptied value.
    m.balancer = std::make_shared<balancer::Balancer>(std::move(b).value());
    auto in = rt_.block_on(m.auth->login(user, user));
    if (!in.ok()) std::fprintf(stderr, "login %s: %s\n", user.c_str(), in.error().debug().c_str());
    return in.ok();
  }

  bool give_player(Member& m, const std::shared_ptr<gpu::SharedGpu>& gpu) {
    std::unique_ptr<playback::AppPlayer> owner;
    if (!bench::make_window_and_player(rt_, gpu, 1, m.window, owner)) return false;
    m.owner = std::move(owner);
    // An aliasing pointer: it points at the Player inside the AppPlayer but shares ownership of
    // the whole AppPlayer. Any holder of `player` therefore keeps the owner alive, and main has to
    // drop both to destroy it.
    m.player = std::shared_ptr<Player>(m.owner, &*m.owner->player);
    if (!playback::testing::hand_frames_to(*m.window, *m.player).ok()) return false;
    m.host->player = m.player;
    m.host->url = manifest_;
    m.host->executor = rt_.executor();
    m.party = party::WatchParty::create(
        {.api = m.api, .balancer = m.balancer, .player = m.player, .host = m.host, .executor = rt_.executor()});
    return true;
  }

  // Leaves the room first so the session stops steering, then stops the player, then waits for the
  // play task. The wait is capped at 5 s so that a stuck task cannot hang the exit, and members
  // that never got a party or player are skipped.
  void stop(Member& m) {
    if (m.party && m.party->active()) rt_.block_on(m.party->leave(true));
    if (m.player) (void)rt_.block_on(m.player->stop());
    if (m.host->play_task) (void)rt_.block_on(player::rt::timeout(5s, m.host->play_task->join()));
  }

  // Turns the toolkit's loop until done; false at the limit.
  template <class F>
  static bool pump_until(F done, std::chrono::milliseconds limit) {
    const auto end = Clock::now() + limit;
    // The condition is tested before the limit, so one that already holds succeeds even with a
    // limit of 0. Qt events are handled between tests because the windows need the main thread's
    // loop while it waits.
    while (!done()) {
      if (Clock::now() > end) return false;
      QCoreApplication::processEvents(QEventLoop::AllEvents, 2);
      std::this_thread::sleep_for(1ms);
    }
    return true;
  }
  static void pump_for(std::chrono::milliseconds d) {
    // The condition never holds, so this runs to the limit, and the false it returns carries no
    // meaning.
    pump_until([] { return false; }, d);
  }

  // Sets one member's socket delays at the service; enter() calls it before start() because the
  // profile must be in force when the socket opens. Doubled braces in the format string are fmt's
  // escape for the JSON braces.
  bool knobs(const std::string& member_id, const Way& w, std::uint64_t seed) {
    auto r = svc_.admin_request(
        "POST", "/party/socket",
        fmt::format(R"({{"member_id":"{}","delay_in_ms":{},"delay_out_ms":{},"jitter_ms":{},"spike_percent":{},)"
                    R"("spike_ms":{},"seed":{}}})",
                    member_id, w.in_ms, w.out_ms, w.jitter_ms, w.spike_percent, w.spike_ms, seed));
    if (!r.ok()) std::fprintf(stderr, "knobs: %s\n", r.error().full().c_str());
    return r.ok();
  }

  // A fresh room hosted by a, b joined; the profile on both sockets before
  // they open; both sessions connected, both titles open and paused at 0.
  bool enter(Member& a, Member& b, const Profile& p, std::uint64_t seed) {
    player::json::Value body(player::json::Object{{"media_type", player::json::Value("movie")},
                                                  {"media_id", player::json::Value(kMovie)}});
    auto made = rt_.block_on(a.party->rest("POST", "rooms", std::move(body)));
    if (!made.ok()) {
      std::fprintf(stderr, "create: %s\n", made.error().full().c_str());
      return false;
    }
    auto ra = party::read_room(*made);
    // The join code is optional in a room, and b has no other way in here, so a room without one
    // counts as a failure.
    if (!ra.ok() || !ra->join_code) return false;
    a.room = *ra;
    player::json::Value code(player::json::Object{{"code", player::json::Value(*a.room.join_code)}});
    auto joined = rt_.block_on(b.party->rest("POST", "join", std::move(code)));
    if (!joined.ok()) {
      std::fprintf(stderr, "join: %s\n", joined.error().full().c_str());
      return false;
    }
    auto rb = party::read_room(*joined);
    if (!rb.ok()) return false;
    b.room = *rb;
    // The two sockets get neighbouring seeds, so their delays are drawn from different seeds while
    // a repeated run uses the same ones: profile 0 has 100 and 101, profile 1 has 110 and 111.
    if (!knobs(a.room.member_id, p.a, seed) || !knobs(b.room.member_id, p.b, seed + 1)) return false;
    a.party->start(a.room, std::nullopt);
    b.party->start(b.room, std::nullopt);
    const bool up = pump_until(
        [&] {
          for (Member* m : {&a, &b}) {
            auto t = m->timeline();
            if (!m->host->connected || !m->host->opened || !t || t->state != TimelineState::Paused) return false;
            // From the second profile on, the players still stand where the last room left them,
            // so a paused timeline is not enough: each clock must also have come back to within
            // 300 ms of 0.
            if (m->running() || std::abs(m->clock().position_ms) > 300) return false;
          }
          return true;
        },
        60s);
    // Prints which of the conditions above was still unmet for each member; a timeline state of -1
    // means no timeline had arrived.
    if (!up)
      for (Member* m : {&a, &b}) {
        auto t = m->timeline();
        std::fprintf(stderr, "%s: connected %d opened %d timeline %d running %d at %lld\n", m->user.c_str(),
                     int(m->host->connected.load()), int(m->host->opened.load()), t ? int(t->state) : -1,
                     int(m->running()), static_cast<long long>(m->clock().position_ms));
      }
    return up;
  }

  void leave(Member& a, Member& b) {
    // The guest goes first, then the host's leave(true) ends the room. The short pump afterwards
    // lets pending window and session work settle before the next room is made.
    rt_.block_on(b.party->leave(false));
    rt_.block_on(a.party->leave(true));
    pump_for(300ms);
  }

  // |a - b| at one instant; none while either is not running.
  static std::optional<double> delta(const Member& a, const Member& b, bool swap) {
    party::PlayerPort::Clock ca, cb;
    // The second clock is read slightly later than the first, which makes it look ahead by that
    // gap. Alternating the order puts the error on a and b in turn, so it does not lean one way
    // over many readings.
    if (swap) {
      cb = b.clock();
      ca = a.clock();
    } else {
      ca = a.clock();
      cb = b.clock();
    }
    if (!ca.running || !cb.running) return std::nullopt;
    return std::abs(double(ca.position_ms - cb.position_ms));
  }

  // 10 Hz for `span`.
  static std::vector<double> sample(const Member& a, const Member& b, std::chrono::milliseconds span, int& missed) {
    std::vector<double> out;
    const auto t0 = Clock::now();
    for (int k = 0; Clock::now() - t0 < span; ++k) {
      // Due times count from t0, not from the previous reading, so delays do not add up: reading 7
      // is due at 700 ms even if reading 6 was late. The span is tested before each wait, so 15 s
      // normally gives 151 readings, at 0, 100, ... 15'000 ms.
      const auto at = t0 + k * 100ms;
      pump_until([&] { return Clock::now() >= at; }, 1s);
      if (auto d = delta(a, b, k % 2 == 1)) out.push_back(*d);
      else ++missed;
    }
    return out;
  }

  bool play_both(Member& a, Member& b) {
    // The sequence number from before the command. Requiring a greater one keeps an older Playing
    // timeline from passing for the answer to this command.
    const std::uint64_t seq = a.timeline() ? a.timeline()->seq : 0;
    // Only a sends the command; b has to start through the room, which is what the wait below
    // proves.
    a.party->send(party::Ctl{party::Ctl::Cmd{party::CmdOp::Play, std::nullopt}});
    return pump_until(
        [&] {
          for (Member* m : {&a, &b}) {
            auto t = m->timeline();
            if (!t || t->seq <= seq || t->state != TimelineState::Playing || !m->running()) return false;
          }
          return true;
        },
        60s);
  }

  SeekFigure seek(Member& by, Member& a, Member& b, std::int64_t target) {
    SeekFigure f;
    f.target_ms = target;
    // As in play_both(), a timeline counts only when it is newer than this one; otherwise the
    // Playing state from before the seek would match at once.
    const std::uint64_t seq = a.timeline() ? a.timeline()->seq : 0;
    const auto t0 = Clock::now();
    by.party->send(party::Ctl{party::Ctl::Cmd{party::CmdOp::Seek, std::uint64_t(target)}});
    const bool resumed = pump_until(
        [&] {
          for (Member* m : {&a, &b}) {
            auto t = m->timeline();
            if (!t || t->seq <= seq || t->state != TimelineState::Playing || !m->running()) return false;
            const auto pos = m->clock().position_ms;
            // A new timeline can arrive before the player has moved, so the position must fit as
            // well: for a target of 38'000 it has to lie in 37'500 to 46'000. The upper slack
            // allows for playing on while the other member is still buffering.
            if (pos < target - 500 || pos > target + 8000) return false;
          }
          return true;
        },
        60s);
    if (!resumed) return f;
    f.resumed_ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    pump_for(1s);
    int missed = 0;
    const std::vector<double> d = sample(a, b, 2s, missed);
    // Readings may all be missing if a player stalls again after resuming; that counts as a failed
    // seek and also keeps max_element away from an empty range.
    f.ok = !d.empty();
    f.worst_ms = d.empty() ? 0 : *std::max_element(d.begin(), d.end());
    f.median_ms = bench::quantile(d, 0.5);
    if (missed) std::fprintf(stderr, "  seek to %lld: %d readings with a player not running\n", (long long)target, missed);
    return f;
  }

 private:
  localsvc::LocalService& svc_;
  player::rt::Runtime& rt_;
  player::net::NetScope& net_;
  std::string manifest_;
};

double median_of(std::vector<double> v) { return bench::quantile(std::move(v), 0.5); }

// Compares this project's socket with the plain client in two parts: timed exchanges first, then
// heap per idle connection. A failed exchange is counted and adds no figures, while failing to
// make a room ends the whole report.
void report_wire(syncbench::WireSetup& w, int rounds) {
  constexpr int kPings = 400, kStatuses = 2000, kIdle = 16;
  std::vector<double> ours_p50, ours_p99, plain_p50, plain_p99, ours_rate, plain_rate, ours_cpu, plain_cpu;
  int failed = 0;
  for (int i = 0; i < rounds; ++i) {
    const auto rooms = syncbench::make_rooms(w, 1);
    if (rooms.empty()) return;
    // Runs one client and files its figures under `ours` or `plain`. Both clients of a round use
    // the same room, so the service does the same work for each.
    auto run = [&](bool ours) {
      auto f = ours ? syncbench::ours_exchange(w, rooms[0].room_id, kPings, kStatuses)
                    : syncbench::plain_exchange(w, rooms[0].room_id, kPings, kStatuses);
      if (!f) {
        ++failed;
        return;
      }
      (ours ? ours_p50 : plain_p50).push_back(bench::quantile(f->rtt_us, 0.5));
      (ours ? ours_p99 : plain_p99).push_back(bench::quantile(f->rtt_us, 0.99));
      (ours ? ours_rate : plain_rate).push_back(f->status_per_s);
      (ours ? ours_cpu : plain_cpu).push_back(f->cpu_us_per_status);
    };
    // Even rounds start with our socket and odd rounds with the plain one, so drift in machine
    // load or warm caches does not favour one side throughout.
    run(i % 2 == 0);
    run(i % 2 != 0);
    syncbench::end_rooms(w, rooms);
  }
  std::printf("socket: %d alternating rounds, each %d pings one at a time then %d \"status\" frames (answered with"
              " \"members\") written while read; %d failed\n",
              rounds, kPings, kStatuses, failed);
  // Stops at the shorter list, because failed exchanges can leave one client with fewer figures
  // than the other.
  for (std::size_t i = 0; i < ours_p50.size() && i < plain_p50.size(); ++i)
    std::printf("  round %zu: ours p50 %.0f us p99 %.0f us %.0f status/s %.1f us CPU; plain p50 %.0f us p99 %.0f us"
                " %.0f status/s %.1f us CPU\n",
                i + 1, ours_p50[i], ours_p99[i], ours_rate[i], ours_cpu[i], plain_p50[i], plain_p99[i], plain_rate[i],
                plain_cpu[i]);
  const double o50 = median_of(ours_p50), o99 = median_of(ours_p99), p50 = median_of(plain_p50),
               p99 = median_of(plain_p99), orate = median_of(ours_rate), prate = median_of(plain_rate);
  // Latency ratios are ours over plain, so lower is better, and both percentiles must meet the
  // goal: 1.1 at p50 with 1.3 at p99 is a miss. For the frame rate below, higher is better.
  std::printf("  medians: ping->pong ours p50 %.0f us p99 %.0f us, plain p50 %.0f us p99 %.0f us: ratio p50 %.2f p99"
              " %.2f (goal <= 1.2: %s)\n",
              o50, o99, p50, p99, o50 / p50, o99 / p99, o50 / p50 <= 1.2 && o99 / p99 <= 1.2 ? "met" : "missed");
  std::printf("  medians: status frames ours %.0f/s plain %.0f/s: ratio %.2f (goal >= 0.8: %s); CPU per status ours"
              " %.1f us plain %.1f us (whole process)\n",
              orate, prate, orate / prate, orate / prate >= 0.8 ? "met" : "missed", median_of(ours_cpu),
              median_of(plain_cpu));

  std::vector<double> sock, sess, plain;
  for (int i = 0; i < 3; ++i) {
    auto measure = [&](int which) {
      const auto rooms = syncbench::make_rooms(w, kIdle);
      // The result is divided by the number of rooms and labelled with kIdle, so a batch with
      // fewer rooms is not measured at all.
      if (int(rooms.size()) != kIdle) return;
      std::optional<double> v = which == 0   ? syncbench::plain_heap(w, rooms)
                                : which == 1 ? syncbench::ours_socket_heap(w, rooms)
                                             : syncbench::ours_session_heap(w, rooms);
      if (v) (which == 0 ? plain : which == 1 ? sock : sess).push_back(*v);
      if (which != 2) syncbench::end_rooms(w, rooms);  // the sessions' leave ended theirs
    };
    // Rotates the order so each kind is measured first, second and third once: 0 1 2, then 1 2 0,
    // then 2 0 1. Heap left behind by an earlier measurement thus does not always burden the same
    // kind.
    for (int k = 0; k < 3; ++k) measure((i + k) % 3);
  }
  const double pm = median_of(plain), sm = median_of(sock), em = median_of(sess);
  std::printf("heap per idle session (%d at once, mallinfo2 in use, median of 3 rounds): plain %.1f KiB; ours socket"
              " %.1f KiB (ratio %.2f); ours whole session (WatchParty, task, loop, socket) %.1f KiB (ratio %.2f);"
              " goal <= 2: %s\n",
              kIdle, pm / 1024, sm / 1024, sm / pm, em / 1024, em / pm, em / pm <= 2 ? "met" : "missed");
  // The lists can differ in length after a failed measurement; a missing figure prints as 0.0.
  for (std::size_t i = 0; i < plain.size(); ++i)
    std::printf("  round %zu: plain %.1f KiB, ours socket %.1f KiB, ours session %.1f KiB\n", i + 1, plain[i] / 1024,
                i < sock.size() ? sock[i] / 1024 : 0.0, i < sess.size() ? sess[i] / 1024 : 0.0);
}

}  // namespace

int main(int argc, char** argv) {
  const fs::path media = argc > 1 ? fs::path(argv[1]) : fs::path("build-media");
  const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;
  const bool wire_only = argc > 3 && std::string(argv[3]) == "wire";
  if (!fs::exists(media / "lipsync" / "manifest.mpd")) {
    std::fprintf(stderr, "no %s/lipsync: run scripts/gen-media %s --lipsync first\n", media.c_str(), media.c_str());
    return 1;
  }
  // Passes on log records up to Warn and drops the chattier ones. They go to stderr, which keeps
  // stdout to the figures.
  player::log::set_sink([](const player::log::Record& r) {
    if (r.level <= player::log::Level::Warn) std::fprintf(stderr, "%s\n", player::log::format_record(r).c_str());
  });
  auto svc = localsvc::LocalService::start(
      {.media_dir = media.string(), .extra_args = {"--catalogue", QM_TEST_CATALOGUE_FILE}});
  if (!svc.ok()) {
    std::fprintf(stderr, "local service: %s\n", svc.error().full().c_str());
    return 1;
  }
  // Every title plays the lip-sync title.
  std::string mpd = read_text(media / "lipsync" / "manifest.mpd");
  const std::string manifest = svc->url("127.0.0.1", "/media/lipsync/manifest.mpd");
  // The rewritten manifest is served under /api/manifest/, where relative media names would
  // resolve to the wrong place, so they are made absolute. Only a name directly followed by a dot
  // matches: "video_1.mp4" gets the prefix, while a value starting with "http:" is left alone.
  mpd = std::regex_replace(mpd, std::regex(R"(<BaseURL>([A-Za-z0-9_]+\.))"),
                           "<BaseURL>" + svc->url("127.0.0.1", "/media/lipsync/") + "$1");
  // Joins are approved automatically because enter() reads the room straight out of the join
  // answer and nobody is there to approve it. The room limit leaves space for the 16 rooms open at
  // once in the heap part.
  if (!svc->set_fault("/api/manifest/", {.status = 200, .body = mpd}).ok() ||
      !svc->admin_request("POST", "/party/config", R"({"auto_approve":true,"room_limit":100})").ok()) {
    std::fprintf(stderr, "local service: admin requests failed\n");
    return 1;
  }
  auto created = bench::shared_device();
  if (!created) return 1;
  std::shared_ptr<gpu::SharedGpu> shared = std::move(created);
  int rc = 0;
  {
    // Lives in its own scope inside that of the shared GPU device, so the windows and the
    // application are gone before the device is released.
    QGuiApplication qapp(argc, argv);
    bench::prepare_quick();
    // Held by pointer so the runtime and the net scope can be destroyed at a chosen point below,
    // before the windows.
    auto rt = std::make_unique<player::rt::Runtime>();
    auto net = std::make_unique<player::net::NetScope>(rt->executor());
    Bench bench(*svc, *rt, *net, manifest);
    Member jan, eva;
    if (!bench.sign_in(jan, "jan") || !bench.sign_in(eva, "eva")) return 1;

    // The socket and the heap first, with no player running.
    syncbench::WireSetup wire{rt.get(), jan.api, jan.balancer, localsvc::LocalService::ca_file(), svc->port()};
    const double cpu_wire0 = bench::cpu_seconds();
    report_wire(wire, rounds);
    std::printf("  socket and heap part: CPU %.1f s; %s\n", bench::cpu_seconds() - cpu_wire0,
                bench::load_average().c_str());
    std::fflush(stdout);

    // Players exist only from here on, so the socket figures above are free of decoding and
    // rendering load.
    if (wire_only) return 0;
    if (!bench.give_player(jan, shared) || !bench.give_player(eva, shared)) return 1;
    const Profile profiles[] = {
        {"0 ms", {}, {}},
        {"40 +- 10 ms each way", {40, 40, 10}, {40, 40, 10}},
        {"10/70 ms (jan 10 up 70 down, eva 70 up 10 down)", {10, 70}, {70, 10}},
        {"40 +- 10 ms, 1 % of frames +300 ms", {40, 40, 10, 1, 300}, {40, 40, 10, 1, 300}},
    };
    // Jumps go both ways and are wide enough that the position before a seek lies outside the next
    // target's window in seek(), so a player that has not moved yet cannot pass as resumed.
    const std::int64_t targets[] = {38'000, 12'000, 47'000, 24'000, 6'000};
    bool all_ok = true;
    for (std::size_t pi = 0; pi < std::size(profiles); ++pi) {
      const Profile& p = profiles[pi];
      const double cpu0 = bench::cpu_seconds();
      if (!bench.enter(jan, eva, p, 100 + 10 * pi)) {
        std::fprintf(stderr, "profile %s: the room did not come up\n", p.name);
        all_ok = false;
        continue;
      }
      if (!bench.play_both(jan, eva)) {
        std::fprintf(stderr, "profile %s: the room never played on both\n", p.name);
        all_ok = false;
        bench.leave(jan, eva);
        continue;
      }
      // Lets the start-up corrections die down so that they do not count as steady drift.
      Bench::pump_for(3s);
      Steady st;
      st.abs_ms = Bench::sample(jan, eva, 15s, st.not_running);
      // Read before leaving and before the seeks, so the bound uses the round trips the sessions
      // had measured by the end of the steady phase.
      st.rtt_a = jan.host->rtt_ms;
      st.rtt_b = eva.host->rtt_ms;
      std::vector<SeekFigure> seeks;
      for (std::size_t i = 0; i < std::size(targets); ++i)
        seeks.push_back(bench.seek(i % 2 == 0 ? jan : eva, jan, eva, targets[i]));
      bench.leave(jan, eva);
      // Example: round trips of 80 and 80 ms give 100 + 40 + 40 = 180 ms. An unmeasured round trip
      // (-1) counts as 0, which makes the bound tighter, not looser.
      const double L = kBandsMs + double(std::max(0L, st.rtt_a)) / 2 + double(std::max(0L, st.rtt_b)) / 2;
      const double p95 = bench::quantile(st.abs_ms, 0.95);
      std::printf("drift, %s: rtt jan %ld ms eva %ld ms, L %.0f ms; steady %zu readings (%d more with a player not running, left out):"
                  " |delta| p50 %.1f p95 %.1f max %.1f ms; p95/L %.2f (goal <= 1: %s); CPU %.1f s\n",
                  p.name, st.rtt_a, st.rtt_b, L, st.abs_ms.size(), st.not_running, bench::quantile(st.abs_ms, 0.5), p95,
                  st.abs_ms.empty() ? 0.0 : *std::max_element(st.abs_ms.begin(), st.abs_ms.end()), p95 / L,
                  p95 / L <= 1 ? "met" : "missed", bench::cpu_seconds() - cpu0);
      bool seeks_ok = true;
      for (const SeekFigure& s : seeks) {
        // A seek that never resumed has worst_ms 0, so ok has to be tested too or it would pass
        // the threshold.
        seeks_ok = seeks_ok && s.ok && s.worst_ms < 1000;
        std::printf("  seek to %5.1f s: both running %6.0f ms after the command; from 1 s on for 2 s |delta| median"
                    " %.0f ms widest %.0f ms%s\n",
                    double(s.target_ms) / 1e3, s.resumed_ms, s.median_ms, s.worst_ms, s.ok ? "" : " (did not resume)");
      }
      std::printf("  seeks: goal |delta| < 1000 ms: %s\n", seeks_ok ? "met" : "missed");
      std::fflush(stdout);
      // The exit status tells whether each profile ran and gave readings. Missed goals are only
      // printed and do not turn it to 1.
      all_ok = all_ok && !st.abs_ms.empty();
    }
    rusage self{};
    getrusage(RUSAGE_SELF, &self);
    std::printf("whole run: CPU %.1f s, peak RSS %ld MiB (two players, windows, lavapipe); %s\n", bench::cpu_seconds(),
                self.ru_maxrss / 1024, bench::load_average().c_str());
    // Both play tasks must have ended before the remaining runtime tasks are cancelled and the
    // objects they use are released.
    bench.stop(eva);
    bench.stop(jan);
    (void)player::rt::cancel_running_tasks(*rt, 2s);
    // Players before the runtime, windows last, as at shutdown.
    for (Member* m : {&eva, &jan}) {
      // The party goes first because it was given the player, host, API client and balancer;
      // `player` and `owner` must both go, since either one keeps the AppPlayer alive.
      m->party.reset();
      m->host.reset();
      m->player.reset();
      m->owner.reset();
      m->api.reset();
      m->auth.reset();
      m->balancer.reset();
    }
    // This struct still shares jan's API client and balancer; without clearing it they would
    // outlive the net scope and the runtime destroyed next.
    wire = {};
    net.reset();
    rt.reset();
    eva.window.reset();
    jan.window.reset();
    rc = all_ok ? 0 : 1;
  }
  return rc;
}

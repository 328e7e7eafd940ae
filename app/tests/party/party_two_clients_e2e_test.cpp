// Two client processes in one room: each is this program started again as a
// client ("--client"), under the harness in a network namespace of its own
// with its own Xvfb window (lavapipe), PulseAudio null sink and home, the
// whole application wired as start-up wires it (app_client.h) over a real
// player (software HEVC). Neither reaches a non-loopback address: inside its
// namespace the client's service address 127.0.0.1 (and ::1) is a bridge to
// a unix socket, which this process bridges to the one local service (TLS,
// catalogue, media, party REST and hub) on its loopback.
//
// This process only gives orders and reads answers, one line each, over the
// client's stdin and stdout; the client acts in its own window as a user
// would (clicks on the party button, "Create a room", the code field, "Let
// in"; Space and the arrow keys) and reports what its window and player
// show. Jan makes a room on the player page, Eva joins with its code and is
// let in from Jan's overlay; play, pause and seek from either window move
// both players; when Jan leaves, Eva's room goes on without him, hers now.
//
// Every wait is for a condition with a generous bound: a loaded machine makes
// it later, never wrong.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <QCoreApplication>
#include <QGuiApplication>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTest>
#include <gtest/gtest.h>

#include "app_client.h"
#include "gpu/gpu.h"
#include "party/player_adapter.h"
#include "support/gpu_main.h"
#include "support/qt_spin.h"
#include "support/shared_gpu.h"
#include "support/test_media.h"
#include "support/window_driver.h"
#include "tools/local-service/testing/local_service.h"
#include "unix_bridge.h"
#include "utils/log.h"
#include "window/app_window.h"
#include "window/ui_post.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using playback::testing::spin_for;

constexpr std::int32_t kMovie = 1001;

// ---------------------------------------------------------------------------
// The client process.

class ClientWindow : public playback::testing::WindowDriver {
 public:
  explicit ClientWindow(party::testing::AppClient& c) : c_(c) {}
  QQuickWindow* native() const override { return c_.window->window(); }

  // One order; the answer line.
  std::string run(const std::string& line) {
    std::istringstream in(line);
    std::string op;
    in >> op;
    ui::AppWindow& w = *c_.window;
    if (op == "state") return state();
    if (op == "open") {
      w.invoke_open(kMovie, "movie");
      return "ok";
    }
    if (op == "create") {
      if (!panel(true)) return "no party panel";
      if (!press("button_create")) return "no create button";
      return panel(false) ? "ok" : "panel stays";
    }
    if (op == "join") {
      std::string code;
      in >> code;
      if (!panel(true)) return "no party panel";
      if (!press("code_field")) return "no code field";
      type(code);
      key(Qt::Key_Return);
      return panel(false) ? "ok" : "panel stays";
    }
    if (op == "let_in") return press("party_let_in") ? "ok" : "no let-in button";
    if (op == "leave") {
      if (!panel(true)) return "no party panel";
      if (!press("button_leave")) return "no leave button";
      return panel(false) ? "ok" : "panel stays";
    }
    if (op == "key") {
      std::string k;
      in >> k;
      const Qt::Key code = k == "space" ? Qt::Key_Space : k == "right" ? Qt::Key_Right : Qt::Key_Left;
      key(code);
      return "ok";
    }
    return "unknown order " + op;
  }

 private:
  // Brings the controls up (they hide while a title plays) and clicks the
  // shown item of that name.
  bool press(const char* name) {
    for (int i = 0; i < 50; ++i) {
      QTest::mouseMove(native(), QPoint(640, 400 + (i % 2)));
      spin_for(100ms);
      if (QQuickItem* it = find(name); it != nullptr && in_view(it)) {
        click(it);
        return true;
      }
    }
    return false;
  }
  QQuickItem* screen() const { return find("player_screen"); }
  bool panel_open() const {
    QQuickItem* s = screen();
    return s != nullptr && s->property("panel").toString() == "party";
  }
  // Opens or closes the player page's party panel with its button.
  bool panel(bool open) {
    for (int i = 0; i < 5 && panel_open() != open; ++i) {
      if (!open && press("party_close")) continue;
      press("toggle_party");
    }
    return panel_open() == open;
  }

  std::string state() {
    ui::AppWindow& w = *c_.window;
    ui::PartyUi& p = w.party();
    party::PlayerAdapter port(*c_.player);
    std::string feed;
    for (const auto& f : p.feed_model().rows()) feed = f.text;
    auto t = c_.party->timeline_now();
    std::ostringstream o;
    o << "screen=" << w.screen() << "\tplaying=" << w.playing() << "\terror=" << w.player_error()
      << "\topening=" << c_.b->opening.load() << "\tin_room=" << p.in_room() << "\tpending=" << p.pending()
      << "\tis_host=" << p.is_host() << "\tcode=" << p.code() << "\tmembers=" << p.members_model().size()
      << "\tlobby=" << p.lobby_model().size() << "\tsync_state=" << p.sync_state() << "\tsync_label=" << p.sync_label()
      << "\tstatus=" << p.status() << "\tfeed=" << feed << "\tpos=" << port.clock_position().position_ms
      << "\tpaused=" << port.paused() << "\ttimeline="
      << (!t ? "none" : t->state == party::TimelineState::Playing ? "playing"
                      : t->state == party::TimelineState::Paused  ? "paused"
                                                                  : "other");
    return o.str();
  }

  party::testing::AppClient& c_;
};

int client_main(int argc, char** argv) {
  // --client NAME UNIX_PATH PORT
  if (argc < 5) return 2;
  const std::string user = argv[2];
  const std::string path = argv[3];
  const auto port = static_cast<std::uint16_t>(std::stoi(argv[4]));
  std::vector<std::unique_ptr<party::testing::Bridge>> bridges;
  for (const char* address : {"127.0.0.1", "::1"}) {
    const int fd = party::testing::tcp_socket(address, port, true);
    if (fd >= 0)
      bridges.push_back(std::make_unique<party::testing::Bridge>(fd, [path] { return party::testing::unix_socket(path, false); }));
  }
  if (bridges.empty()) {
    std::fprintf(stderr, "client %s: no loopback listener on port %u\n", user.c_str(), port);
    return 1;
  }
  return playback::testing::run_on_shared_gpu(argc, argv, {.body = [&] {
    party::testing::AppClient c;
    const player::Status started = c.start(
        {.base = "https://localhost:" + std::to_string(port), .device_id = "dev-two-clients-" + user, .sign_in_as = user});
    if (!started.ok()) {
      std::fprintf(stderr, "client %s: %s\n", user.c_str(), started.error().full().c_str());
      std::printf("failed %s\n", started.error().full().c_str());
      std::fflush(stdout);
      c.stop();
      return 1;
    }
    c.window->window()->resize(1280, 720);
    c.window->window()->show();
    (void)QTest::qWaitForWindowExposed(c.window->window());
    ClientWindow driver(c);
    std::printf("ready\n");
    std::fflush(stdout);
    // Orders come on stdin, one a line; each is done on the UI thread.
    std::thread reader([&] {
      std::string line;
      while (std::getline(std::cin, line) && line != "quit") {
        QMetaObject::invokeMethod(
            QCoreApplication::instance(),
            [&driver, line] {
              const std::string answer = driver.run(line);
              std::printf("%s\n", answer.c_str());
              std::fflush(stdout);
            },
            Qt::QueuedConnection);
      }
      QMetaObject::invokeMethod(QCoreApplication::instance(), [] { QCoreApplication::quit(); }, Qt::QueuedConnection);
    });
    const int rc = QCoreApplication::exec();
    reader.join();
    c.stop();
    return rc;
  }});
}

// ---------------------------------------------------------------------------
// The test process.

using State = std::map<std::string, std::string>;

// One client process under the harness, with pipes to its stdin and stdout.
class Client {
 public:
  Client(const std::string& user, const std::string& unix_path, std::uint16_t port, const fs::path& out)
      : user_(user), err_(out / ("two_clients_" + user + ".stderr")) {
    int in[2];
    int outp[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(outp, O_CLOEXEC) != 0) return;
    const std::string self = fs::read_symlink("/proc/self/exe").string();
    const std::string port_text = std::to_string(port);
    std::vector<std::string> args = {QM_HARNESS, "--netns", "--xvfb", "--lavapipe", "--audio-null", "--",
                                     self,       "--client", user,    unix_path,    port_text};
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(in[0], 0);
      ::dup2(outp[1], 1);
      const int e = ::open(err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      ::dup2(e, 2);
      ::setpgid(0, 0);
      std::vector<char*> argv;
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(outp[1]);
    to_ = in[1];
    from_ = outp[0];
  }
  ~Client() {
    if (to_ >= 0) ::close(to_);
    if (from_ >= 0) ::close(from_);
    if (pid_ > 0 && !ended_) {
      ::kill(pid_, SIGTERM);
      if (!wait_end(30s)) {
        ::kill(-pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
      }
    }
  }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // The next line the client writes, within `limit`; nullopt when none came.
  std::optional<std::string> line(std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
      if (const auto nl = buf_.find('\n'); nl != std::string::npos) {
        std::string l = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        return l;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0 || from_ < 0) return std::nullopt;
      pollfd p{from_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char b[4096];
      const ssize_t n = ::read(from_, b, sizeof(b));
      if (n <= 0) return std::nullopt;
      buf_.append(b, static_cast<std::size_t>(n));
    }
  }
  // Sends one order and returns its answer (generous: a loaded machine's
  // window may take long over a click).
  std::string ask(const std::string& order) {
    const std::string l = order + "\n";
    if (to_ < 0 || ::write(to_, l.data(), l.size()) != static_cast<ssize_t>(l.size())) return "(no client)";
    return line(120s).value_or("(no answer)");
  }
  State state() {
    State s;
    std::istringstream in(ask("state"));
    std::string field;
    while (std::getline(in, field, '\t')) {
      const auto eq = field.find('=');
      if (eq != std::string::npos) s[field.substr(0, eq)] = field.substr(eq + 1);
    }
    return s;
  }
  // Polls the client's state until `pred` holds.
  bool until(const std::function<bool(const State&)>& pred, std::chrono::seconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
      last = state();
      if (pred(last)) return true;
      if (std::chrono::steady_clock::now() >= end || last.empty()) return false;
      std::this_thread::sleep_for(200ms);
    }
  }
  std::string seen() const {
    std::string out = user_ + ":";
    for (const auto& [k, v] : last) out += " " + k + "=" + v;
    return out;
  }
  bool quit(std::chrono::seconds limit) {
    const std::string l = "quit\n";
    if (to_ >= 0) (void)::write(to_, l.data(), l.size());
    return wait_end(limit) && WIFEXITED(status_) && WEXITSTATUS(status_) == 0;
  }
  std::string err() const {
    std::ifstream in(err_);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
  }

  State last;

 private:
  bool wait_end(std::chrono::seconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!ended_) {
      if (::waitpid(pid_, &status_, WNOHANG) == pid_) {
        ended_ = true;
        break;
      }
      if (std::chrono::steady_clock::now() >= end) return false;
      std::this_thread::sleep_for(50ms);
    }
    return true;
  }

  std::string user_;
  fs::path err_;
  pid_t pid_ = -1;
  int to_ = -1;
  int from_ = -1;
  std::string buf_;
  bool ended_ = false;
  int status_ = 0;
};

std::int64_t num(const State& s, const char* k) {
  auto it = s.find(k);
  return it == s.end() || it->second.empty() ? -1 : std::stoll(it->second);
}
bool flag(const State& s, const char* k) {
  auto it = s.find(k);
  return it != s.end() && it->second == "1";
}
std::string text(const State& s, const char* k) {
  auto it = s.find(k);
  return it == s.end() ? std::string() : it->second;
}

class TwoClients : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = localsvc::LocalService::start({.media_dir = playback::testing::media_dir().string(),
                                            .lipsync_titles = {"movie/" + std::to_string(kMovie)},
                                            .extra_args = {"--catalogue", QM_TEST_CATALOGUE_FILE}});
    ASSERT_TRUE(s.ok()) << s.error().full();
    svc.emplace(std::move(s).value());
    ASSERT_TRUE(svc->admin_request("POST", "/party/config", R"({"auto_approve":false})").ok());
    // Short: a unix socket's path has room for 107 bytes.
    char dir[] = "/tmp/qm-party-XXXXXX";
    ASSERT_NE(::mkdtemp(dir), nullptr);
    sock_dir = dir;
    const std::string path = sock_dir + "/service";
    const int listener = party::testing::unix_socket(path, true);
    ASSERT_GE(listener, 0) << path;
    const std::uint16_t port = svc->port();
    bridge = std::make_unique<party::testing::Bridge>(listener,
                                                      [port] { return party::testing::tcp_socket("127.0.0.1", port, false); });
    const fs::path out = QM_TEST_OUTPUT_DIR;
    fs::create_directories(out);
    jan = std::make_unique<Client>("jan", path, port, out);
    eva = std::make_unique<Client>("eva", path, port, out);
  }
  void TearDown() override {
    jan.reset();
    eva.reset();
    bridge.reset();
    std::error_code ignored;
    fs::remove_all(sock_dir, ignored);
  }

  std::optional<localsvc::LocalService> svc;
  std::string sock_dir;
  std::unique_ptr<party::testing::Bridge> bridge;
  std::unique_ptr<Client> jan;
  std::unique_ptr<Client> eva;
};

// Both members run in step in the same timeline state.
bool in_step(const State& a, const State& b, const char* timeline) {
  const bool paused = std::string(timeline) == "paused";
  return text(a, "timeline") == timeline && text(b, "timeline") == timeline && flag(a, "paused") == paused &&
         flag(b, "paused") == paused && std::llabs(num(a, "pos") - num(b, "pos")) < 1500;
}

TEST_F(TwoClients, HostAndMemberInTheirOwnWindowsAndNamespaces) {
  for (Client* c : {jan.get(), eva.get()}) {
    const auto ready = c->line(180s);
    ASSERT_EQ(ready.value_or("(nothing)"), "ready") << c->err();
  }
  auto playing = [](const State& s) {
    return (text(s, "screen") == "player" && flag(s, "playing") && !flag(s, "opening") && num(s, "pos") > 300) ||
           flag(s, "error");
  };

  // Jan watches the title, pauses it (the title is 60 s long: the room
  // plays only while the test looks) and makes a room from the player page.
  ASSERT_EQ(jan->ask("open"), "ok");
  ASSERT_TRUE(jan->until(playing, 90s)) << jan->seen();
  ASSERT_FALSE(flag(jan->last, "error")) << jan->seen();
  ASSERT_EQ(jan->ask("key space"), "ok");
  ASSERT_TRUE(jan->until([](const State& s) { return flag(s, "paused") && !flag(s, "playing"); }, 60s)) << jan->seen();
  ASSERT_EQ(jan->ask("create"), "ok");
  ASSERT_TRUE(jan->until([](const State& s) { return flag(s, "in_room") && flag(s, "is_host") && !text(s, "code").empty(); }, 60s))
      << jan->seen();
  const std::string code = text(jan->last, "code");

  // Eva watches it too, types the code in her player's party panel and
  // waits in Jan's lobby until he lets her in from his overlay.
  ASSERT_EQ(eva->ask("open"), "ok");
  ASSERT_TRUE(eva->until(playing, 90s)) << eva->seen();
  ASSERT_FALSE(flag(eva->last, "error")) << eva->seen();
  ASSERT_EQ(eva->ask("join " + code), "ok");
  ASSERT_TRUE(eva->until([](const State& s) { return flag(s, "in_room") && flag(s, "pending"); }, 60s)) << eva->seen();
  ASSERT_TRUE(jan->until([](const State& s) { return num(s, "lobby") == 1; }, 60s)) << jan->seen();
  ASSERT_EQ(jan->ask("let_in"), "ok");
  ASSERT_TRUE(eva->until([](const State& s) { return flag(s, "in_room") && !flag(s, "pending") && num(s, "members") == 2; }, 60s))
      << eva->seen();
  ASSERT_TRUE(jan->until([](const State& s) { return num(s, "members") == 2 && num(s, "lobby") == 0; }, 60s)) << jan->seen();

  // Both paused in step where Jan stopped; then Jan plays and both run.
  auto both = [&](const char* timeline, const std::function<bool(const State&, const State&)>& more) {
    for (int i = 0; i < 300; ++i) {
      const State a = jan->state();
      const State b = eva->state();
      jan->last = a;
      eva->last = b;
      if (in_step(a, b, timeline) && (!more || more(a, b))) return true;
      if (a.empty() || b.empty()) return false;
      std::this_thread::sleep_for(200ms);
    }
    return false;
  };
  ASSERT_TRUE(both("paused", {})) << jan->seen() << "\n" << eva->seen();
  ASSERT_EQ(jan->ask("key space"), "ok");
  ASSERT_TRUE(both("playing", {})) << jan->seen() << "\n" << eva->seen();

  // Jan pauses with Space: both stop at one position; Eva's window says who.
  ASSERT_EQ(jan->ask("key space"), "ok");
  ASSERT_TRUE(both("paused", [](const State&, const State& b) { return text(b, "sync_state") == "paused"; }))
      << jan->seen() << "\n" << eva->seen();
  EXPECT_EQ(text(eva->last, "sync_label"), "Paused by jan");

  // Eva seeks ten seconds on with the arrow key: both land there, still paused.
  const std::int64_t from = num(eva->last, "pos");
  ASSERT_EQ(eva->ask("key right"), "ok");
  ASSERT_TRUE(both("paused", [&](const State& a, const State& b) {
    return num(a, "pos") >= from + 9'000 && num(b, "pos") >= from + 9'000;
  })) << jan->seen() << "\n" << eva->seen();

  // Eva plays: both run on from there.
  const std::int64_t at = num(jan->last, "pos");
  ASSERT_EQ(eva->ask("key space"), "ok");
  ASSERT_TRUE(both("playing", [&](const State& a, const State& b) {
    return num(a, "pos") > at + 500 && num(b, "pos") > at + 500;
  })) << jan->seen() << "\n" << eva->seen();

  // Jan seeks back ten seconds: Eva's player follows.
  const std::int64_t before = num(jan->last, "pos");
  ASSERT_EQ(jan->ask("key left"), "ok");
  ASSERT_TRUE(both("playing", [&](const State& a, const State& b) {
    return num(a, "pos") < before - 5'000 && num(b, "pos") < before - 5'000;
  })) << jan->seen() << "\n" << eva->seen();

  // Jan, the host, leaves the room from his panel; Eva stays in it, now
  // without him, and the room is hers.
  ASSERT_EQ(jan->ask("leave"), "ok");
  ASSERT_TRUE(jan->until([](const State& s) { return !flag(s, "in_room"); }, 60s)) << jan->seen();
  ASSERT_TRUE(eva->until(
      [](const State& s) { return flag(s, "in_room") && num(s, "members") == 1 && flag(s, "is_host"); }, 60s))
      << eva->seen();

  // Both close cleanly.
  EXPECT_TRUE(jan->quit(60s)) << jan->err();
  EXPECT_TRUE(eva->quit(60s)) << eva->err();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::string_view(argv[1]) == "--client") {
    playback::testing::log_to_stderr(player::log::Level::Info);
    return client_main(argc, argv);
  }
  ::testing::InitGoogleTest(&argc, argv);
  // A media folder handed in is only read.
  if (std::getenv("QM_MEDIA_DIR") == nullptr && !playback::testing::generate_media("--lipsync")) return 1;
  return RUN_ALL_TESTS();
}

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
#include "utils/json.h"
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
  // Every feed line and reaction the window shows is kept (they fade) until
  // "forget_lines".
  explicit ClientWindow(party::testing::AppClient& c) : c_(c) {
    ui::PartyUi& p = c_.window->party();
    auto* feed = &p.feed_model();
    QObject::connect(feed, &QAbstractItemModel::rowsInserted, feed, [this, feed](const QModelIndex&, int first, int last) {
      for (int i = first; i <= last; ++i) {
        const auto& row = feed->at(static_cast<std::size_t>(i));
        lines_ += row.name + " " + row.text + "|";
      }
    });
    auto* reactions = &p.reactions_model();
    QObject::connect(reactions, &QAbstractItemModel::rowsInserted, reactions,
                     [this, reactions](const QModelIndex&, int first, int last) {
                       for (int i = first; i <= last; ++i) {
                         const auto& row = reactions->at(static_cast<std::size_t>(i));
                         lines_ += row.name + " reacted " + row.reaction + "|";
                       }
                     });
  }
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
    // The window's logout(), which the settings page's "Log out" fires; here
    // with the room's title on screen.
    if (op == "logout") {
      w.invoke_logout();
      return "ok";
    }
    // The sign-in page's form, typed in and sent with Enter (the password is
    // the name).
    if (op == "sign_in") {
      std::string user;
      in >> user;
      for (const char* field : {"username_field", "password_field"}) {
        QQuickItem* it = find(field);
        if (it == nullptr || !in_view(it)) return std::string("no ") + field;
        click(it);
        QTest::keyClick(native(), Qt::Key_A, Qt::ControlModifier);
        type(user);
      }
      key(Qt::Key_Return);
      return "ok";
    }
    if (op == "forget_lines") {
      lines_.clear();
      return "ok";
    }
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
      << "\tpaused=" << port.paused() << "\tlogin_status=" << w.login_status() << "\tlines=" << lines_ << "\ttimeline="
      << (!t ? "none" : t->state == party::TimelineState::Playing ? "playing"
                      : t->state == party::TimelineState::Paused  ? "paused"
                                                                  : "other");
    return o.str();
  }

  party::testing::AppClient& c_;
  std::string lines_;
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
  // Jan's window reaches the service on 127.0.0.1, Eva's on 127.0.0.2: a
  // fault naming the address is one window's.
  static constexpr const char* kJanAddress = "127.0.0.1";
  static constexpr const char* kEvaAddress = "127.0.0.2";

  void SetUp() override {
    auto s = localsvc::LocalService::start({.addresses = {kJanAddress, kEvaAddress},
                                            .media_dir = playback::testing::media_dir().string(),
                                            .lipsync_titles = {"movie/" + std::to_string(kMovie)},
                                            .extra_args = {"--catalogue", QM_TEST_CATALOGUE_FILE}});
    ASSERT_TRUE(s.ok()) << s.error().full();
    svc.emplace(std::move(s).value());
    ASSERT_TRUE(svc->admin_request("POST", "/party/config", R"({"auto_approve":false})").ok());
    // Short: a unix socket's path has room for 107 bytes.
    char dir[] = "/tmp/qm-party-XXXXXX";
    ASSERT_NE(::mkdtemp(dir), nullptr);
    sock_dir = dir;
    const std::uint16_t port = svc->port();
    const fs::path out = QM_TEST_OUTPUT_DIR;
    fs::create_directories(out);
    for (const auto& [user, address] : {std::pair{"jan", kJanAddress}, std::pair{"eva", kEvaAddress}}) {
      const std::string path = sock_dir + "/" + user;
      const int listener = party::testing::unix_socket(path, true);
      ASSERT_GE(listener, 0) << path;
      bridges.push_back(std::make_unique<party::testing::Bridge>(
          listener, [port, address = std::string(address)] { return party::testing::tcp_socket(address, port, false); }));
      (std::string(user) == "jan" ? jan : eva) = std::make_unique<Client>(user, path, port, out);
    }
  }
  void TearDown() override {
    jan.reset();
    eva.reset();
    bridges.clear();
    std::error_code ignored;
    fs::remove_all(sock_dir, ignored);
  }

  std::optional<localsvc::LocalService> svc;
  std::string sock_dir;
  std::vector<std::unique_ptr<party::testing::Bridge>> bridges;
  std::unique_ptr<Client> jan;
  std::unique_ptr<Client> eva;
};


// ---- what the hub and the service saw (the admin port) ----

namespace json = player::json;

std::string str_of(const json::Value& v, std::string_view key) {
  const json::Value* f = v.find(key);
  return f != nullptr && f->is_string() ? f->as_string() : std::string();
}

json::Array admin_array(localsvc::LocalService& svc, std::string_view path) {
  auto text = svc.admin_request("GET", path);
  if (!text.ok()) return {};
  auto v = json::parse(*text);
  return v.ok() && v->is_array() ? v->as_array() : json::Array{};
}

// The room (there is one) and the member id of `user` in it, while a member.
struct RoomSeen {
  std::string room_id;
  std::string host_user;
  std::map<std::string, std::string> member_of;  // user -> member id
};
RoomSeen room_seen(localsvc::LocalService& svc) {
  RoomSeen r;
  for (const json::Value& room : admin_array(svc, "/party/rooms")) {
    r.room_id = str_of(room, "room_id");
    const std::string host = str_of(room, "host");
    if (const json::Value* ms = room.find("members"); ms != nullptr && ms->is_array())
      for (const json::Value& m : ms->as_array()) {
        r.member_of[str_of(m, "user")] = str_of(m, "id");
        if (str_of(m, "id") == host) r.host_user = str_of(m, "user");
      }
  }
  return r;
}

bool has_socket(localsvc::LocalService& svc, const std::string& member) {
  for (const json::Value& c : admin_array(svc, "/party/sockets"))
    if (str_of(c, "member_id") == member) return true;
  return false;
}

// The frames of that member the hub received since `since_ms`, by type.
std::vector<std::string> frames_since(localsvc::LocalService& svc, const std::string& member, std::int64_t since_ms) {
  std::vector<std::string> out;
  for (const json::Value& f : admin_array(svc, "/party/frames")) {
    const json::Value* at = f.find("at_ms");
    if (str_of(f, "member_id") == member && at != nullptr && at->is_integer() && at->as_number() >= static_cast<double>(since_ms))
      out.push_back(str_of(f, "type"));
  }
  return out;
}

std::int64_t unix_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// The ticket and token requests that came to `address`, in order, as
// "METHOD path", a refresh grant marked " refresh_token".
std::vector<std::string> tickets_and_tokens(localsvc::LocalService& svc, const std::string& address) {
  std::vector<std::string> out;
  auto log = svc.requests();
  if (!log.ok()) return out;
  for (const auto& r : *log) {
    const bool wanted = r.target.find("/ticket") != std::string::npos || r.target.find("openid-connect/token") != std::string::npos;
    if (r.local_address != address || !wanted) continue;
    std::string line = r.method + " " + r.target.substr(0, r.target.find('?'));
    if (r.body.find("grant_type=refresh_token") != std::string::npos) line += " refresh_token";
    out.push_back(std::move(line));
  }
  return out;
}

bool has_line(const State& s, const std::string& line) { return text(s, "lines").find(line + "|") != std::string::npos; }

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


// The room across the end of a member's session. Eva's session is lost
// while she is in Jan's room (the service refuses her ticket and then her
// refresh): her window goes back to the sign-in page and she leaves the room
// with the token she still holds, so Jan reads that she left. She signs in
// again and rejoins. Jan, the host, signs out mid-room and Admin signs in in
// his window: Admin sees no room and nothing he does reaches the room, while
// Eva is host now and read that Jan left. Then the service refuses Admin's
// ticket even after a fresh token: his panel says why instead of
// "Connecting…", and he asks no more.
TEST_F(TwoClients, TheRoomAcrossSignOutsLostSessionsAndRefusedTickets) {
  for (Client* c : {jan.get(), eva.get()}) {
    const auto ready = c->line(180s);
    ASSERT_EQ(ready.value_or("(nothing)"), "ready") << c->err();
  }
  auto playing = [](const State& s) {
    return (text(s, "screen") == "player" && flag(s, "playing") && !flag(s, "opening") && num(s, "pos") > 300) ||
           flag(s, "error");
  };
  auto out_of_rooms = [](const State& s) {
    return !flag(s, "in_room") && !flag(s, "pending") && !flag(s, "is_host") && text(s, "code").empty() &&
           num(s, "members") == 0 && num(s, "lobby") == 0 && text(s, "sync_state").empty();
  };
  // `who` opens the title, joins with the code and is let in by `host`.
  auto join = [&](Client& who, Client& host, const std::string& code) {
    ASSERT_EQ(who.ask("open"), "ok");
    ASSERT_TRUE(who.until(playing, 90s)) << who.seen();
    ASSERT_FALSE(flag(who.last, "error")) << who.seen();
    ASSERT_EQ(who.ask("join " + code), "ok");
    ASSERT_TRUE(who.until([](const State& s) { return flag(s, "in_room") && flag(s, "pending"); }, 60s)) << who.seen();
    ASSERT_TRUE(host.until([](const State& s) { return num(s, "lobby") == 1; }, 60s)) << host.seen();
    ASSERT_EQ(host.ask("let_in"), "ok");
    ASSERT_TRUE(who.until([](const State& s) { return flag(s, "in_room") && !flag(s, "pending") && num(s, "members") == 2; }, 60s))
        << who.seen();
  };
  const std::string expired = "Your session has expired — enter your password again";
  // The title stopped: the window no longer plays and the player's position
  // stands still (a stopped clock may still read as extrapolated).
  auto stopped = [](Client& who) {
    if (!who.until([](const State& s) { return !flag(s, "playing"); }, 60s)) return false;
    for (int i = 0; i < 60; ++i) {
      const std::int64_t at = num(who.state(), "pos");
      std::this_thread::sleep_for(1s);
      who.last = who.state();
      if (num(who.last, "pos") == at) return true;
    }
    return false;
  };

  // Jan makes a room from his paused player; Eva joins it.
  ASSERT_EQ(jan->ask("open"), "ok");
  ASSERT_TRUE(jan->until(playing, 90s)) << jan->seen();
  ASSERT_FALSE(flag(jan->last, "error")) << jan->seen();
  ASSERT_EQ(jan->ask("key space"), "ok");
  ASSERT_TRUE(jan->until([](const State& s) { return flag(s, "paused") && !flag(s, "playing"); }, 60s)) << jan->seen();
  ASSERT_EQ(jan->ask("create"), "ok");
  ASSERT_TRUE(jan->until([](const State& s) { return flag(s, "in_room") && flag(s, "is_host") && !text(s, "code").empty(); }, 60s))
      << jan->seen();
  const std::string code = text(jan->last, "code");
  join(*eva, *jan, code);
  if (HasFatalFailure()) return;
  const RoomSeen first = room_seen(*svc);
  ASSERT_EQ(first.member_of.count("eva"), 1u);
  const std::string room = first.room_id;

  // Eva's session is lost: her socket is cut, the ticket of the reconnect is
  // refused and so is the refresh after it. She is back on the sign-in page
  // with the reason, her title stopped, her panel empty; she left the room
  // with the token she still held, so Jan reads that she left.
  ASSERT_TRUE(svc->set_fault("/api/WatchParty/rooms/" + room + "/ticket", {.status = 401, .address = kEvaAddress}).ok());
  ASSERT_TRUE(svc->set_fault("/realms/quellmont/protocol/openid-connect/token",
                             {.status = 400,
                              .body = R"({"error":"invalid_grant","error_description":"Session not active"})",
                              .address = kEvaAddress})
                  .ok());
  ASSERT_TRUE(svc->admin_request("POST", "/party/socket",
                                 R"({"member_id":")" + first.member_of.at("eva") + R"(","close_code":4008})")
                  .ok());
  ASSERT_TRUE(eva->until([&](const State& s) { return text(s, "screen") == "login" && text(s, "login_status") == expired; }, 90s))
      << eva->seen();
  ASSERT_TRUE(eva->until(out_of_rooms, 60s)) << eva->seen();
  ASSERT_TRUE(stopped(*eva)) << eva->seen();
  const std::size_t asked = tickets_and_tokens(*svc, kEvaAddress).size();
  ASSERT_TRUE(jan->until([](const State& s) { return num(s, "members") == 1 && has_line(s, "eva left"); }, 60s)) << jan->seen();
  EXPECT_EQ(room_seen(*svc).member_of.count("eva"), 0u);
  // Her party asked for nothing more on the lost session meanwhile.
  EXPECT_EQ(tickets_and_tokens(*svc, kEvaAddress).size(), asked);

  // She signs in again (the faults are gone) and rejoins.
  ASSERT_TRUE(svc->clear_faults().ok());
  ASSERT_EQ(eva->ask("sign_in eva"), "ok");
  ASSERT_TRUE(eva->until([](const State& s) { return text(s, "screen") == "catalog"; }, 90s)) << eva->seen();
  EXPECT_TRUE(out_of_rooms(eva->last)) << eva->seen();
  join(*eva, *jan, code);
  if (HasFatalFailure()) return;
  // Jan plays; both run.
  ASSERT_EQ(jan->ask("key space"), "ok");
  auto both_playing = [&] {
    for (int i = 0; i < 300; ++i) {
      jan->last = jan->state();
      eva->last = eva->state();
      if (in_step(jan->last, eva->last, "playing")) return true;
      if (jan->last.empty() || eva->last.empty()) return false;
      std::this_thread::sleep_for(200ms);
    }
    return false;
  };
  ASSERT_TRUE(both_playing()) << jan->seen() << "\n" << eva->seen();

  // Jan, the host, signs out mid-room: his title stops, his panel is empty,
  // and he left the room before his session ended: Eva is host and reads it.
  const RoomSeen before = room_seen(*svc);
  ASSERT_EQ(before.host_user, "jan");
  const std::string jan_member = before.member_of.at("jan");
  const std::int64_t signed_out_at = unix_ms();
  ASSERT_EQ(eva->ask("forget_lines"), "ok");
  ASSERT_EQ(jan->ask("logout"), "ok");
  ASSERT_TRUE(jan->until([&](const State& s) { return text(s, "screen") == "login" && out_of_rooms(s); }, 60s)) << jan->seen();
  ASSERT_TRUE(stopped(*jan)) << jan->seen();
  ASSERT_TRUE(eva->until([](const State& s) { return flag(s, "in_room") && flag(s, "is_host") && num(s, "members") == 1; }, 60s))
      << eva->seen();
  ASSERT_TRUE(eva->until([](const State& s) { return has_line(s, "jan left"); }, 60s)) << eva->seen();
  EXPECT_EQ(room_seen(*svc).host_user, "eva");
  // Eva pauses her room: it waits while Jan's window changes hands.
  ASSERT_EQ(eva->ask("key space"), "ok");
  ASSERT_TRUE(eva->until([](const State& s) { return text(s, "timeline") == "paused" && flag(s, "paused"); }, 60s))
      << eva->seen();
  auto socket_gone = [&] {
    for (int i = 0; i < 300 && has_socket(*svc, jan_member); ++i) std::this_thread::sleep_for(200ms);
    return !has_socket(*svc, jan_member);
  };
  EXPECT_TRUE(socket_gone());

  // Admin signs in in Jan's window: no room, no code, no lines of Jan's. His
  // Space pauses his own player only: nothing goes out for Jan's member, and
  // Eva's room stays as she left it.
  ASSERT_EQ(jan->ask("forget_lines"), "ok");
  ASSERT_EQ(jan->ask("sign_in admin"), "ok");
  ASSERT_TRUE(jan->until([](const State& s) { return text(s, "screen") == "catalog"; }, 90s)) << jan->seen();
  EXPECT_TRUE(out_of_rooms(jan->last)) << jan->seen();
  EXPECT_EQ(text(jan->last, "status"), "") << jan->seen();
  ASSERT_EQ(jan->ask("open"), "ok");
  ASSERT_TRUE(jan->until(playing, 90s)) << jan->seen();
  EXPECT_TRUE(out_of_rooms(jan->last)) << jan->seen();
  ASSERT_EQ(jan->ask("key space"), "ok");
  ASSERT_TRUE(jan->until([](const State& s) { return flag(s, "paused") && !flag(s, "playing"); }, 60s)) << jan->seen();
  EXPECT_EQ(text(jan->last, "lines"), "") << jan->seen();
  for (const std::string& type : frames_since(*svc, jan_member, signed_out_at))
    EXPECT_NE(type, "cmd") << "a command went out for Jan's member after he signed out";
  const State eva_now = eva->state();
  EXPECT_EQ(text(eva_now, "timeline"), "paused") << eva->seen();
  EXPECT_NE(text(eva_now, "sync_label"), "Paused by jan") << eva->seen();
  EXPECT_FALSE(has_line(eva_now, "jan paused")) << eva->seen();

  // The service refuses Admin's ticket, a fresh token's too: his window says
  // why instead of "Connecting…", the room is not his (the hub lets him go),
  // and he asks no more.
  ASSERT_TRUE(svc->set_fault("/api/WatchParty/rooms/" + room + "/ticket", {.status = 401, .address = kJanAddress}).ok());
  ASSERT_TRUE(svc->clear_requests().ok());
  ASSERT_EQ(jan->ask("join " + code), "ok");
  const std::string refused = "The service refused your sign-in for the room";
  ASSERT_TRUE(jan->until([&](const State& s) { return out_of_rooms(s) && text(s, "status") == refused; }, 90s)) << jan->seen();
  EXPECT_EQ(text(jan->last, "screen"), "player") << jan->seen();
  const std::vector<std::string> story = tickets_and_tokens(*svc, kJanAddress);
  const std::string ticket = "POST /api/WatchParty/rooms/" + room + "/ticket";
  const std::string refresh = "POST /realms/quellmont/protocol/openid-connect/token refresh_token";
  EXPECT_EQ(story, (std::vector<std::string>{ticket, refresh, ticket}));
  // Refused, he left the room on the hub before the window said so.
  EXPECT_EQ(room_seen(*svc).member_of.count("admin"), 0u);
  // Still so once Eva has moved her room on.
  ASSERT_EQ(eva->ask("key right"), "ok");
  ASSERT_TRUE(eva->until([&](const State& s) { return num(s, "pos") >= num(eva_now, "pos") + 9'000; }, 60s)) << eva->seen();
  const State later = jan->state();
  EXPECT_TRUE(out_of_rooms(later)) << jan->seen();
  EXPECT_EQ(tickets_and_tokens(*svc, kJanAddress), story);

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

// The real executable against the local service on the built-in API port (in
// the test's own network namespace): automatic sign-in from the environment
// and from a stored session, the shutdown while a sign-in is under way, a
// signal before the window exists, and a state save that fails at exit.
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <curl/curl.h>
#include <gtest/gtest.h>

#include "desktop_session.h"
#include "process.h"
#include "shell/build_config.h"
#include "tools/local-service/testing/service_suite.h"
#include "utils/json.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using startup_test::Child;
using startup_test::EnvChanges;
using startup_test::eventually;
using startup_test::expect_exit;
using startup_test::api_port;
using startup_test::kNoThreadLeft;
using startup_test::slurp;

namespace {

const std::string kExe = QM_DESKTOP_EXE;
const fs::path kOut = QM_STARTUP_OUTPUT_DIR;
constexpr std::string_view kTokenPath = "/realms/quellmont/protocol/openid-connect/token";

struct UserDirs : startup_test::UserDirs {
  explicit UserDirs(const std::string& name) : startup_test::UserDirs(kOut, name) {}
  void write_state(const std::string& json) const {
    fs::create_directories(state().parent_path());
    std::ofstream(state()) << json;
  }
  std::vector<std::string> temp_files() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(state().parent_path())) {
      if (e.path().filename().string().find(".tmp") != std::string::npos) out.push_back(e.path().string());
    }
    return out;
  }
};

size_t on_body(char* p, size_t n, size_t m, void* out) {
  static_cast<std::string*>(out)->append(p, n * m);
  return n * m;
}

// A session of the demo account as the identity server hands it out, in the
// form "state.json" stores it.
std::string demo_session_json(const localsvc::LocalService& svc) {
  std::string body;
  CURL* c = curl_easy_init();
  const std::string url = svc.url("localhost", kTokenPath);
  const std::string ca = localsvc::LocalService::ca_file();
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_CAINFO, ca.c_str());
  curl_easy_setopt(c, CURLOPT_POSTFIELDS, "grant_type=password&client_id=desktop-player&username=demo&password=demo");
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &on_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &body);
  const CURLcode rc = curl_easy_perform(c);
  curl_easy_cleanup(c);
  EXPECT_EQ(rc, CURLE_OK) << curl_easy_strerror(rc);
  auto v = player::json::parse(body);
  EXPECT_TRUE(v.ok()) << body;
  if (!v.ok()) return "{}";
  const auto& o = v->as_object();
  const int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                          std::chrono::system_clock::now().time_since_epoch()).count();
  auto field = [&](std::string_view k) -> const player::json::Value& {
    for (const auto& [name, value] : o)
      if (name == k) return value;
    static const player::json::Value none;
    return none;
  };
  return R"({"token":{"access_token":")" + field("access_token").as_string() + R"(","refresh_token":")" +
         field("refresh_token").as_string() + R"(","access_expires_at":)" +
         std::to_string(now + static_cast<int64_t>(field("expires_in").as_number())) +
         R"(,"refresh_expires_at":)" +
         std::to_string(now + static_cast<int64_t>(field("refresh_expires_in").as_number())) + "}}";
}

class SignedStart : public localsvc::testing::ServiceSuite<SignedStart> {
 protected:
  static void SetUpTestSuite() { start_service(localsvc::testing::catalogue_service({.port = api_port()})); }

  // The grant types of the token requests so far, with the user name of a
  // password grant: "password:demo", "refresh_token".
  static std::vector<std::string> grants() {
    std::vector<std::string> out;
    auto log = svc->requests();
    if (!log.ok()) return {"(request log: " + log.error().full() + ")"};
    for (const auto& r : *log) {
      if (r.target != kTokenPath) continue;
      std::string g = r.body.find("grant_type=password") != std::string::npos        ? "password"
                      : r.body.find("grant_type=refresh_token") != std::string::npos ? "refresh_token"
                                                                                      : "other";
      if (g == "password") {
        const auto at = r.body.find("username=");
        g += ":" + r.body.substr(at + 9, r.body.find('&', at) - at - 9);
      }
      out.push_back(g);
    }
    return out;
  }
};

TEST_F(SignedStart, SignsInByItselfOnlyWithASessionOrBothFields) {
  struct Case {
    const char* name;
    std::string state;  // empty: no file
    EnvChanges env;
    std::vector<std::string> grants;
  };
  const Case cases[] = {
      {"environment", "", {{"QUELLMONT_USER", "demo"}, {"QUELLMONT_PASS", "demo"}}, {"password:demo"}},
      {"saved_name_and_password", R"({"username":"demo"})", {{"QUELLMONT_PASS", "demo"}}, {"password:demo"}},
      {"env_user_over_saved", R"({"username":"nobody"})",
       {{"QUELLMONT_USER", "demo"}, {"QUELLMONT_PASS", "demo"}}, {"password:demo"}},
      {"stored_session", demo_session_json(*svc), {}, {"refresh_token"}},
      {"name_only", R"({"username":"demo"})", {{"QUELLMONT_USER", "demo"}}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(svc->clear_requests().ok());
    UserDirs user(c.name);
    // One device for every run, so that the service's device limit is never
    // reached by the test's own runs.
    std::string state = c.state.empty() ? "{}" : c.state;
    state.insert(1, R"("device_id":"5f0c8a52-2f4e-4a8e-9d6b-0b8f3c1d2e4f")" + std::string(state.size() > 2 ? "," : ""));
    user.write_state(state);
    EnvChanges env = user.env();
    for (const auto& [k, v] : c.env) env[k] = v;
    Child app(kExe, {}, env, kOut, std::string("signin_") + c.name);
    ASSERT_TRUE(eventually([&] { return startup_test::window_mapped() || !app.running(); }, 40s));
    ASSERT_TRUE(app.running()) << app.err();
    const fs::path shot = kOut / (std::string("signin_") + c.name + ".png");
    if (c.grants.empty()) {
      std::this_thread::sleep_for(3s);
      EXPECT_TRUE(startup_test::shows_sign_in(startup_test::grab_screen(shot))) << "left the sign-in page";
    } else {
      // Signed in: the sign-in page gives way to the catalogue.
      EXPECT_TRUE(eventually([&] { return !grants().empty() && !startup_test::shows_sign_in(startup_test::grab_screen(shot)); }, 30s))
          << app.err();
    }
    EXPECT_EQ(grants(), c.grants);
    app.signal(SIGTERM);
    expect_exit(app.wait(30s), 0, app.err());
    EXPECT_NE(slurp(user.log()).find(kNoThreadLeft), std::string::npos) << slurp(user.log());
  }
}

// Outside a desktop session (no session bus at all) the keyring is given up
// at once: the sign-in never waits for it, and nothing starts a bus of its own.
TEST_F(SignedStart, WithoutASessionBusTheKeyringIsNotWaitedFor) {
  ASSERT_TRUE(svc->clear_requests().ok());
  UserDirs user("no_session_bus");
  user.write_state(R"({"device_id":"5f0c8a52-2f4e-4a8e-9d6b-0b8f3c1d2e4f"})");
  const fs::path runtime = user.root / "run";
  fs::create_directories(runtime);
  fs::permissions(runtime, fs::perms::owner_all);
  EnvChanges env = user.env();
  env["DBUS_SESSION_BUS_ADDRESS"] = std::nullopt;
  env["XDG_RUNTIME_DIR"] = runtime.string();
  env["QUELLMONT_USER"] = "demo";
  env["QUELLMONT_PASS"] = "demo";
  Child app(kExe, {}, env, kOut, "no_session_bus");
  const fs::path shot = kOut / "no_session_bus.png";
  ASSERT_TRUE(eventually([&] { return startup_test::window_mapped() || !app.running(); }, 40s));
  ASSERT_TRUE(app.running()) << app.err();
  EXPECT_TRUE(eventually([&] { return !grants().empty() && !startup_test::shows_sign_in(startup_test::grab_screen(shot)); }, 30s))
      << app.err();
  app.signal(SIGTERM);
  expect_exit(app.wait(30s), 0, app.err());
  const std::string log = slurp(user.log());
  EXPECT_NE(log.find("keyring: no session bus"), std::string::npos) << log;
  EXPECT_EQ(log.find("did not answer within"), std::string::npos) << log;
  EXPECT_FALSE(fs::exists(runtime / "bus"));
}

TEST_F(SignedStart, SigtermDuringSignInShutsDownCleanly) {
  ASSERT_TRUE(svc->set_fault(std::string(kTokenPath), {.hang = true}).ok());
  UserDirs user("sigterm_signing_in");
  user.write_state(R"({"preferred_volume": 0.35, "preferred_muted": true})");
  EnvChanges env = user.env();
  env["QUELLMONT_USER"] = "demo";
  env["QUELLMONT_PASS"] = "demo";
  Child app(kExe, {}, env, kOut, "sigterm_signing_in");
  ASSERT_TRUE(eventually([&] { return !grants().empty() || !app.running(); }, 40s)) << app.err();
  ASSERT_TRUE(app.running()) << app.err();
  app.signal(SIGTERM);
  expect_exit(app.wait(20s), 0, app.err());

  // Volume and mute of the run are written back; nothing is left half-written.
  const std::string state = slurp(user.state());
  EXPECT_TRUE(player::json::parse(state).ok()) << state;
  EXPECT_NE(state.find("\"preferred_volume\": 0.35"), std::string::npos) << state;
  EXPECT_NE(state.find("\"preferred_muted\": true"), std::string::npos) << state;
  EXPECT_TRUE(user.temp_files().empty());
  // The sign-in task was cancelled with the runtime: no thread of the run is left.
  EXPECT_NE(slurp(user.log()).find(kNoThreadLeft), std::string::npos) << slurp(user.log());
}

// A session bus that takes connections and never answers: the keyring read
// of start-up waits out its limit, long enough to send a signal into it.
class SilentBus {
 public:
  explicit SilentBus(const fs::path& path) : path_(path) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
    fs::remove(path);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(fd_, 16), 0);
  }
  ~SilentBus() {
    ::close(fd_);
    fs::remove(path_);
  }
  std::string address() const { return "unix:path=" + path_.string(); }

 private:
  fs::path path_;
  int fd_ = -1;
};

TEST(StartupSignal, BeforeTheWindowEndsCleanlyAndLeavesTheStateAlone) {
  UserDirs user("signal_early");
  const std::string state = R"({"preferred_volume": 0.5, "username": "demo"})";
  user.write_state(state);
  SilentBus bus(user.root / "bus");
  EnvChanges env = user.env();
  env["DBUS_SESSION_BUS_ADDRESS"] = bus.address();
  Child app(kExe, {}, env, kOut, "signal_early");
  // The log file waits for the lock, which waits for the state: the first
  // record shows on standard error.
  ASSERT_TRUE(eventually([&] { return app.err().find("— log file ") != std::string::npos || !app.running(); }, 20s));
  ASSERT_TRUE(app.running()) << app.err();
  app.signal(SIGTERM);
  expect_exit(app.wait(30s), 0, app.err());
  const std::string log = slurp(user.log());
  EXPECT_NE(log.find("start-up interrupted by signal 15"), std::string::npos) << log;
  EXPECT_EQ(log.find("graphics:"), std::string::npos) << "start-up went on";
  EXPECT_TRUE(user.temp_files().empty());
}

TEST(StartupShutdown, AFailedStateSaveIsLoggedWithItsReason) {
  UserDirs user("save_fails");
  Child app(kExe, {}, user.env(), kOut, "save_fails");
  ASSERT_TRUE(eventually([&] { return startup_test::window_mapped() || !app.running(); }, 40s));
  ASSERT_TRUE(app.running()) << app.err();
  // A folder where the file should be: the rename of the save at exit fails.
  fs::create_directories(user.state() / "blocker");
  app.signal(SIGTERM);
  expect_exit(app.wait(30s), 0, app.err());
  const std::string log = slurp(user.log());
  const auto at = log.find("saving the state at exit: ");
  ASSERT_NE(at, std::string::npos) << log;
  // The reason, not just the failure: the file and the system's word.
  EXPECT_NE(log.find(user.state().string(), at), std::string::npos) << log.substr(at);
  EXPECT_NE(log.find("Is a directory", at), std::string::npos) << log.substr(at);
}

}  // namespace

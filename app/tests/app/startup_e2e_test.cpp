// The real quellmont-desktop executable under Xvfb and lavapipe: first log
// record and rotation, the single-instance lock, failures before the event
// loop, the window on the shared device and the shutdown on SIGTERM.
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <QColor>
#include <QImage>
#include <gtest/gtest.h>

#include "desktop_session.h"
#include "process.h"
#include "utils/base64.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using startup_test::Child;
using startup_test::EnvChanges;
using startup_test::eventually;
using startup_test::expect_exit;
using startup_test::grab_screen;
using startup_test::has_first_record;
using startup_test::shows_sign_in;
using startup_test::slurp;
using startup_test::window_mapped;

namespace {

const std::string kExe = QM_DESKTOP_EXE;
const fs::path kOut = QM_STARTUP_OUTPUT_DIR;

struct UserDirs : startup_test::UserDirs {
  explicit UserDirs(const std::string& name) : startup_test::UserDirs(kOut, name) {}
};

// payload {"resource_access":{"other":{"roles":["Admin"]}}}
std::string admin_token() {
  const std::string payload = R"({"resource_access":{"other":{"roles":["Admin"]}}})";
  return "e30." + player::base64url::encode_nopad(payload) + ".sig";
}

// What another process of the same user reads of the program's environment.
std::string environ_of(pid_t pid) { return slurp(fs::path("/proc") / std::to_string(pid) / "environ"); }

TEST(Startup, RunsTheWindowRefusesASecondInstanceAndShutsDownOnSigterm) {
  UserDirs user("first");
  EnvChanges first_env = user.env();
  first_env["QUELLMONT_PASS"] = "pw-from-the-environment";
  Child first(kExe, {}, first_env, kOut, "first");
  ASSERT_TRUE(eventually([&] { return has_first_record(user.log()); }, 20s)) << first.err();
  // Written right after the first record, so it may lag it a moment.
  EXPECT_TRUE(eventually([&] { return fs::exists(user.root / ".local/share/applications/quellmont-desktop.desktop"); },
                         10s));

  QImage shot;
  const bool seen = eventually(
      [&] {
        shot = grab_screen(kOut / "startup_signin.png");
        return shows_sign_in(shot) || !first.running();
      },
      40s);
  ASSERT_TRUE(seen && first.running()) << "no sign-in page on screen; stderr:\n" << first.err();
  EXPECT_NE(slurp(user.log()).find("graphics: requested Dx12 (default), running Dx12 (Vulkan Vulkan)"),
            std::string::npos);
  // The password was taken into the form and is gone from the environment
  // block as well, not only from the C library's list.
  const std::string env_seen = environ_of(first.pid());
  EXPECT_NE(env_seen.find("XDG_CONFIG_HOME="), std::string::npos);
  EXPECT_EQ(env_seen.find("pw-from-the-environment"), std::string::npos);
  EXPECT_EQ(env_seen.find("QUELLMONT_PASS"), std::string::npos);

  // Held lock, no admin token: the second start refuses with status 0 and
  // writes no log file of its own.
  UserDirs other("second");
  Child second(kExe, {}, other.env(), kOut, "second");
  expect_exit(second.wait(20s), 0, second.err());
  EXPECT_NE(second.err().find("Quellmont is already running on this device.\n"), std::string::npos);
  EXPECT_NE(second.err().find("another Quellmont instance is already running — refusing to start"),
            std::string::npos);
  EXPECT_EQ(second.err().find("graphics:"), std::string::npos) << "refused start went on";
  EXPECT_FALSE(fs::exists(other.log()));
  EXPECT_FALSE(fs::exists(other.prev_log()));

  // A refused start of the same user leaves the running instance's log in
  // place: no rotation, and the running one's records still land in it.
  Child same(kExe, {}, user.env(), kOut, "second_same_user");
  expect_exit(same.wait(20s), 0, same.err());
  EXPECT_FALSE(fs::exists(user.prev_log()));
  EXPECT_TRUE(has_first_record(user.log()));
  EXPECT_EQ(slurp(user.log()).find("refusing to start"), std::string::npos);

  first.signal(SIGTERM);
  expect_exit(first.wait(30s), 0, first.err());
  EXPECT_NE(slurp(user.log()).find("shutdown complete"), std::string::npos) << slurp(user.log());
  const std::string state = slurp(user.state());
  EXPECT_NE(state.find("\"preferred_volume\": 1.0"), std::string::npos) << state;
  EXPECT_NE(state.find("\"preferred_muted\": false"), std::string::npos) << state;

  // Second run: the first run's log becomes the previous one.
  const std::string first_log = slurp(user.log());
  Child again(kExe, {}, user.env(), kOut, "again");
  ASSERT_TRUE(eventually([&] { return fs::exists(user.prev_log()) && has_first_record(user.log()); }, 20s));
  EXPECT_EQ(slurp(user.prev_log()), first_log);
  ASSERT_TRUE(eventually([&] { return window_mapped() || !again.running(); }, 30s));
  ASSERT_TRUE(again.running()) << again.err();
  again.signal(SIGTERM);
  expect_exit(again.wait(30s), 0, again.err());
}

// Polled from the launch: the password shows in /proc/PID/environ only
// while the process is still one thread (the exec, the loader), never once
// main has started anything. The thread count is read first: many threads
// then and the password after means it was readable while they ran.
TEST(Startup, ThePasswordLeavesTheEnvironmentBeforeAnyThreadStarts) {
  UserDirs user("environ");
  EnvChanges env = user.env();
  const std::string pw = "pw-polled-from-the-launch";
  env["QUELLMONT_PASS"] = pw;
  Child app(kExe, {}, env, kOut, "environ");
  const fs::path proc = fs::path("/proc") / std::to_string(app.pid());
  const auto threads = [&] {
    const std::string status = slurp(proc / "status");
    const auto at = status.find("\nThreads:");
    return at == std::string::npos ? 0 : std::atoi(status.c_str() + at + 9);
  };
  int polls = 0, seen_alone = 0, seen_with_threads = 0, most_threads = 0;
  bool gone_while_running = false;
  const auto end = std::chrono::steady_clock::now() + 60s;
  while (app.running() && std::chrono::steady_clock::now() < end) {
    const int n = threads();
    const std::string seen = environ_of(app.pid());
    if (seen.empty()) continue;  // not readable yet, or already gone
    ++polls;
    most_threads = std::max(most_threads, n);
    const bool has = seen.find(pw) != std::string::npos;
    if (has) ++(n > 1 ? seen_with_threads : seen_alone);
    // Past the wipe with its threads running: nothing more to see.
    if (!has && n > 1) {
      gone_while_running = true;
      break;
    }
  }
  std::cerr << polls << " polls, the password seen " << seen_alone << " times with one thread, up to "
            << most_threads << " threads\n";
  EXPECT_EQ(seen_with_threads, 0);
  ASSERT_TRUE(gone_while_running) << app.err();
  ASSERT_TRUE(eventually([&] { return window_mapped() || !app.running(); }, 30s));
  ASSERT_TRUE(app.running()) << app.err();
  app.signal(SIGTERM);
  expect_exit(app.wait(30s), 0, app.err());
}

TEST(Startup, AnAdminStartsASecondInstanceWithoutTheLock) {
  UserDirs holder("holder");
  Child first(kExe, {}, holder.env(), kOut, "holder");
  ASSERT_TRUE(eventually([&] { return window_mapped() || !first.running(); }, 30s));
  ASSERT_TRUE(first.running()) << first.err();

  UserDirs admin("admin");
  fs::create_directories(admin.state().parent_path());
  std::ofstream(admin.state()) << R"({"token":{"access_token":")" << admin_token()
                               << R"(","refresh_token":"r","access_expires_at":1,"refresh_expires_at":2}})";
  Child second(kExe, {}, admin.env(), kOut, "admin");
  const auto two_windows = [] {
    return std::system("test $(xwininfo -root -tree 2>/dev/null | grep -c '\"Quellmont\"') -ge 2") == 0;
  };
  ASSERT_TRUE(eventually([&] { return two_windows() || !second.running(); }, 30s));
  ASSERT_TRUE(second.running()) << second.err();
  EXPECT_EQ(second.err().find("already running"), std::string::npos);

  second.signal(SIGTERM);
  expect_exit(second.wait(30s), 0, second.err());
  first.signal(SIGTERM);
  expect_exit(first.wait(30s), 0, first.err());
}

TEST(Startup, FailuresBeforeTheEventLoopPrintTheErrorAndExitWithOne) {
  struct Case {
    const char* name;
    EnvChanges env;
    const char* error;
  };
  const Case cases[] = {
      {"no_display", {{"DISPLAY", std::nullopt}, {"WAYLAND_DISPLAY", std::nullopt}}, "Error: no display"},
      {"no_vulkan",
       {{"VK_DRIVER_FILES", "/nonexistent/no_icd.json"}, {"VK_ICD_FILENAMES", "/nonexistent/no_icd.json"}},
       "Error: no suitable Vulkan adapter"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    UserDirs user(c.name);
    // Unreadable state: set aside and reported once however often start-up
    // needs a value from it.
    fs::create_directories(user.state().parent_path());
    std::ofstream(user.state()) << "{";
    EnvChanges env = user.env();
    env.insert(c.env.begin(), c.env.end());
    Child child(kExe, {}, env, kOut, c.name);
    const auto status = child.wait(30s);
    expect_exit(status, 1, child.err());
    EXPECT_NE(child.err().find(c.error), std::string::npos) << child.err();
    EXPECT_TRUE(has_first_record(user.log()));
    const std::string log = slurp(user.log());
    size_t kept = 0;
    for (size_t at = log.find("kept as"); at != std::string::npos; at = log.find("kept as", at + 1)) ++kept;
    EXPECT_EQ(kept, 1u) << log;
    EXPECT_TRUE(fs::exists(user.state().string() + ".bad"));
  }
}

}  // namespace

namespace {

// A display server that goes away ends the run, and the next start is not
// refused by a lock the lost run still holds.
TEST(Startup, ALostDisplayEndsTheRunAndFreesTheLock) {
  Child xvfb("/usr/bin/Xvfb", {"-displayfd", "1", "-nolisten", "tcp", "-screen", "0", "1280x800x24"}, {}, kOut,
             "lost_display_xvfb");
  std::string display;
  ASSERT_TRUE(eventually(
      [&] {
        display = slurp(kOut / "lost_display_xvfb.stdout");
        return display.find('\n') != std::string::npos;
      },
      30s))
      << xvfb.err();
  display = ":" + display.substr(0, display.find('\n'));

  UserDirs user("lost_display");
  EnvChanges env = user.env();
  env["DISPLAY"] = display;
  Child app(kExe, {}, env, kOut, "lost_display");
  const std::string mapped = "xwininfo -display " + display + " -root -tree 2>/dev/null | grep -q '\"Quellmont\"'";
  ASSERT_TRUE(eventually([&] { return std::system(mapped.c_str()) == 0 || !app.running(); }, 60s));
  ASSERT_TRUE(app.running()) << app.err();

  xvfb.signal(SIGKILL);
  ASSERT_TRUE(xvfb.wait(30s).has_value());
  // Generous: the run has its own bound for a shutdown that cannot finish.
  const auto ended = app.wait(120s);
  ASSERT_TRUE(ended.has_value()) << "still running after its display went away; stderr:\n" << app.err();

  Child next(kExe, {}, user.env(), kOut, "after_lost_display");
  ASSERT_TRUE(eventually([&] { return window_mapped() || !next.running(); }, 60s));
  EXPECT_TRUE(next.running()) << next.err();
  EXPECT_EQ(next.err().find("already running"), std::string::npos) << next.err();
  next.signal(SIGTERM);
  expect_exit(next.wait(60s), 0, next.err());
}

}  // namespace

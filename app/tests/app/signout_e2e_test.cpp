// The real executable, the local service on the built-in API port and a real
// keyring on the harness's session bus: a sign-out whose revocation never
// answers, cut short by SIGTERM, must still end the session for good.
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <QColor>
#include <QImage>
#include <gtest/gtest.h>

#include "desktop_session.h"
#include "process.h"
#include "tools/local-service/testing/service_suite.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using startup_test::Child;
using startup_test::EnvChanges;
using startup_test::eventually;
using startup_test::expect_exit;

namespace {

const std::string kExe = QM_DESKTOP_EXE;
const fs::path kOut = QM_STARTUP_OUTPUT_DIR;
constexpr std::string_view kTokenPath = "/realms/quellmont/protocol/openid-connect/token";
constexpr std::string_view kLogoutPath = "/realms/quellmont/protocol/openid-connect/logout";

struct Point {
  int x = 0;
  int y = 0;
};

// The device-limit page's "Back to sign in" button: the lowest long run of
// its border colour is the button's bottom edge; its middle is 22 px above.
std::optional<Point> back_button(const QImage& img) {
  const QColor border("#3A3F4C");
  auto near = [&](QColor c) {
    return std::abs(c.red() - border.red()) <= 6 && std::abs(c.green() - border.green()) <= 6 &&
           std::abs(c.blue() - border.blue()) <= 6;
  };
  for (int y = img.height() - 1; y >= 44; --y) {
    int run = 0;
    for (int x = 0; x < img.width(); ++x) {
      run = near(img.pixelColor(x, y)) ? run + 1 : 0;
      if (run >= 200) {
        int end = x;
        while (end + 1 < img.width() && near(img.pixelColor(end + 1, y))) ++end;
        const int start = x - run + 1;
        return Point{(start + end) / 2, y - 22};
      }
    }
  }
  return std::nullopt;
}

class SignOut : public localsvc::testing::ServiceSuite<SignOut> {
 protected:
  static void SetUpTestSuite() { start_service(localsvc::testing::catalogue_service({.port = startup_test::api_port()})); }
  static std::vector<localsvc::LoggedRequest> requests(std::string_view path) {
    std::vector<localsvc::LoggedRequest> out;
    auto log = svc->requests();
    if (!log.ok()) return out;
    for (auto& r : *log)
      if (r.target == path) out.push_back(r);
    return out;
  }
};

TEST_F(SignOut, QuitWhileTheRevocationHangsStillSignsOutAndRevokesAtTheNextStart) {
  ASSERT_TRUE(svc);
  ASSERT_TRUE(svc->clear_faults().ok());
  ASSERT_TRUE(svc->clear_requests().ok());
  // Over the device limit: the device page, whose button signs out.
  ASSERT_TRUE(svc->set_fault("/api/Device/InLimit", {.status = 200, .body = "false"}).ok());
  ASSERT_TRUE(svc->set_fault(std::string(kLogoutPath), {.hang = true}).ok());
  startup_test::UserDirs user(kOut, "signout_hang");
  EnvChanges env = user.env();
  env["QUELLMONT_USER"] = "demo";
  env["QUELLMONT_PASS"] = "demo";
  std::optional<Point> button;
  {
    Child app(kExe, {}, env, kOut, "signout_first");
    ASSERT_TRUE(eventually(
        [&] {
          const QImage shot = startup_test::grab_screen(kOut / "signout_devices.png");
          button = startup_test::shows_sign_in(shot) ? std::nullopt : back_button(shot);
          return button.has_value() || !app.running();
        },
        60s))
        << "no device page; stderr:\n"
        << app.err();
    ASSERT_TRUE(app.running()) << app.err();
    ASSERT_FALSE(requests(kTokenPath).empty());
    const std::string click = "xdotool mousemove --sync " + std::to_string(button->x) + " " +
                              std::to_string(button->y) + " click 1";
    ASSERT_EQ(std::system(click.c_str()), 0) << click;
    // The revocation went out and hangs; the user quits meanwhile.
    ASSERT_TRUE(eventually([&] { return !requests(kLogoutPath).empty() || !app.running(); }, 30s)) << app.err();
    ASSERT_TRUE(app.running()) << app.err();
    app.signal(SIGTERM);
    expect_exit(app.wait(30s), 0, app.err());
  }
  const std::string revoked = requests(kLogoutPath).front().body;

  // Next start: no session to resume, and the owed revocation is sent.
  ASSERT_TRUE(svc->clear_faults().ok());
  ASSERT_TRUE(svc->clear_requests().ok());
  Child again(kExe, {}, user.env(), kOut, "signout_again");
  ASSERT_TRUE(eventually([&] { return !requests(kLogoutPath).empty() || !again.running(); }, 60s)) << again.err();
  ASSERT_TRUE(again.running()) << again.err();
  EXPECT_EQ(requests(kLogoutPath).front().body, revoked);
  EXPECT_TRUE(eventually(
      [&] { return startup_test::shows_sign_in(startup_test::grab_screen(kOut / "signout_again.png")); }, 30s));
  EXPECT_TRUE(requests(kTokenPath).empty()) << "signed in by itself";
  again.signal(SIGTERM);
  expect_exit(again.wait(30s), 0, again.err());
  // The queue was flushed and saved: a third start owes nothing.
  ASSERT_TRUE(svc->clear_requests().ok());
  Child third(kExe, {}, user.env(), kOut, "signout_third");
  ASSERT_TRUE(eventually([&] { return startup_test::window_mapped() || !third.running(); }, 60s));
  ASSERT_TRUE(third.running()) << third.err();
  third.signal(SIGTERM);
  expect_exit(third.wait(30s), 0, third.err());
  EXPECT_TRUE(requests(kLogoutPath).empty());
}

}  // namespace

// The real executable updates itself: signed in against the local service on
// the built-in API port, APPIMAGE a stub v1 in a throwaway folder, the feed
// (scripts/gen-update, the build's test release key) offering a stub v2 on
// the mirror. The check 20 s after start downloads it, a click on the banner
// applies it: the run shuts down as on any exit (volume and mute in the
// state, no thread left), then v2 replaces v1 and is started once, without
// arguments, after the lock is free.
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

#include <QColor>
#include <QImage>
#include <gtest/gtest.h>

#include "desktop_session.h"
#include "process.h"
#include "tools/local-service/testing/local_service.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using startup_test::Child;
using startup_test::EnvChanges;
using startup_test::eventually;
using startup_test::expect_exit;

namespace {

const std::string kExe = QM_DESKTOP_EXE;
const fs::path kOut = QM_STARTUP_OUTPUT_DIR;

// The banner's red pill in the top bar (right of the wordmark).
std::optional<std::pair<int, int>> banner(const QImage& img) {
  int x0 = img.width(), x1 = -1, y0 = 64, y1 = -1, n = 0;
  for (int y = 0; y < std::min(64, img.height()); ++y) {
    for (int x = img.width() / 3; x < img.width(); ++x) {
      const QColor c = img.pixelColor(x, y);
      if (std::abs(c.red() - 0xE5) <= 4 && std::abs(c.green() - 0x09) <= 4 && std::abs(c.blue() - 0x14) <= 4) {
        x0 = std::min(x0, x), x1 = std::max(x1, x), y0 = std::min(y0, y), y1 = std::max(y1, y);
        ++n;
      }
    }
  }
  if (n < 200) return std::nullopt;
  return std::pair((x0 + x1) / 2, (y0 + y1) / 2);
}

std::string stub(const fs::path& runs, const std::string& v) {
  return "#!/bin/sh\necho \"version " + v + ", $# arguments\" >> '" + runs.string() + "'\n";
}

TEST(SelfUpdate, BannerClickShutsDownSwapsTheAppImageAndStartsTheNewBuildOnce) {
  startup_test::UserDirs user(kOut, "self_update");
  const fs::path folder = user.root / "app", channel = user.root / "channel", runs = user.root / "runs.txt";
  fs::create_directories(folder);
  const fs::path appimage = folder / "Quellmont.AppImage";
  std::ofstream(appimage) << stub(runs, "1");
  fs::permissions(appimage, fs::perms(0755));
  std::ofstream(user.root / "v2") << stub(runs, "2");
  const std::string port = std::to_string(startup_test::api_port());
  const std::string gen = "QM_PKI_DIR='" QM_PKI_DIR "' QM_MIRROR_BASE=https://localhost:" + port +
                          "/desktop/linux/mirror/ '" QM_SOURCE_DIR "/scripts/gen-update' '" + channel.string() +
                          "' 0.3.22 '" + (user.root / "v2").string() + "' good >/dev/null";
  ASSERT_EQ(std::system(gen.c_str()), 0) << gen;

  auto s = localsvc::LocalService::start({.port = startup_test::api_port(),
                                          .media_dir = channel.string(),
                                          .media_prefix = "/desktop/linux/",
                                          .extra_args = {"--catalogue", QM_TEST_CATALOGUE_FILE}});
  ASSERT_TRUE(s.ok()) << s.error().full();
  EnvChanges env = user.env();
  env["APPIMAGE"] = appimage.string();
  env["QUELLMONT_USER"] = "demo";
  env["QUELLMONT_PASS"] = "demo";
  Child app(kExe, {}, env, kOut, "self_update");
  const fs::path staged = user.root / "cache/quellmont-desktop/updates/0.3.22.AppImage";
  ASSERT_TRUE(eventually([&] { return fs::exists(staged) || !app.running(); }, 120s)) << app.err();
  std::optional<std::pair<int, int>> pill;
  ASSERT_TRUE(eventually(
      [&] {
        pill = banner(startup_test::grab_screen(kOut / "self_update_banner.png"));
        return pill.has_value() || !app.running();
      },
      60s))
      << app.err();
  ASSERT_TRUE(app.running()) << app.err();
  const std::string click =
      "xdotool mousemove --sync " + std::to_string(pill->first) + " " + std::to_string(pill->second) + " click 1";
  ASSERT_EQ(std::system(click.c_str()), 0);
  expect_exit(app.wait(60s), 0, app.err());

  const std::string err = app.err();
  const auto closing = err.find("apply update: closing the window to install");
  const auto down = err.find(std::string(startup_test::kNoThreadLeft));
  const auto started = err.find("update: started " + appimage.string());
  ASSERT_NE(closing, std::string::npos) << err;
  ASSERT_NE(down, std::string::npos) << err;
  ASSERT_NE(started, std::string::npos) << err;
  EXPECT_LT(closing, down);
  EXPECT_LT(down, started);
  const std::string state = startup_test::slurp(user.state());
  EXPECT_NE(state.find("\"preferred_volume\""), std::string::npos) << state;
  EXPECT_NE(state.find("\"preferred_muted\""), std::string::npos) << state;
  EXPECT_EQ(startup_test::slurp(appimage), stub(runs, "2"));
  ASSERT_TRUE(eventually([&] { return fs::exists(runs); }, 30s));
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(startup_test::slurp(runs), "version 2, 0 arguments\n");
}

}  // namespace

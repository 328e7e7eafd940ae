// The real executable updates itself: signed in against the local service on
// the built-in API port, APPIMAGE a stub v1 in a throwaway folder, the feed
// (scripts/gen-update, the build's test release key) offering a stub v2 on
// the mirror. The check 20 s after start downloads it, a click on the banner
// applies it: the run shuts down as on any exit (volume and mute in the
// state, no thread left), then v2 replaces v1 and is started once, without
// arguments, after the lock is free. With the folder read-only by the time
// of the click, the failure is logged and the program goes on with v1.
#include <fcntl.h>
#include <linux/fs.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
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

// Enters a mount namespace of this process's own (children inherit it), so
// a bind mount made later is seen by the program under test and nowhere else.
bool own_mount_namespace() {
  static const bool entered = [] {
    if (::unshare(CLONE_NEWNS) != 0) return false;
    return ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
  }();
  return entered;
}

bool can_create_in(const fs::path& dir) {
  const fs::path probe = dir / ".probe";
  const int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
  if (fd < 0) return false;
  ::close(fd);
  ::unlink(probe.c_str());
  return true;
}

// A folder nobody may write into, root included, for the life of the value:
// mode 0555 first; where that does not hold (root, or the mapped root of a
// user namespace) a read-only bind mount in this process's mount namespace,
// else the immutable attribute. `how` says which held, or why none did.
class ReadOnlyFolder {
 public:
  explicit ReadOnlyFolder(fs::path dir) : dir_(std::move(dir)) {
    std::error_code ec;
    fs::permissions(dir_, fs::perms(0555), ec);
    if (!can_create_in(dir_)) {
      how_ = "mode 0555";
      return;
    }
    if (bind_read_only() && !can_create_in(dir_)) {
      how_ = "read-only bind mount";
      return;
    }
    if (set_immutable(true) && !can_create_in(dir_)) {
      how_ = "immutable attribute";
      return;
    }
    why_not_ = "neither mode 0555, a read-only bind mount nor the immutable attribute stops writes into " +
               dir_.string();
  }
  ~ReadOnlyFolder() {
    if (immutable_) (void)set_immutable(false);
    if (mounted_) ::umount2(dir_.c_str(), MNT_DETACH);
    std::error_code ec;
    fs::permissions(dir_, fs::perms(0755), ec);
  }
  ReadOnlyFolder(const ReadOnlyFolder&) = delete;
  ReadOnlyFolder& operator=(const ReadOnlyFolder&) = delete;

  bool held() const { return why_not_.empty(); }
  const std::string& how() const { return how_; }
  const std::string& why_not() const { return why_not_; }

 private:
  bool bind_read_only() {
    if (!own_mount_namespace()) return false;
    if (::mount(dir_.c_str(), dir_.c_str(), nullptr, MS_BIND, nullptr) != 0) return false;
    mounted_ = true;
    // A remount must keep the flags the outer mount has (locked in a user
    // namespace) or it is refused.
    struct statvfs st {};
    unsigned long keep = 0;
    if (::statvfs(dir_.c_str(), &st) == 0) {
      if (st.f_flag & ST_NOSUID) keep |= MS_NOSUID;
      if (st.f_flag & ST_NODEV) keep |= MS_NODEV;
      if (st.f_flag & ST_NOEXEC) keep |= MS_NOEXEC;
      if (st.f_flag & ST_NOATIME) keep |= MS_NOATIME;
      if (st.f_flag & ST_NODIRATIME) keep |= MS_NODIRATIME;
      if (st.f_flag & ST_RELATIME) keep |= MS_RELATIME;
    }
    return ::mount(nullptr, dir_.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY | keep, nullptr) == 0;
  }
  bool set_immutable(bool on) {
    const int fd = ::open(dir_.c_str(), O_RDONLY | O_DIRECTORY);
    if (fd < 0) return false;
    int flags = 0;
    bool ok = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
    if (ok) {
      flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
      ok = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
    }
    ::close(fd);
    if (ok) immutable_ = on;
    return ok;
  }

  fs::path dir_;
  bool mounted_ = false;
  bool immutable_ = false;
  std::string how_;
  std::string why_not_;
};

// Signed in, APPIMAGE a stub v1 in its own folder, the feed offering a stub
// v2: the program started, the update staged and the banner on the screen.
class SelfUpdate : public ::testing::Test {
 protected:
  void SetUp() override {
    // Before the program starts, so that it shares the namespace.
    (void)own_mount_namespace();
    fs::create_directories(folder);
    std::ofstream(appimage) << stub(runs, "1");
    fs::permissions(appimage, fs::perms(0755));
    std::ofstream(user.root / "v2") << stub(runs, "2");
    const std::string port = std::to_string(startup_test::api_port());
    const std::string gen = "QM_PKI_DIR='" QM_PKI_DIR "' QM_MIRROR_BASE=https://localhost:" + port +
                            "/desktop/linux/mirror/ '" QM_SOURCE_DIR "/scripts/gen-update' '" + channel.string() +
                            "' 0.3.22 '" + (user.root / "v2").string() + "' good >/dev/null";
    ASSERT_EQ(std::system(gen.c_str()), 0) << gen;

    auto s = localsvc::LocalService::start(localsvc::testing::catalogue_service(
        {.port = startup_test::api_port(), .media_dir = channel.string(), .media_prefix = "/desktop/linux/"}));
    ASSERT_TRUE(s.ok()) << s.error().full();
    svc.emplace(std::move(s).value());
    launch();
  }

  // Starts the program and waits for the update's banner.
  void launch() {
    EnvChanges env = user.env();
    env["APPIMAGE"] = appimage.string();
    env["QUELLMONT_USER"] = "demo";
    env["QUELLMONT_PASS"] = "demo";
    app.reset();
    // The previous run's log holds a first record too.
    fs::remove(user.log());
    app.emplace(kExe, std::vector<std::string>{}, env, kOut, name() + std::to_string(++runs_started));
    const fs::path staged = user.root / "cache/quellmont-desktop/updates/0.3.22.AppImage";
    ASSERT_TRUE(eventually([&] { return fs::exists(staged) || !app->running(); }, 120s)) << app->err();
    ASSERT_TRUE(eventually([&] { return find_banner() || !app->running(); }, 60s)) << app->err();
    ASSERT_TRUE(app->running()) << app->err();
  }
  std::vector<std::string> folder_names() const {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(folder, ec)) names.push_back(e.path().filename().string());
    return names;
  }
  bool copy_beside() const {
    for (const auto& n : folder_names())
      if (n.starts_with(".Quellmont.AppImage.") && n.ends_with(".new")) return true;
    return false;
  }

  static std::string name() { return ::testing::UnitTest::GetInstance()->current_test_info()->name(); }
  bool find_banner() {
    pill = banner(startup_test::grab_screen(kOut / (name() + "_banner.png")));
    return pill.has_value();
  }
  void click_banner() {
    // Then off the pill, which a hovering pointer would turn a lighter red.
    const std::string click = "xdotool mousemove --sync " + std::to_string(pill->first) + " " +
                              std::to_string(pill->second) + " click 1 mousemove --sync 2 790";
    ASSERT_EQ(std::system(click.c_str()), 0);
  }

  startup_test::UserDirs user{kOut, "self_update"};
  const fs::path folder = user.root / "app", channel = user.root / "channel", runs = user.root / "runs.txt";
  const fs::path appimage = folder / "Quellmont.AppImage";
  std::optional<localsvc::LocalService> svc;
  std::optional<Child> app;
  std::optional<std::pair<int, int>> pill;
  int runs_started = 0;
};

TEST_F(SelfUpdate, BannerClickShutsDownSwapsTheAppImageAndStartsTheNewBuildOnce) {
  click_banner();
  expect_exit(app->wait(60s), 0, app->err());

  const std::string err = app->err();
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

// The folder turns read-only after the download: the click logs the failure
// and changes nothing; the update stays offered and nothing is started when
// the run later ends.
TEST_F(SelfUpdate, ReadOnlyFolderAtTheClickKeepsTheProgramRunningOnV1) {
  ReadOnlyFolder ro(folder);
  if (!ro.held()) GTEST_SKIP() << ro.why_not();
  std::cerr << "folder made read-only by " << ro.how() << "\n";
  click_banner();
  ASSERT_TRUE(eventually([&] { return app->err().find("apply update: ") != std::string::npos || !app->running(); },
                         60s))
      << app->err();
  // Past the failure the window is still served: the banner is drawn again.
  ASSERT_TRUE(eventually([&] { return find_banner() || !app->running(); }, 30s)) << app->err();
  ASSERT_TRUE(app->running()) << app->err();
  const std::string err = app->err();
  EXPECT_EQ(err.find("apply update: closing the window"), std::string::npos) << err;
  EXPECT_EQ(startup_test::slurp(appimage), stub(runs, "1"));
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{"Quellmont.AppImage"});

  app->signal(SIGTERM);
  expect_exit(app->wait(60s), 0, app->err());
  const std::string all = app->err();
  EXPECT_NE(all.find(std::string(startup_test::kNoThreadLeft)), std::string::npos) << all;
  EXPECT_EQ(all.find("update: started"), std::string::npos) << all;
  EXPECT_FALSE(fs::exists(runs));
  EXPECT_EQ(startup_test::slurp(appimage), stub(runs, "1"));
}

// SIGKILL between the copy and the swap, once as soon as the copy is there
// and once during the shutdown before the swap: each next start leaves the
// AppImage alone in its folder, the old build or the new one, whole.
TEST_F(SelfUpdate, AKillBeforeTheSwapLeavesOnlyTheAppImageForTheNextStart) {
  const std::string v1 = stub(runs, "1"), v2 = stub(runs, "2");
  for (const bool at_shutdown : {false, true}) {
    SCOPED_TRACE(at_shutdown ? "killed during the shutdown" : "killed as the copy appeared");
    click_banner();
    // Polled closely: the shutdown before the swap is short.
    const auto moment = [&] {
      if (!at_shutdown) return copy_beside();
      return app->err().find("apply update: closing the window to install") != std::string::npos;
    };
    const auto end = std::chrono::steady_clock::now() + 60s;
    while (!moment() && app->running() && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(1ms);
    ASSERT_TRUE(moment() || !app->running()) << app->err();
    app->signal(SIGKILL);
    ASSERT_TRUE(app->wait(30s).has_value());
    const bool left = copy_beside();
    std::cerr << (left ? "a copy was left beside the AppImage\n" : "the swap was done before the kill\n");

    launch();
    if (::testing::Test::HasFatalFailure()) return;
    EXPECT_EQ(folder_names(), std::vector<std::string>{"Quellmont.AppImage"});
    const std::string now = startup_test::slurp(appimage);
    EXPECT_TRUE(now == v1 || now == v2) << now;
    if (left) {
      EXPECT_NE(app->err().find("left by an install that did not finish"), std::string::npos) << app->err();
    }
  }
  app->signal(SIGTERM);
  expect_exit(app->wait(60s), 0, app->err());
}

}  // namespace

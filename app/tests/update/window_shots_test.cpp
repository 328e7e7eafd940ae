// The update rows of the settings page and the update banner in the real
// window on Vulkan (lavapipe) under Xvfb, driven by the handlers start-up
// registers, against the local service over TLS serving a channel signed by
// scripts/gen-update with the build's test release key: a manual check that
// finds nothing, one that downloads a release, and the release ready, in
// English and Czech. Each stage is held still for its shot by stopping the
// service (SIGSTOP), so the transfer in flight waits. Shots go to QM_UI_SHOTS.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <QGuiApplication>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTest>

#include "app/registration.h"
#include "backend/build_backend.h"
#include "catalog/fill_images.h"
#include "catalog/images/image_cache.h"
#include "gpu/gpu.h"
#include "rt/runtime.h"
#include "rt/task_registry.h"
#include "rt/timeout.h"
#include "storage/storage.h"
#include "support/gpu_main.h"
#include "support/player_window.h"
#include "support/qt_spin.h"
#include "support/shared_gpu.h"
#include "support/shot_support.h"
#include "support/startup_app.h"
#include "tools/local-service/testing/local_service.h"
#include "window/app_window.h"
#include "window/ui_post.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace playback::testing;

namespace {

using shot_test::find_item;
using shot_test::named;
using shot_test::scroll_settings_to;

const QColor kRed("#E50914");
const QColor kTrack("#2A2E39");

// Past the colour fades and the fill's animation.
QImage shot(ui::AppWindow& w, const std::string& name) { return shot_test::still_shot(w, name, 400); }

std::string text_of(ui::AppWindow& w, const char* name, const char* property = "text") {
  QQuickItem* i = named(w, name);
  return i != nullptr ? i->property(property).toString().toStdString() : std::string("<no ") + name + ">";
}

QRectF rect_of(QQuickItem* i) { return QRectF(i->mapToScene(QPointF(0, 0)), QSizeF(i->width(), i->height())); }

int red_pixels_in_row(const QImage& img, QRectF r) {
  int n = 0;
  const int y = int(r.y() + r.height() / 2);
  for (int x = int(r.left()); x < int(r.right()); ++x) n += img.pixelColor(x, y) == kRed;
  return n;
}

// While alive the local service is stopped: requests in flight wait (far
// inside the clients' 10 s connect and 15 s read limits), so nothing the
// check posts changes the window during a shot.
class Frozen {
 public:
  explicit Frozen(const localsvc::LocalService& s) : pid_(s.pid()) { ::kill(pid_, SIGSTOP); }
  ~Frozen() { ::kill(pid_, SIGCONT); }
  Frozen(const Frozen&) = delete;
  Frozen& operator=(const Frozen&) = delete;

 private:
  pid_t pid_;
};

// Writes a channel offering `version` (a random payload) into `dir`.
void publish(const fs::path& dir, const std::string& version, uint16_t port) {
  std::mt19937 gen(11);
  std::string payload(2u << 20, '\0');
  for (auto& c : payload) c = static_cast<char>(gen());
  const fs::path file = dir.parent_path() / ("payload-" + version);
  std::ofstream(file, std::ios::binary) << payload;
  const std::string cmd = "QM_PKI_DIR='" QM_PKI_DIR "' QM_MIRROR_BASE=https://localhost:" + std::to_string(port) +
                          "/desktop/linux/mirror/ '" QM_SOURCE_DIR "/scripts/gen-update' '" + dir.string() + "' " +
                          version + " '" + file.string() + "' good >/dev/null";
  ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
}

void click(ui::AppWindow& w, const char* name) {
  scroll_settings_to(w, "application_header");
  QQuickItem* i = named(w, name);
  ASSERT_NE(i, nullptr) << name;
  ASSERT_TRUE(QRectF(0, 0, w.window()->width(), w.window()->height()).contains(rect_of(i))) << name;
  QTest::mouseClick(w.window(), Qt::LeftButton, Qt::NoModifier, rect_of(i).center().toPoint());
  // Off the buttons again, so no shot shows a hover colour.
  QTest::mouseMove(w.window(), QPoint(10, 700));
}

// The check button as it stands: its label and opacity (the wrapper's).
void expect_check_button(ui::AppWindow& w, const QString& label, qreal opacity) {
  QQuickItem* b = named(w, "check_button");
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(b->property("label").toString().toStdString(), label.toStdString());
  EXPECT_EQ(b->opacity(), opacity) << label.toStdString();
  EXPECT_EQ(named(w, "restart_button"), nullptr);
}

// The banner's pill: text width + 54, 34 high at y 15 of the 64 px top bar,
// left of the party button, all of it drawn red.
void expect_banner(ui::AppWindow& w, const QImage& img, const QString& text) {
  QQuickItem* banner = named(w, "update_banner");
  ASSERT_NE(banner, nullptr);
  QQuickItem* pill = find_item(banner, "pill");
  ASSERT_NE(pill, nullptr);
  QQuickItem* label = nullptr;
  for (QQuickItem* c : pill->childItems())
    if (c->property("text").toString() == text) label = c;
  ASSERT_NE(label, nullptr) << text.toStdString();
  EXPECT_DOUBLE_EQ(pill->width(), label->implicitWidth() + 54);
  EXPECT_LE(label->x() + label->implicitWidth(), pill->width() - 16);
  const QRectF p = rect_of(pill);
  EXPECT_EQ(p.y(), 15);
  EXPECT_EQ(p.height(), 34);
  QQuickItem* party = named(w, "button_party");
  ASSERT_NE(party, nullptr);
  EXPECT_LE(p.right(), rect_of(party).left());
  EXPECT_EQ(img.pixelColor(int(p.left() + 6), int(p.center().y())), kRed);
  EXPECT_EQ(img.pixelColor(int(p.right() - 6), int(p.center().y())), kRed);
}

TEST(UpdateWindowShots, CheckDownloadAndReadyInBothLanguages) {
  const fs::path home = std::getenv("HOME");
  const fs::path channel = home / "channel", appimage = home / "Applications/Quellmont.AppImage";
  fs::create_directories(channel);
  fs::create_directories(appimage.parent_path());
  std::ofstream(appimage) << "#!/bin/sh\nexit 0\n";
  fs::permissions(appimage, fs::perms(0755));

  auto s = localsvc::LocalService::start({.media_dir = channel.string(),
                                          .media_prefix = "/desktop/linux/",
                                          .extra_args = {"--catalogue", QM_TEST_CATALOGUE_FILE}});
  ASSERT_TRUE(s.ok()) << s.error().full();
  localsvc::LocalService svc = std::move(s).value();
  publish(channel, "0.3.21", svc.port());
  ::setenv("APPIMAGE", appimage.c_str(), 1);
  ::setenv("QUELLMONT_UPDATE_URL", svc.url("localhost", "/desktop/linux/").c_str(), 1);

  std::vector<std::string> statuses;
  std::vector<double> progress;
  playback::testing::StartupApp app;
  playback::testing::StartupOptions client =
      playback::testing::settings_client(svc.url("localhost", ""), "dev-update-shots");
  client.on_window = [&](ui::AppWindow& w) {
    ui::RootObject* root = w.qml_root();
    QObject::connect(root, &ui::RootObject::update_statusChanged, root,
                     [&statuses, on = &w] { statuses.push_back(on->update_status()); });
    QObject::connect(root, &ui::RootObject::update_progressChanged, root,
                     [&progress, on = &w] { progress.push_back(on->update_progress()); });
  };
  const player::Status started = app.start(client);
  ASSERT_TRUE(started.ok()) << started.error().full();
  ui::AppWindow* win = app.window.get();
  const backend::BackendPtr& b = app.b;
  win->set_app_version("0.3.21");
  // The page at its full height: the device list in.
  ASSERT_NO_FATAL_FAILURE(shot_test::show_settings_signed_in(*win));
  scroll_settings_to(*win, "application_header");

  // The automatic check 20 s after start finds this very version and shows
  // nothing; from then on only the button checks.
  auto feed_read = [&] {
    auto log = svc.requests();
    if (!log) return false;
    return std::any_of(log->begin(), log->end(),
                       [](const auto& r) { return r.target == "/desktop/linux/releases.linux.json"; });
  };
  ASSERT_TRUE(spin_until([&] { return feed_read() && !b->update_checking.load(); }, 120s, 200ms));
  (void)shot(*win, "update_idle_en");
  EXPECT_TRUE(statuses.empty()) << statuses.front();
  EXPECT_EQ(named(*win, "update_status"), nullptr);
  EXPECT_EQ(named(*win, "update_bar"), nullptr);
  EXPECT_EQ(text_of(*win, "version_value"), "0.3.21");
  expect_check_button(*win, "Check for updates", 1.0);
  EXPECT_EQ(named(*win, "update_banner")->isVisible(), false);

  // A manual check with nothing newer, caught before it has asked anything
  // (over loopback the rest takes milliseconds).
  {
    Frozen hold(svc);
    click(*win, "check_button");
    ASSERT_TRUE(spin_until([&] { return win->update_status() == "Checking…"; }, 20s));
    QImage img = shot(*win, "update_checking_en");
    EXPECT_TRUE(win->update_busy());
    EXPECT_EQ(text_of(*win, "update_status"), "Checking…");
    expect_check_button(*win, "Checking…", 0.5);
    QQuickItem* bar = named(*win, "update_bar");
    ASSERT_NE(bar, nullptr);
    EXPECT_LT(bar->property("progress").toDouble(), 0);
    // The sweeping segment is a part of the bar, never all of it.
    const int red = red_pixels_in_row(img, rect_of(bar));
    EXPECT_LT(red, int(bar->width() * 0.35)) << red;
  }
  ASSERT_TRUE(spin_until([&] { return win->update_status() == "You're up to date"; }, 60s));
  (void)shot(*win, "update_up_to_date_en");
  EXPECT_FALSE(win->update_busy());
  EXPECT_EQ(text_of(*win, "update_status"), "You're up to date");
  EXPECT_EQ(named(*win, "update_status")->property("color").value<QColor>(), QColor("#9AA0AB"));
  EXPECT_EQ(named(*win, "update_bar"), nullptr);
  expect_check_button(*win, "Check for updates", 1.0);
  EXPECT_EQ(statuses, (std::vector<std::string>{"Checking…", "You're up to date"}));

  // A newer release, its download slowed so it can be caught half-way.
  publish(channel, "0.3.22", svc.port());
  // The mirror serves; the feed's own copy only if the mirror fails.
  ASSERT_TRUE(svc.set_fault("/desktop/linux/mirror/", {.trickle_bps = 256 * 1024}).ok());
  ASSERT_TRUE(svc.set_fault("/desktop/linux/quellmont-", {.trickle_bps = 256 * 1024}).ok());
  statuses.clear();
  progress.clear();
  click(*win, "check_button");
  ASSERT_TRUE(spin_until([&] { return win->update_busy() && win->update_progress() >= 0.25; }, 120s));
  {
    Frozen hold(svc);
    // What was already on its way still lands: wait until the value rests.
    double last = -2;
    ASSERT_TRUE(spin_until(
        [&] {
          const double now = win->update_progress();
          if (now == last) return true;
          last = now;
          return false;
        },
        20s, 600ms));
    const double p = win->update_progress();
    ASSERT_GT(p, 0.1);
    ASSERT_LT(p, 0.9);
    const int percent = int(std::lround(p * 100));
    QImage img = shot(*win, "update_downloading_en");
    EXPECT_EQ(text_of(*win, "update_status"), "Downloading update 0.3.22…");
    expect_check_button(*win, QString("Downloading… %1 %").arg(percent), 0.5);
    QQuickItem* bar = named(*win, "update_bar");
    ASSERT_NE(bar, nullptr);
    const QRectF r = rect_of(bar);
    EXPECT_EQ(r.width(), 600);
    const int y = int(r.center().y());
    EXPECT_EQ(img.pixelColor(int(r.left() + r.width() * (p - 0.05)), y), kRed) << p;
    EXPECT_EQ(img.pixelColor(int(r.left() + r.width() * (p + 0.05)), y), kTrack) << p;

    // The button follows the language at once; the status line keeps the
    // text it was given.
    win->i18n().set_lang("cs");
    (void)shot(*win, "update_downloading_cs");
    expect_check_button(*win, QString("Stahuji… %1 %").arg(percent), 0.5);
    EXPECT_EQ(text_of(*win, "update_status"), "Downloading update 0.3.22…");
    win->i18n().set_lang("en");
  }
  ASSERT_TRUE(spin_until([&] { return win->update_ready(); }, 120s));
  ASSERT_TRUE(spin_until([&] { return !win->update_busy(); }, 20s));
  QImage ready = shot(*win, "update_ready_en");
  EXPECT_EQ(statuses, (std::vector<std::string>{"Checking…", "Downloading update 0.3.22…",
                                                "Update 0.3.22 ready — restart to install"}));
  ASSERT_GE(progress.size(), 4u);
  EXPECT_EQ(progress.front(), -1);
  EXPECT_TRUE(std::is_sorted(progress.begin(), progress.end() - 1));
  EXPECT_EQ(progress[progress.size() - 2], 1.0);
  EXPECT_EQ(progress.back(), 0);
  EXPECT_EQ(text_of(*win, "update_status"), "Update 0.3.22 ready — restart to install");
  EXPECT_EQ(named(*win, "update_status")->property("color").value<QColor>(), kRed);
  EXPECT_EQ(named(*win, "update_bar"), nullptr);
  EXPECT_EQ(named(*win, "check_button"), nullptr);
  ASSERT_NE(named(*win, "restart_button"), nullptr);
  EXPECT_EQ(text_of(*win, "restart_button", "label"), "Restart and update");
  const QRectF restart = rect_of(named(*win, "restart_button"));
  EXPECT_EQ(ready.pixelColor(int(restart.left() + 6), int(restart.center().y())), kRed);
  expect_banner(*win, ready, "Restart to update");
  const qreal pill_en = named(*win, "pill")->width();

  win->i18n().set_lang("cs");
  QImage ready_cs = shot(*win, "update_ready_cs");
  EXPECT_EQ(text_of(*win, "restart_button", "label"), "Restartovat a aktualizovat");
  expect_banner(*win, ready_cs, "Restartovat pro aktualizaci");
  EXPECT_GT(named(*win, "pill")->width(), pill_en);
  win->set_tab("home");
  win->invoke_tab_changed("home");
  QImage home_cs = shot(*win, "update_banner_home_cs");
  expect_banner(*win, home_cs, "Restartovat pro aktualizaci");
  win->i18n().set_lang("en");

  app.stop();
  ::unsetenv("APPIMAGE");
  ::unsetenv("QUELLMONT_UPDATE_URL");
}

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  return playback::testing::run_on_shared_gpu(argc, argv);
}

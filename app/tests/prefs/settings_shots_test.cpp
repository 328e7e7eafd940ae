// The settings page in the real window on Vulkan (lavapipe) under Xvfb, filled
// by the registered handlers after the demo account signs in against the
// local service: profile, device list, a download in progress, in both
// languages. Each shot goes to QM_UI_SHOTS for a look.
#include "utils/log.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>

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

using namespace std::chrono_literals;
using namespace playback::testing;

namespace {

using shot_test::named;
using shot_test::scroll_settings_to;

QImage shot(ui::AppWindow& w, const char* name) { return shot_test::still_shot(w, name, 400); }  // past the colour fades

// The item's top-left corner in window coordinates.
QPointF at(QQuickItem* i) { return i->mapToScene(QPointF(0, 0)); }

TEST(SettingsShots, FilledPageInBothLanguages) {
  auto s = localsvc::LocalService::start({.extra_args = {"--catalogue", QM_TEST_CATALOGUE_FILE}});
  ASSERT_TRUE(s.ok()) << s.error().full();
  localsvc::LocalService svc = std::move(s).value();

  playback::testing::StartupApp app;
  const player::Status started = app.start(playback::testing::settings_client(svc.url("localhost", ""), "dev-shots"));
  ASSERT_TRUE(started.ok()) << started.error().full();
  ui::AppWindow* win = app.window.get();
  win->set_app_version("0.3.21");
  ASSERT_NO_FATAL_FAILURE(shot_test::show_settings_signed_in(*win));
  ASSERT_TRUE(spin_until([&] { return win->font_cache_size() != ""; }, 20s));
  // The download shown stands for a check under way: holding its flag keeps
  // the start-up check (due 20 s after start, soon on a loaded machine) from
  // ending it.
  app.b->update_checking = true;
  win->set_update_status("Downloading update 0.3.22…");
  win->set_update_ready(false);
  win->set_update_busy(true);
  win->set_update_progress(0.42f);

  QImage en = shot(*win, "settings_en");
  ASSERT_FALSE(en.isNull());
  QQuickItem* card = named(*win, "profile_card");
  ASSERT_NE(card, nullptr);
  const QPointF c = at(card);
  EXPECT_EQ(c.x(), 48);
  EXPECT_EQ(card->width(), 640);
  // The card's fill just inside its border.
  EXPECT_EQ(en.pixelColor(int(c.x()) + 10, int(c.y()) + 6), QColor("#16181F"));
  QQuickItem* button = named(*win, "check_button");
  ASSERT_NE(button, nullptr);
  EXPECT_EQ(button->opacity(), 0.5);

  scroll_settings_to(*win, "devices_header");
  QImage en_lower = shot(*win, "settings_devices_en");
  QQuickItem* rows = named(*win, "settings_device_row");
  ASSERT_NE(rows, nullptr);
  EXPECT_EQ(rows->height(), 68);

  scroll_settings_to(*win, "application_header");
  QImage app_en = shot(*win, "settings_application_en");
  QQuickItem* bar = named(*win, "update_bar");
  ASSERT_NE(bar, nullptr);
  EXPECT_EQ(bar->width(), 600);
  EXPECT_EQ(bar->height(), 6);
  // The fill at 42 %: red at 40 % of the bar, the track at 60 %.
  const QPointF b0 = at(bar);
  EXPECT_EQ(app_en.pixelColor(int(b0.x() + 240), int(b0.y() + 3)), QColor("#E50914"));
  EXPECT_EQ(app_en.pixelColor(int(b0.x() + 360), int(b0.y() + 3)), QColor("#2A2E39"));

  win->i18n().set_lang("cs");
  (void)shot(*win, "settings_application_cs");
  scroll_settings_to(*win, "devices_header");
  QImage cs_lower = shot(*win, "settings_devices_cs");
  EXPECT_NE(en_lower, cs_lower);
  scroll_settings_to(*win, "profile_header");
  QImage cs = shot(*win, "settings_cs");
  ASSERT_FALSE(cs.isNull());
  EXPECT_NE(en, cs);

  app.stop();
}

// The keyboard in the real window: Tab reaches the first switch and rings
// it; Return and keypad Enter each flip it and report the flip.
TEST(SettingsShots, KeyboardFlipsAFocusedSwitch) {
  auto made = playback::testing::window_on(shared_gpu());
  ASSERT_TRUE(made.ok()) << made.error().full();
  std::unique_ptr<ui::AppWindow> win = std::move(made).value();
  int reported = 0;
  win->on_prefs_changed([&] { ++reported; });
  win->set_preferred_hdr(false);
  win->set_screen("catalog");
  win->set_tab("settings");
  win->window()->show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(win->window()));
  win->window()->requestActivate();
  ASSERT_TRUE(QTest::qWaitForWindowActive(win->window(), 10000));
  ASSERT_TRUE(spin_until([&] { return named(*win, "hdr_row") != nullptr; }, 10s));
  QQuickItem* row = named(*win, "hdr_row");
  QQuickItem* toggle = shot_test::find_item(row, "switch");
  QQuickItem* ring = shot_test::find_item(row, "focus_border");
  ASSERT_NE(toggle, nullptr);
  ASSERT_NE(ring, nullptr);
  // A point on the ring's left side, half-way down.
  const QPoint probe = ring->mapToScene(QPointF(0.5, ring->height() / 2)).toPoint();
  const QColor card("#16181F");
  const QImage before = shot(*win, "settings_switch_unfocused");
  EXPECT_EQ(before.pixelColor(probe), card);

  for (int i = 0; i < 20 && !toggle->hasActiveFocus(); ++i) QTest::keyClick(win->window(), Qt::Key_Tab);
  ASSERT_TRUE(toggle->hasActiveFocus()) << "Tab never reached the first switch";
  const QImage focused = shot(*win, "settings_switch_focused");
  const QColor ring_px = focused.pixelColor(probe);
  EXPECT_GT(ring_px.lightness(), 200) << ring_px.name().toStdString();

  QTest::keyClick(win->window(), Qt::Key_Return);
  EXPECT_TRUE(win->preferred_hdr());
  QTest::keyClick(win->window(), Qt::Key_Enter, Qt::KeypadModifier);
  EXPECT_FALSE(win->preferred_hdr());
  EXPECT_EQ(reported, 2);
  EXPECT_TRUE(toggle->hasActiveFocus());
  win->clear_handlers();
}

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  return playback::testing::run_on_shared_gpu(argc, argv);
}

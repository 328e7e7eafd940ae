// The player page in the real window on Vulkan (Mesa lavapipe) under Xvfb:
// controls, the subtitle list with a forced track, the skip button, the
// debug lines and the Czech error overlay, colours probed where the page
// puts them; each shot is saved to QM_UI_SHOTS for a look.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>

#include <QGuiApplication>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTest>

#include "window/app_window.h"
#include "support/shot_support.h"

namespace {

using namespace shot_test;

TEST(PlayerScreenShots, ControlsPickerSkipHudAndErrorOverlay) {
  auto win = open_window("ui_player_shots");
  ASSERT_TRUE(win);
  ui::AppWindow& w = *win;
  ASSERT_EQ(w.window()->size(), QSize(1320, 820));

  w.set_now_playing("The Long Night · S1 E3");
  w.set_duration(3600.f);
  w.set_position(1200.f);
  w.set_position_text("20:00");
  w.set_duration_text("1:00:00");
  w.set_volume(0.6f);
  w.set_subtitle_tracks({{-1, "Off"}, {3, "English"}, {4, "Čeština"}});
  w.set_selected_subtitle(-1);
  w.set_subtitle_label("EN");
  w.set_skip_label("Skip intro");
  w.set_skip_start(1100.f);
  w.set_skip_end(1300.f);
  w.set_screen("player");
  QTest::qWait(100);
  auto* page = w.window()->findChild<QQuickItem*>("player_screen");
  ASSERT_NE(page, nullptr);

  // Controls: bottom panel at 700; play button a 44 circle at (26, 746).
  QImage img = shot(w, "vulkan_player_controls");
  ASSERT_FALSE(img.isNull());
  EXPECT_TRUE(near(img.pixelColor(31, 768), "#E50914", 8));       // play button, left of its triangle
  EXPECT_TRUE(near(img.pixelColor(48, 768), "#FFFFFF", 40));      // the triangle
  EXPECT_TRUE(box_has(img, QRect(98, 722, 500, 10), "#E50914", 8));  // played third of the seek track
  EXPECT_TRUE(box_has(img, QRect(20, 20, 600, 40), "#F5F6F8", 30));  // title text

  page->setProperty("panel", "subs");
  img = shot(w, "vulkan_player_picker");
  // Panel at x 964, y 84, 340 wide; heading red, forced label on the first row.
  EXPECT_TRUE(near(img.pixelColor(1200, 100), "#14161A", 4));
  EXPECT_TRUE(box_has(img, QRect(982, 100, 150, 20), "#E50914", 20));
  page->setProperty("panel", "");

  w.set_debug_lines({{"summary 1080p · 24 fps", 0}, {"video: h264 · 5800 kb/s", 1}, {"audio: aac 2ch", 2},
                     {"event: stalled 1.2 s", 6}});
  w.set_debug_hud(true);
  img = shot(w, "vulkan_player_hud");
  EXPECT_TRUE(box_has(img, QRect(32, 28, 300, 80), "#9CDCFE", 30));
  EXPECT_TRUE(box_has(img, QRect(32, 28, 300, 90), "#FF8A7A", 30));
  w.set_debug_hud(false);

  w.i18n().set_lang("cs");
  w.set_player_loading(true);
  w.set_player_error(true);
  w.set_player_status("Přehrávání se nezdařilo: služba je nedostupná");
  img = still_shot(w, "vulkan_player_error_cs");
  // Dark cover over everything, the red "Try again" and the red message around the middle.
  EXPECT_LT(qGray(img.pixelColor(31, 768).rgb()), 40);
  EXPECT_TRUE(box_has(img, QRect(500, 380, 320, 100), "#E50914", 8));
  EXPECT_TRUE(box_has(img, QRect(300, 360, 720, 60), "#FF5C5C", 30));

  // A cause longer than the page is wide wraps within the page's margins,
  // whole, and the buttons stay under it.
  w.set_player_status(
      "Přehrávání se nezdařilo: manifest: HTTP 503 na https://localhost/api/manifest/movie/4711/dash.mpd?"
      "quality=2160&audio=cs,en&subtitles=cs,en,de — služba je dočasně nedostupná, zkuste to prosím znovu za chvíli");
  img = still_shot(w, "vulkan_player_error_long_cs");
  QQuickItem* status = find_item(page, "overlay_status");
  ASSERT_NE(status, nullptr);
  EXPECT_FALSE(status->property("truncated").toBool());
  EXPECT_GE(status->property("lineCount").toInt(), 2);
  const QRect line = window_rect(status);
  EXPECT_GE(line.left(), 26);
  EXPECT_LE(line.right(), 1320 - 26);
  // No red text in the margins; red text on more than one line.
  EXPECT_FALSE(box_has(img, QRect(0, 300, 24, 300), "#FF5C5C", 30));
  EXPECT_FALSE(box_has(img, QRect(1296, 300, 24, 300), "#FF5C5C", 30));
  QQuickItem* buttons = find_item(page, "overlay_buttons");
  ASSERT_NE(buttons, nullptr);
  EXPECT_GE(window_rect(buttons).top(), line.bottom());
}

}  // namespace

// The sign-in and device-limit pages in the real window on Vulkan (Mesa
// lavapipe) under Xvfb, in both languages: the cards sit where they should,
// in their colours, and each shot is saved to QM_UI_SHOTS for a look.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cmath>
#include <filesystem>
#include <functional>
#include <vector>

#include <QGuiApplication>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTest>

#include "window/app_window.h"
#include "support/shot_support.h"

namespace {

using namespace shot_test;

QImage shot(ui::AppWindow& w, const std::string& name) { return shot_test::still_shot(w, name, 400); }

bool row_has(const QImage& img, int y, int x0, int x1, const char* colour, int slack = 0) {
  return box_has(img, QRect(x0, y, x1 - x0, 1), colour, slack);
}

TEST(SignInPagesShots, BothPagesInBothLanguages) {
  auto win = open_window("ui_sign_in_shots");
  ASSERT_TRUE(win);
  ui::AppWindow& w = *win;
  ASSERT_EQ(w.window()->size(), QSize(1320, 820));

  // Sign-in card: 400 x 430 centred, so x 460..860, y 195..625.
  w.set_username("demo");
  w.set_password("secret");
  w.set_login_status("Wrong username or password");
  QImage img = shot(w, "vulkan_login_en");
  ASSERT_FALSE(img.isNull());
  EXPECT_EQ(img.pixelColor(470, 215).rgb(), QColor("#16181F").rgb());  // card, inside its corner
  EXPECT_EQ(img.pixelColor(460, 410).rgb(), QColor("#2A2E39").rgb());  // left border
  EXPECT_NE(img.pixelColor(450, 410).rgb(), QColor("#16181F").rgb());  // outside: shadow over background
  EXPECT_LT(qGray(img.pixelColor(452, 410).rgb()), qGray(img.pixelColor(300, 410).rgb()));  // darker near the card
  bool button = false, status = false;
  for (int y = 195; y < 625; ++y) {
    button = button || row_has(img, y, 500, 820, "#E50914");
    status = status || row_has(img, y, 500, 820, "#FF5C5C", 12);
  }
  EXPECT_TRUE(button);
  EXPECT_TRUE(status);
  w.i18n().set_lang("cs");
  w.set_login_status("Nesprávné jméno nebo heslo");
  (void)shot(w, "vulkan_login_cs");

  // Device-limit card: 560 x 620 centred, so x 380..940, y 100..720.
  w.i18n().set_lang("en");
  std::vector<ui::DeviceItem> rows;
  auto add = [&](std::string id, std::string nm, std::string detail, bool current) {
    ui::DeviceItem d;
    d.id = std::move(id);
    d.name = std::move(nm);
    d.detail = std::move(detail);
    d.platform = "linux";
    d.current = current;
    d.removable = !current;
    rows.push_back(std::move(d));
  };
  add("me", "Desk", "Linux · PC · 10.0.0.2 · last used 2024-06-01 08:00", true);
  add("tv", "Living room", "Android · TV · 10.0.0.7 · last used 2024-05-20 21:10", false);
  add("phone", "Unknown device", "iOS · Mobile · last used 2024-05-01 12:34", false);
  w.set_devices(std::move(rows));
  w.set_devices_message("Too many devices (409) on https://localhost/api/Device/Remove");
  w.set_screen("devices");
  img = shot(w, "vulkan_devices_en");
  EXPECT_EQ(img.pixelColor(390, 120).rgb(), QColor("#16181F").rgb());
  EXPECT_EQ(img.pixelColor(380, 400).rgb(), QColor("#2A2E39").rgb());
  bool row = false, message = false;
  for (int y = 100; y < 720; ++y) {
    row = row || row_has(img, y, 412, 420, "#1F222B");
    message = message || row_has(img, y, 420, 900, "#FF5C5C", 12);
  }
  EXPECT_TRUE(row);
  EXPECT_TRUE(message);
  w.i18n().set_lang("cs");
  w.set_devices_message("Odebírám…");
  // The rows as the application labels them in Czech: the detail lines are
  // longer, and where the row has room they read whole, date included.
  rows.clear();
  add("me", "Desk", "Linux · PC · 10.0.0.2 · naposledy použito 2026-12-01 08:00", true);
  add("tv", "Obývák", "Android · TV · 192.168.100.107 · naposledy použito 2026-12-01 21:10", false);
  add("phone", "Neznámé zařízení", "iOS · Mobile · naposledy použito 2026-11-30 12:34", false);
  w.set_devices(std::move(rows));
  img = shot(w, "vulkan_devices_cs");
  QQuickItem* list = named(w, "devices_list");
  ASSERT_NE(list, nullptr);
  int seen = 0;
  std::function<void(QQuickItem*)> walk = [&](QQuickItem* at) {
    if (at->objectName() == "detail") {
      ++seen;
      EXPECT_FALSE(at->property("truncated").toBool()) << at->property("text").toString().toStdString();
      // Inside the card's margins and its row.
      const QRect r = window_rect(at);
      EXPECT_GE(r.left(), 380 + 32);
      EXPECT_LE(r.left() + at->property("contentWidth").toReal(), 940 - 32);
      const QRect row = window_rect(at->parentItem()->parentItem());
      EXPECT_GE(r.top(), row.top());
      EXPECT_LE(r.top() + at->property("contentHeight").toReal(), row.bottom() + 1);
    }
    for (QQuickItem* c : at->childItems()) walk(c);
  };
  walk(list);
  EXPECT_EQ(seen, 3);

  // At the smallest size the window allows both pages keep every control
  // in view.
  const QSize smallest = w.window()->minimumSize();
  w.window()->resize(smallest);
  QTest::qWait(100);
  ASSERT_EQ(w.window()->size(), smallest);
  const QRect in_window(QPoint(0, 0), smallest);
  const auto in_view = [&](const char* name) {
    QQuickItem* it = named(w, name);
    return it != nullptr && in_window.contains(window_rect(it));
  };
  (void)shot(w, "vulkan_devices_smallest_cs");
  EXPECT_TRUE(in_view("back_button"));
  EXPECT_TRUE(in_view("devices_list"));
  w.set_screen("login");
  (void)shot(w, "vulkan_login_smallest_cs");
  for (const char* name : {"username_field", "password_field", "sign_in_button", "forgot_password"})
    EXPECT_TRUE(in_view(name)) << name;
}

}  // namespace

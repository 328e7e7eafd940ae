// The shots of the real window on Vulkan (Mesa lavapipe) under Xvfb: grabs
// saved to QM_UI_SHOTS, colour probes that allow for antialiasing, items by
// name; for the page shots, one application per binary and the window shown
// at its start size.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include <QGuiApplication>
#include <QQuickItem>
#include <QQuickWindow>
#include <QCursor>
#include <QScreen>
#include <QTest>
#include <gtest/gtest.h>

#include "support/qt_spin.h"
#include "window/app_window.h"

namespace shot_test {

// Null (with a test failure) when the application or window cannot be made.
// The pointer where it hovers nothing: the X server starts it in the middle
// of the screen, where a page may have a button, and a hovered button is
// drawn in another colour than the one a shot looks for. The top edge's
// middle is bare background on every page.
inline void park_pointer(QQuickWindow& window) {
  const QPoint spot(window.width() / 2, 0);
  QCursor::setPos(window.screen(), window.mapToGlobal(spot));
  QTest::mouseMove(&window, spot);
  QCoreApplication::processEvents();
}

inline std::unique_ptr<ui::AppWindow> open_window(const char* app_name) {
  static int argc = 1;
  static std::string name;
  static char* argv[] = {nullptr, nullptr};
  // Kept to the end of the process: torn down among the statics it crashes.
  static QGuiApplication* app = nullptr;
  if (app == nullptr) {
    name = app_name;
    argv[0] = name.data();
    QQuickWindow::setGraphicsApi(QSGRendererInterface::Vulkan);
    auto made = ui::create_gui_application(argc, argv);
    if (!made) {
      ADD_FAILURE() << made.error().full();
      return nullptr;
    }
    app = std::move(made).value().release();
  }
  auto win = ui::AppWindow::create();
  if (!win) {
    ADD_FAILURE() << win.error().full();
    return nullptr;
  }
  std::unique_ptr<ui::AppWindow> w = std::move(win).value();
  w->window()->show();
  if (!QTest::qWaitForWindowExposed(w->window())) {
    ADD_FAILURE() << "the window was never exposed";
    return nullptr;
  }
  park_pointer(*w->window());
  return w;
}

// Saves `img` as QM_UI_SHOTS/{name}.png when that folder is set.
inline void save_shot(const QImage& img, const std::string& name) {
  const char* dir = std::getenv("QM_UI_SHOTS");
  if (dir == nullptr || img.isNull()) return;
  std::filesystem::create_directories(dir);
  img.save(QString::fromLatin1(dir) + "/" + QString::fromStdString(name) + ".png");
}

// Waits `settle_ms` (past the fades and slides the page starts), grabs and
// saves the grab.
// Turns the event loop until the window has drawn no frame for `quiet`, at
// most `limit`. Qt Quick steps its animations by frames, so on a loaded
// machine a fade takes longer in wall time than its duration: a fixed wait
// alone can catch it half-way.
inline void wait_until_still(QQuickWindow& w, std::chrono::milliseconds quiet = std::chrono::milliseconds(300),
                             std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  using Clock = std::chrono::steady_clock;
  auto last = std::make_shared<std::atomic<Clock::rep>>(Clock::now().time_since_epoch().count());
  const QMetaObject::Connection c = QObject::connect(
      &w, &QQuickWindow::frameSwapped, &w, [last] { *last = Clock::now().time_since_epoch().count(); },
      Qt::DirectConnection);
  const auto end = Clock::now() + limit;
  while (Clock::now() < end && Clock::now() - Clock::time_point(Clock::duration(last->load())) < quiet)
    QTest::qWait(20);
  QObject::disconnect(c);
}

inline QImage shot(QQuickWindow& w, const std::string& name, int settle_ms = 500) {
  QTest::qWait(settle_ms);
  QImage img = w.grabWindow();
  save_shot(img, name);
  return img;
}
inline QImage shot(ui::AppWindow& w, const std::string& name, int settle_ms = 500) {
  return shot(*w.window(), name, settle_ms);
}
// A page shot once what it animates has come to rest: after `settle_ms`
// and then until the window is still (for pages, not for playing video or
// reactions in flight, which never are).
inline QImage still_shot(ui::AppWindow& w, const std::string& name, int settle_ms = 500) {
  QTest::qWait(settle_ms);
  wait_until_still(*w.window());
  QImage img = w.window()->grabWindow();
  save_shot(img, name);
  return img;
}

inline bool near(QColor c, const char* colour, int slack) {
  const QColor want(colour);
  return std::abs(c.red() - want.red()) <= slack && std::abs(c.green() - want.green()) <= slack &&
         std::abs(c.blue() - want.blue()) <= slack;
}

// Whether some pixel of the box (clipped to the image) has this colour.
inline bool box_has(const QImage& img, QRect r, const char* colour, int slack = 0) {
  r = r.intersected(img.rect());
  for (int y = r.top(); y <= r.bottom(); ++y)
    for (int x = r.left(); x <= r.right(); ++x)
      if (near(img.pixelColor(x, y), colour, slack)) return true;
  return false;
}

// By the visual tree: a repeater's delegates are not the window's QObject children.
inline QQuickItem* find_item(QQuickItem* from, const QString& name) {
  if (from == nullptr) return nullptr;
  if (from->objectName() == name) return from;
  for (QQuickItem* child : from->childItems())
    if (QQuickItem* hit = find_item(child, name)) return hit;
  return nullptr;
}

inline QQuickItem* find_item(QQuickItem* from, const char* name) { return find_item(from, QString::fromLatin1(name)); }

inline QQuickItem* named(ui::AppWindow& w, const char* name) {
  return find_item(w.window()->contentItem(), QString::fromLatin1(name));
}

// The item's rectangle in window pixels (the shots are at scale 1).
inline QRect window_rect(QQuickItem* item) {
  const QPointF p = item->mapToScene(QPointF(0, 0));
  return QRect(int(std::round(p.x())), int(std::round(p.y())), int(std::round(item->width())),
               int(std::round(item->height())));
}

// Scrolls the settings page so that `name` is near the top, or as far as
// the page goes (beyond it the first press would pull it back).
inline void scroll_settings_to(ui::AppWindow& w, const char* name) {
  QQuickItem* page = named(w, "settings_page");
  QQuickItem* target = named(w, name);
  if (page == nullptr || target == nullptr) return;
  auto* flick = page->property("contentItem").value<QObject*>();
  const qreal y = target->mapToItem(page, QPointF(0, 0)).y() + flick->property("contentY").toReal() - 20;
  const qreal end = flick->property("contentHeight").toReal() - flick->property("height").toReal();
  flick->setProperty("contentY", std::clamp(y, 0.0, std::max(end, 0.0)));
  QTest::qWait(50);
}

// Shows `w`, signs the demo account in through the form and opens the
// settings tab as the shell's tab bar does, until its device list is in.
inline void show_settings_signed_in(ui::AppWindow& w) {
  using namespace std::chrono_literals;
  w.window()->show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(w.window()));
  w.set_username("demo");
  w.set_password("demo");
  w.invoke_login();
  ASSERT_TRUE(playback::testing::spin_until([&] { return w.screen() == "catalog" && w.profile_email() != ""; }, 30s));
  w.set_tab("settings");
  w.invoke_tab_changed("settings");
  ASSERT_TRUE(playback::testing::spin_until(
      [&] { return !w.settings_devices_model().rows().empty() && !w.settings_devices_loading(); }, 20s));
}

}  // namespace shot_test

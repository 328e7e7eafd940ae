// The window's first size on the screen it opens on, under Xvfb + lavapipe:
// run once at the desktop's own scale and once with QT_SCALE_FACTOR=2, where
// the preferred 1320x820 is larger than the screen's free area.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include <QGuiApplication>
#include <QQuickItem>
#include <QQuickWindow>
#include <QScreen>
#include <QTest>

#include "window/app_window.h"

namespace {

QQuickItem* find_item(QQuickItem* from, const QString& name) {
  if (from == nullptr) return nullptr;
  if (from->objectName() == name) return from;
  for (QQuickItem* child : from->childItems())
    if (QQuickItem* hit = find_item(child, name)) return hit;
  return nullptr;
}

TEST(FirstSize, TheWindowAndTheTopBarsButtonsFitTheScreen) {
  static int argc = 1;
  static char name[] = "ui_first_size_tests";
  static char* argv[] = {name, nullptr};
  QQuickWindow::setGraphicsApi(QSGRendererInterface::Vulkan);
  auto app = ui::create_gui_application(argc, argv);
  ASSERT_TRUE(app) << app.error().full();
  auto win = ui::AppWindow::create();
  ASSERT_TRUE(win) << win.error().full();
  ui::AppWindow& w = **win;
  w.set_screen("catalog");
  w.window()->show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(w.window()));
  QTest::qWait(200);

  QScreen* screen = w.window()->screen();
  ASSERT_NE(screen, nullptr);
  const QRect free = screen->availableGeometry();
  const QRect frame(w.window()->position(), w.window()->size());
  SCOPED_TRACE(testing::Message() << "screen " << free.width() << "x" << free.height() << " at scale "
                                  << w.window()->devicePixelRatio() << ", window " << frame.width() << "x"
                                  << frame.height());
  EXPECT_TRUE(free.contains(frame));
  // What the screen shows in its own pixels.
  const qreal dpr = w.window()->devicePixelRatio();
  EXPECT_LE(frame.width() * dpr, screen->geometry().width() * dpr + 0.5);
  // The preferred size where it fits; else the screen's free area.
  const QSize preferred(1320, 820);
  EXPECT_EQ(frame.size(), preferred.boundedTo(free.size()));

  // The right end of the catalogue's top bar is on the screen.
  for (const char* button : {"button_party", "button_search", "button_settings"}) {
    QQuickItem* item = find_item(w.window()->contentItem(), QString::fromLatin1(button));
    ASSERT_NE(item, nullptr) << button;
    const QRectF at = item->mapRectToScene(QRectF(0, 0, item->width(), item->height()));
    const QRect global(w.window()->mapToGlobal(at.topLeft().toPoint()), at.size().toSize());
    EXPECT_TRUE(free.contains(global)) << button << " at " << global.x() << "," << global.y();
  }
  if (const char* dir = std::getenv("QM_UI_SHOTS")) {
    std::filesystem::create_directories(dir);
    w.window()->grabWindow().save(QString::fromLatin1(dir) + "/first_size_" + QString::number(free.width()) + "x" +
                                  QString::number(free.height()) + ".png");
  }
}

}  // namespace

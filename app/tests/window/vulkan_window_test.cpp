// The real window on a Vulkan device under Xvfb + lavapipe: it opens at
// 1320x820 and draws the shell's colours.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include <QGuiApplication>
#include <QQuickWindow>
#include <QTest>

#include "window/app_window.h"

namespace {

TEST(VulkanWindow, OpensAtItsSizeAndDrawsTheCatalogueShell) {
  // QGuiApplication keeps referring to argc and argv for as long as it lives, so they have static
  // storage, and argv ends in a null pointer as it would in main.
  static int argc = 1;
  static char name[] = "ui_vulkan_tests";
  static char* argv[] = {name, nullptr};
  // Has to come before the first QQuickWindow is constructed, because the graphics API is fixed
  // from then on. The check of graphicsApi() below catches a fallback to another backend.
  QQuickWindow::setGraphicsApi(QSGRendererInterface::Vulkan);
  auto app = ui::create_gui_application(argc, argv);
  ASSERT_TRUE(app) << app.error().full();
  auto win = ui::AppWindow::create();
  ASSERT_TRUE(win) << win.error().full();
  ui::AppWindow& w = **win;
  w.window()->show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(w.window()));
  EXPECT_EQ(w.window()->rendererInterface()->graphicsApi(), QSGRendererInterface::Vulkan);
  EXPECT_EQ(w.window()->size(), QSize(1320, 820));
  w.set_screen("catalog");
  w.set_update_ready(true);
  QTest::qWait(300);
  const QImage img = w.window()->grabWindow();
  ASSERT_FALSE(img.isNull());
  // The picture is saved only when the variable is set; the pixel checks below run either way.
  if (const char* dir = std::getenv("QM_UI_SHOTS")) {
    std::filesystem::create_directories(dir);
    img.save(QString::fromLatin1(dir) + "/vulkan_catalog.png");
  }
  EXPECT_EQ(img.pixelColor(5, 5).rgb(), QColor("#101218").rgb());
  EXPECT_EQ(img.pixelColor(5, 63).rgb(), QColor("#2A2E39").rgb());
  EXPECT_EQ(img.pixelColor(600, 700).rgb(), QColor("#0B0B0F").rgb());  // below the home page's hero
}

}  // namespace

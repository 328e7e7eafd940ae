// Qt Quick asks hidden items for their nodes too. A hidden painted item (a
// poster far off its view, a slide not shown, a card's resting shadow) must
// make none, so nothing is filled, painted or uploaded for it; shown, it
// paints.
#include <gtest/gtest.h>

#include <memory>

#include <QImage>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <private/qquickitem_p.h>

#include "ui_test_app.h"
#include "window_module.h"

namespace {

TEST(HiddenPaint, AHiddenPaintedItemMakesNoNodeUntilShown) {
  ui_test::app();
  QQmlEngine engine;
  ui::prepare_engine(engine);
  QQmlComponent c(&engine);
  c.setData(R"(import QtQuick
import Quellmont
Item {
    width: 240
    height: 120
    Picture { objectName: "picture"; width: 60; height: 60; cover: false; visible: false }
    GradientBox {
        objectName: "gradient"; x: 80; width: 60; height: 60; visible: false
        colors: ["#ff0000", "#ff0000"]; positions: [0, 1]
    }
    ShadowBox { objectName: "shadow"; x: 140; width: 100; height: 100; inset: 20; blur: 10; visible: false }
})",
            QUrl("qrc:/hidden_paint.qml"));
  std::unique_ptr<QObject> made(c.create());
  ASSERT_TRUE(made) << c.errorString().toStdString();
  auto* root = qobject_cast<QQuickItem*>(made.get());
  QQuickWindow window;
  window.resize(240, 120);
  root->setParentItem(window.contentItem());
  window.show();
  QImage green(8, 8, QImage::Format_RGBA8888);
  green.fill(QColor(0, 255, 0));
  const char* names[] = {"picture", "gradient", "shadow"};
  std::vector<QQuickItem*> items;
  for (const char* n : names) {
    items.push_back(ui_test::find_item(root, QString::fromLatin1(n)));
    ASSERT_NE(items.back(), nullptr) << n;
  }
  items[0]->setProperty("image", green);
  (void)window.grabWindow();
  for (std::size_t i = 0; i < items.size(); ++i)
    EXPECT_EQ(QQuickItemPrivate::get(items[i])->paintNode, nullptr) << names[i] << " hidden";

  for (QQuickItem* it : items) it->setVisible(true);
  const QImage shown = window.grabWindow();
  for (std::size_t i = 0; i < items.size(); ++i)
    EXPECT_NE(QQuickItemPrivate::get(items[i])->paintNode, nullptr) << names[i] << " shown";
  EXPECT_EQ(shown.pixelColor(30, 30), QColor(0, 255, 0));
  EXPECT_EQ(shown.pixelColor(110, 30), QColor(255, 0, 0));
}

}  // namespace

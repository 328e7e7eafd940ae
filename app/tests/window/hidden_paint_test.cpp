// Qt Quick asks hidden items for their nodes too. A hidden painted item (a
// poster far off its view, a slide not shown, a card's resting shadow) must
// make none, so nothing is filled, painted or uploaded for it; shown, it
// paints.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>

#include <QImage>
#include <QPainter>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <private/qquickitem_p.h>

#include "painted_shapes.h"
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

// The player page's overlay gives its shadows (blur 18) a 26 px margin, not
// the usual 40, so that less is drawn over the video in every frame: the
// pixels must be the same, the wider margin's outer band empty.
TEST(HiddenPaint, AShadowsNarrowMarginDrawsTheSamePixels) {
  ui_test::app();
  auto painted = [](qreal inset, QSizeF box) {
    ui::ShadowBox shadow;
    shadow.set_inset(inset);
    shadow.set_radius(12);
    shadow.set_blur(18);
    shadow.set_color(QColor(0, 0, 0, 0x80));
    shadow.setSize(box + QSizeF(2 * inset, 2 * inset));
    QImage img(int(std::ceil(shadow.width())), int(std::ceil(shadow.height())), QImage::Format_ARGB32_Premultiplied);
    img.fill(Qt::transparent);
    QPainter p(&img);
    shadow.paint(&p);
    return img;
  };
  for (const QSizeF box : {QSizeF(321, 44), QSizeF(460, 52), QSizeF(90, 44)}) {
    SCOPED_TRACE(testing::Message() << box.width() << "x" << box.height());
    const QImage wide = painted(40, box), narrow = painted(26, box);
    const QRect inner(14, 14, narrow.width(), narrow.height());
    EXPECT_EQ(wide.copy(inner), narrow);
    QImage band = wide;
    QImage clear(wide.size(), wide.format());
    clear.fill(Qt::transparent);
    {
      QPainter p(&band);
      p.setCompositionMode(QPainter::CompositionMode_Source);
      p.fillRect(inner, Qt::transparent);
    }
    EXPECT_EQ(band, clear) << "the shadow reaches past 26 px";
  }
}

}  // namespace

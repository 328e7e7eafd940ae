// Drives a real window as a user would: finds shown items by objectName in
// the visual tree (repeated delegates are not QObject children), clicks
// their centres, presses keys and types, letting the event loop run after.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include <QQuickItem>
#include <QQuickWindow>
#include <QTest>
#include <gtest/gtest.h>

#include "support/qt_spin.h"

namespace playback::testing {

// Every shown item of that objectName below `from`.
inline void collect(QQuickItem* from, const QString& name, std::vector<QQuickItem*>& out) {
  if (from == nullptr || !from->isVisible()) return;
  if (from->objectName() == name) out.push_back(from);
  for (QQuickItem* c : from->childItems()) collect(c, name, out);
}

class WindowDriver {
 protected:
  virtual ~WindowDriver() = default;
  virtual QQuickWindow* native() const = 0;

  std::vector<QQuickItem*> all(const char* name, QQuickItem* within = nullptr) const {
    std::vector<QQuickItem*> out;
    collect(within ? within : native()->contentItem(), QString::fromLatin1(name), out);
    return out;
  }
  QQuickItem* find(const char* name) const {
    auto v = all(name);
    return v.empty() ? nullptr : v.front();
  }
  // The item of that name inside the one named `within`.
  QQuickItem* find_in(const char* within, const char* name) const {
    for (QQuickItem* outer : all(within)) {
      auto v = all(name, outer);
      if (!v.empty()) return v.front();
    }
    return nullptr;
  }

  static QPoint centre(QQuickItem* item) {
    return item->mapToScene(QPointF(item->width() / 2, item->height() / 2)).toPoint();
  }
  static QRectF scene_rect(QQuickItem* item) {
    return item->mapRectToScene(QRectF(0, 0, item->width(), item->height()));
  }
  // The item's centre shows: inside the window and every clipping ancestor.
  bool in_view(QQuickItem* item) const {
    const QPointF c = centre(item);
    if (!QRectF(0, 0, native()->width(), native()->height()).contains(c)) return false;
    for (QQuickItem* p = item->parentItem(); p != nullptr; p = p->parentItem())
      if (p->clip() && !scene_rect(p).contains(c)) return false;
    return true;
  }

  // A click where a user could make it: on a shown item whose centre is in view.
  void click(QQuickItem* item) {
    click_now(item);
    spin_for(std::chrono::milliseconds(50));
  }
  // The same without turning the event loop after it: what the click itself
  // changed can be read before anything it started has moved on.
  void click_now(QQuickItem* item) {
    ASSERT_NE(item, nullptr);
    ASSERT_TRUE(in_view(item)) << item->objectName().toStdString() << " is out of view";
    QTest::mouseClick(native(), Qt::LeftButton, Qt::NoModifier, centre(item));
  }
  void click_at(QPoint at) {
    QTest::mouseClick(native(), Qt::LeftButton, Qt::NoModifier, at);
    spin_for(std::chrono::milliseconds(50));
  }
  void key(Qt::Key k) {
    QTest::keyClick(native(), k);
    spin_for(std::chrono::milliseconds(30));
  }
  void type(std::string_view text) {
    for (char c : text) QTest::keyClick(native(), c);
    spin_for(std::chrono::milliseconds(20));
  }
};

}  // namespace playback::testing

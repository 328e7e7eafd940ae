// One QGuiApplication for the whole test binary (offscreen platform).
#pragma once

#include <QGuiApplication>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTest>

#include "support/offscreen_app.h"
#include "window/app_window.h"

namespace ui_test {

inline QGuiApplication& app() { return test_support::offscreen_app({.name = "ui_tests", .ui_poster = false}); }

inline std::unique_ptr<ui::AppWindow> make_window() {
  app();
  auto w = ui::AppWindow::create();
  if (!w) ADD_FAILURE() << w.error().full();
  return w ? std::move(w).value() : nullptr;
}

// Lets deferred work run (page conditions, bindings, deleteLater) and lays
// out and draws every shown window once, as the next frame would.
inline void settle() {
  for (int i = 0; i < 3; ++i) {
    QCoreApplication::processEvents();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    for (QWindow* w : QGuiApplication::topLevelWindows()) {
      if (auto* q = qobject_cast<QQuickWindow*>(w); q != nullptr && q->isVisible()) (void)q->grabWindow();
    }
  }
}

// Finds an item by objectName in the visual tree (repeated delegates are
// not QObject children of anything).
inline QQuickItem* find_item(QQuickItem* from, const QString& name) {
  if (from == nullptr) return nullptr;
  if (from->objectName() == name) return from;
  for (QQuickItem* child : from->childItems()) {
    if (QQuickItem* hit = find_item(child, name)) return hit;
  }
  return nullptr;
}

}  // namespace ui_test

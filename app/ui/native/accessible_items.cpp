#include "accessible_items.h"

#include <QAccessible>
#include <QQuickItem>
#include <QtQuick/private/qaccessiblequickitem_p.h>
#include <QtQuick/private/qquickitem_p.h>

namespace ui {

namespace {

class ItemWithEnabledState final : public QAccessibleQuickItem {
 public:
  using QAccessibleQuickItem::QAccessibleQuickItem;
  QAccessible::State state() const override {
    QAccessible::State st = QAccessibleQuickItem::state();
    if (!item()->isEnabled()) st.disabled = true;
    return st;
  }
};

// Asked before the toolkit's factory, with the same class name it answers:
// the same items get the same interface, with the enabled state added.
QAccessibleInterface* item_factory(const QString& class_name, QObject* object) {
  if (class_name != QLatin1String("QQuickItem")) return nullptr;
  auto* item = qobject_cast<QQuickItem*>(object);
  if (item == nullptr || !QQuickItemPrivate::get(item)->isAccessible) return nullptr;
  return new ItemWithEnabledState(item);
}

}  // namespace

void install_accessible_items() {
  // Factories installed last are asked first.
  QAccessible::installFactory(item_factory);
}

}  // namespace ui

#include "model_rows.h"

#include <QAbstractItemModel>
#include <QJSValue>

namespace ui {

ModelRows::ModelRows(QObject* parent) : QObject(parent) {}

void ModelRows::set_model(const QVariant& model) {
  if (items_) disconnect(items_, nullptr, this, nullptr);
  model_ = model;
  items_ = nullptr;
  list_.clear();
  if (auto* m = qvariant_cast<QAbstractItemModel*>(model)) {
    items_ = m;
  } else if (auto* o = qvariant_cast<QObject*>(model)) {
    items_ = qobject_cast<QAbstractItemModel*>(o);
  } else if (model.canConvert<QJSValue>() && model.value<QJSValue>().isArray()) {
    list_ = model.value<QJSValue>().toVariant().toList();
  } else if (model.metaType().id() == QMetaType::QVariantList) {
    list_ = model.toList();
  }
  if (items_) {
    const auto on_change = [this] { changed(); };
    connect(items_, &QAbstractItemModel::modelReset, this, on_change);
    connect(items_, &QAbstractItemModel::rowsInserted, this, on_change);
    connect(items_, &QAbstractItemModel::rowsRemoved, this, on_change);
    connect(items_, &QAbstractItemModel::rowsMoved, this, on_change);
    connect(items_, &QAbstractItemModel::layoutChanged, this, on_change);
    connect(items_, &QAbstractItemModel::dataChanged, this, on_change);
    connect(items_, &QObject::destroyed, this, [this] {
      items_ = nullptr;
      changed();
    });
  }
  Q_EMIT model_changed();
  changed();
}

int ModelRows::count() const {
  if (items_) return items_->rowCount();
  return static_cast<int>(list_.size());
}

QVariantMap ModelRows::at(int index) const {
  QVariantMap row;
  if (index < 0 || index >= count()) return row;
  if (!items_) {
    const QVariant& v = list_.at(index);
    return v.metaType().id() == QMetaType::QVariantMap ? v.toMap() : row;
  }
  const QModelIndex at = items_->index(index, 0);
  const auto roles = items_->roleNames();
  for (auto it = roles.cbegin(); it != roles.cend(); ++it)
    row.insert(QString::fromUtf8(it.value()), items_->data(at, it.key()));
  return row;
}

void ModelRows::changed() {
  const int n = count();
  ++revision_;
  if (n != count_) {
    count_ = n;
    Q_EMIT count_changed();
  }
  Q_EMIT revision_changed();
}

}  // namespace ui

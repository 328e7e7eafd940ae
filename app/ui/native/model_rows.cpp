/*
 * Gives access by index to rows held in either an item model or a plain list, and offers a
 * separate model whose rows are their own indices. set_model() picks the source and routes an item
 * model's signals to changed(), which raises the revision and announces a new count. The shown
 * range goes to sources that implement ShownRows, and is withdrawn before the source is swapped or
 * the reader destroyed.
 */
#include "model_rows.h"

#include <algorithm>

#include <QAbstractItemModel>
#include <QJSValue>

#include "window/window_rows.h"

namespace ui {

namespace {
// Null for a model that does not implement ShownRows, which callers then skip.
ShownRows* shown_rows_of(QAbstractItemModel* m) { return dynamic_cast<ShownRows*>(m); }
}  // namespace

ModelRows::ModelRows(QObject* parent) : QObject(parent) {}

ModelRows::~ModelRows() { forget_shown(); }

void ModelRows::set_shown_first(int first) {
  if (first == shown_first_) return;
  shown_first_ = first;
  Q_EMIT shown_changed();
  tell_shown();
}

void ModelRows::set_shown_count(int count) {
  if (count == shown_count_) return;
  shown_count_ = count;
  Q_EMIT shown_changed();
  tell_shown();
}

void ModelRows::tell_shown() {
  if (shown_count_ < 0) {
    forget_shown();
    return;
  }
  if (ShownRows* s = items_ ? shown_rows_of(items_) : nullptr) s->set_shown(this, shown_first_, shown_count_);
}

void ModelRows::forget_shown() {
  if (ShownRows* s = items_ ? shown_rows_of(items_) : nullptr) s->forget_view(this);
}

void ModelRows::set_model(const QVariant& model) {
  // Must run while items_ still points at the old source, or that source would keep this view's
  // range.
  forget_shown();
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
    // list_ is empty whenever an item model was the source, so its destruction is reported as zero
    // rows.
    connect(items_, &QObject::destroyed, this, [this] {
      items_ = nullptr;
      changed();
    });
  }
  Q_EMIT model_changed();
  changed();
  tell_shown();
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
    // An element that is not a map gives an empty row, just as a bad index does.
    return v.metaType().id() == QMetaType::QVariantMap ? v.toMap() : row;
  }
  const QModelIndex at = items_->index(index, 0);
  const auto roles = items_->roleNames();
  for (auto it = roles.cbegin(); it != roles.cend(); ++it)
    row.insert(QString::fromUtf8(it.value()), items_->data(at, it.key()));
  return row;
}

void ModelRows::changed() {
  // count_ is the number last announced, while count() asks the source. Both fields are updated
  // before the signals, so a handler of either one sees the new state.
  const int n = count();
  ++revision_;
  if (n != count_) {
    count_ = n;
    Q_EMIT count_changed();
  }
  Q_EMIT revision_changed();
}

RowCount::RowCount(QObject* parent) : QAbstractListModel(parent) {}

void RowCount::set_count(int count) {
  count = std::max(0, count);
  if (count == count_) return;
  // Going from 3 to 5 inserts rows 3 and 4, and going back removes the same two. count_ has to
  // change between the begin and end calls, because views read rowCount() again after the end
  // call.
  if (count > count_) {
    beginInsertRows({}, count_, count - 1);
    count_ = count;
    endInsertRows();
  } else {
    beginRemoveRows({}, count, count_ - 1);
    count_ = count;
    endRemoveRows();
  }
  Q_EMIT count_changed();
}

int RowCount::rowCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : count_; }

QVariant RowCount::data(const QModelIndex& index, int role) const {
  if (!index.isValid() || index.row() >= count_ || role != Qt::DisplayRole) return {};
  return index.row();
}

}  // namespace ui

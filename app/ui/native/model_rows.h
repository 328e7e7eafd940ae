// "ModelRows" in QML: reads the rows of a list model by index, for the grids
// that lay their cells out by row and column rather than by delegate.
//
// `model` takes a QAbstractItemModel (the window's row models, ListModel) or
// a JS array. `count` follows inserts, removals and resets; `revision` grows
// on every change, including a row changed in place, so a binding that reads
// it re-reads its row. `shown_first` and `shown_count` tell a window row
// model which of its rows this view shows (count -1, the default: the view
// does not say), so that rows far away can let their pictures go.
//
// "RowCount" in QML: a list of `count` rows, each its own index, for a
// Repeater that keeps its delegates when the count changes: a larger count
// inserts rows at the end, a smaller one removes them there (a number as a
// Repeater's model builds every delegate again on each change).
//
// Thread: event-loop thread only.
#pragma once

#include <QAbstractListModel>
#include <QObject>
#include <QPointer>
#include <QVariant>
#include <QVariantList>
#include <QVariantMap>
#include <QtQml/qqmlregistration.h>

class QAbstractItemModel;

namespace ui {

class ModelRows : public QObject {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(QVariant model READ model WRITE set_model NOTIFY model_changed)
  Q_PROPERTY(int count READ count NOTIFY count_changed)
  Q_PROPERTY(int revision READ revision NOTIFY revision_changed)
  Q_PROPERTY(int shown_first READ shown_first WRITE set_shown_first NOTIFY shown_changed)
  Q_PROPERTY(int shown_count READ shown_count WRITE set_shown_count NOTIFY shown_changed)

 public:
  explicit ModelRows(QObject* parent = nullptr);
  ~ModelRows() override;

  QVariant model() const { return model_; }
  void set_model(const QVariant& model);
  int count() const;
  int revision() const { return revision_; }
  int shown_first() const { return shown_first_; }
  int shown_count() const { return shown_count_; }
  void set_shown_first(int first);
  void set_shown_count(int count);

  // The row at index as a map from role (field) names to values; an empty
  // map when there is no such row.
  Q_INVOKABLE QVariantMap at(int index) const;

 Q_SIGNALS:
  void model_changed();
  void count_changed();
  void revision_changed();
  void shown_changed();

 private:
  void changed();
  void tell_shown();
  void forget_shown();

  QVariant model_;
  QPointer<QAbstractItemModel> items_;
  QVariantList list_;
  int count_ = 0;
  int revision_ = 0;
  int shown_first_ = 0;
  int shown_count_ = -1;
};

class RowCount : public QAbstractListModel {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(int count READ count WRITE set_count NOTIFY count_changed)

 public:
  explicit RowCount(QObject* parent = nullptr);

  int count() const { return count_; }
  // Negative counts as 0.
  void set_count(int count);

  int rowCount(const QModelIndex& parent = {}) const override;
  QVariant data(const QModelIndex& index, int role) const override;

 Q_SIGNALS:
  void count_changed();

 private:
  int count_ = 0;
};

}  // namespace ui

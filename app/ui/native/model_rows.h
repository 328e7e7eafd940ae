// "ModelRows" in QML: reads the rows of a list model by index, for the grids
// that lay their cells out by row and column rather than by delegate.
//
// `model` takes a QAbstractItemModel (the window's row models, ListModel) or
// a JS array. `count` follows inserts, removals and resets; `revision` grows
// on every change, including a row changed in place, so a binding that reads
// it re-reads its row.
//
// Thread: event-loop thread only.
#pragma once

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

 public:
  explicit ModelRows(QObject* parent = nullptr);

  QVariant model() const { return model_; }
  void set_model(const QVariant& model);
  int count() const;
  int revision() const { return revision_; }

  // The row at index as a map from role (field) names to values; an empty
  // map when there is no such row.
  Q_INVOKABLE QVariantMap at(int index) const;

 Q_SIGNALS:
  void model_changed();
  void count_changed();
  void revision_changed();

 private:
  void changed();

  QVariant model_;
  QPointer<QAbstractItemModel> items_;
  QVariantList list_;
  int count_ = 0;
  int revision_ = 0;
};

}  // namespace ui

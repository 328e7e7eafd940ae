// "PartyEmoji": one of the watch party's built-in reaction pictures, scaled
// to fill the item. The picture is chosen by exact name from the eight the
// module carries; any other name shows the clapping hands, so no received
// text ever selects a file.
//
// Thread: event-loop thread; paint() may run on a window's render thread
// while that thread is blocked for synchronisation.
#pragma once

#include <QQuickPaintedItem>
#include <QString>
#include <QtQml/qqmlregistration.h>

namespace ui {

class PartyEmoji : public QQuickPaintedItem {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(QString reaction READ reaction WRITE set_reaction NOTIFY reaction_changed)
  // The resource drawn for `reaction` (what the tests compare).
  Q_PROPERTY(QString source READ source NOTIFY reaction_changed)

 public:
  explicit PartyEmoji(QQuickItem* parent = nullptr);
  QString reaction() const { return reaction_; }
  void set_reaction(const QString& v);
  QString source() const { return source_; }
  void paint(QPainter* painter) override;

  // The resource path of the picture for a reaction name.
  static QString picture_for(const QString& reaction);

 Q_SIGNALS:
  void reaction_changed();

 private:
  QString reaction_;
  QString source_;
};

}  // namespace ui

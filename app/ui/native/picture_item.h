// "Picture" in QML: draws a decoded QImage held in a property (posters,
// backdrops, portraits come from the image cache as pictures, not URLs).
//
// Thread: event-loop thread; the scene graph calls paint() while that thread
// is blocked for synchronisation, so the image needs no lock.
#pragma once

#include <QImage>
#include <QQuickPaintedItem>
#include <QVariant>
#include <QtQml/qqmlregistration.h>

namespace ui {

class PictureItem : public QQuickPaintedItem {
  Q_OBJECT
  QML_NAMED_ELEMENT(Picture)
  // A QImage; anything else (undefined while a picture is missing) draws nothing.
  Q_PROPERTY(QVariant image READ image_variant WRITE set_image_variant NOTIFY image_changed)
  // true: keep the aspect ratio and fill the item, cropping the overflow;
  // false: stretch to the item.
  Q_PROPERTY(bool cover READ cover WRITE set_cover NOTIFY cover_changed)
  // Corner radius of a rounded clip of the picture; 0 draws square corners.
  Q_PROPERTY(qreal radius READ radius WRITE set_radius NOTIFY radius_changed)

 public:
  explicit PictureItem(QQuickItem* parent = nullptr);

  QImage image() const { return image_; }
  void set_image(const QImage& image);
  QVariant image_variant() const { return image_; }
  void set_image_variant(const QVariant& v) { set_image(v.value<QImage>()); }
  bool cover() const { return cover_; }
  void set_cover(bool cover);
  qreal radius() const { return radius_; }
  void set_radius(qreal radius);

  void paint(QPainter* painter) override;

 protected:
  // Hidden, it neither paints nor uploads: Qt Quick asks a hidden item for
  // its node too, and a painted item would fill, paint and upload an image
  // nobody sees. Shown again, it paints.
  QSGNode* updatePaintNode(QSGNode* old, UpdatePaintNodeData* data) override;
  void itemChange(ItemChange change, const ItemChangeData& value) override;

 Q_SIGNALS:
  void image_changed();
  void cover_changed();
  void radius_changed();

 private:
  QImage image_;
  bool cover_ = true;
  qreal radius_ = 0;
};

}  // namespace ui

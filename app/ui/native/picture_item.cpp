/*
 * Draws a QImage into a Qt Quick item, either stretched or cropped to fill, with optionally
 * rounded corners. Each setter drops a value already held, otherwise stores it, emits its signal
 * and calls update(); the scene graph then comes back through updatePaintNode() to paint(), which
 * reads the stored fields.
 */
#include "picture_item.h"

#include <algorithm>

#include <QPainter>
#include <QPainterPath>

namespace ui {

PictureItem::PictureItem(QQuickItem* parent) : QQuickPaintedItem(parent) {
  setAntialiasing(true);
}

void PictureItem::set_image(const QImage& image) {
  // Compares keys, not pixels: copies sharing one buffer count as the same picture, while equal
  // pixels in a separate buffer repaint.
  if (image.cacheKey() == image_.cacheKey()) return;
  image_ = image;
  // The picture's own size, for a layout that does not size the item.
  setImplicitSize(image_.width(), image_.height());
  Q_EMIT image_changed();
  update();
}

void PictureItem::set_cover(bool cover) {
  if (cover == cover_) return;
  cover_ = cover;
  Q_EMIT cover_changed();
  update();
}

void PictureItem::set_radius(qreal radius) {
  if (radius == radius_) return;
  radius_ = radius;
  Q_EMIT radius_changed();
  update();
}

QSGNode* PictureItem::updatePaintNode(QSGNode* old, UpdatePaintNodeData* data) {
  return isVisible() ? QQuickPaintedItem::updatePaintNode(old, data) : old;
}

void PictureItem::itemChange(ItemChange change, const ItemChangeData& value) {
  // A change made while hidden was skipped by updatePaintNode(), so becoming visible has to
  // request a new pass.
  if (change == ItemVisibleHasChanged && value.boolValue) update();
  QQuickPaintedItem::itemChange(change, value);
}

void PictureItem::paint(QPainter* painter) {
  if (image_.isNull() || width() <= 0 || height() <= 0) return;
  painter->setRenderHint(QPainter::SmoothPixmapTransform, true);
  const QRectF target(0, 0, width(), height());
  if (radius_ > 0) {
    painter->setRenderHint(QPainter::Antialiasing, true);
    QPainterPath clip;
    // Capped at half the shorter side: radius 40 on a 100 x 60 item becomes 30.
    const qreal r = std::min({radius_, width() / 2, height() / 2});
    clip.addRoundedRect(target, r, r);
    painter->setClipPath(clip);
  }
  if (!cover_) {
    painter->drawImage(target, image_);
    return;
  }
  // Crop the source to the target's aspect ratio, centred.
  const qreal sw = image_.width(), sh = image_.height();
  // The larger ratio covers both axes. A 200 x 100 image in a 100 x 100 item gives max(0.5, 1) =
  // 1, so the source is 100 x 100 starting at x = 50.
  const qreal scale = std::max(width() / sw, height() / sh);
  const qreal cw = width() / scale, ch = height() / scale;
  const QRectF source((sw - cw) / 2, (sh - ch) / 2, cw, ch);
  painter->drawImage(target, image_, source);
}

}  // namespace ui

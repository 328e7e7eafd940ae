// Painted shapes the markup needs where the scene graphs differ: soft
// shadows, angled gradients with rounded corners and vector icons are drawn
// with QPainter into the item's texture, so the software and the Vulkan
// scene graph show the same pixels.
//
// Thread: event-loop thread; paint() may run on a window's render thread
// while that thread is blocked for synchronisation, so the properties need
// no lock (the shadow cache, shared by all windows, has one).
#pragma once

#include <QColor>
#include <QFont>
#include <QRectF>
#include <QPainterPath>
#include <QQuickPaintedItem>
#include <QString>
#include <QVariantList>
#include <QtQml/qqmlregistration.h>

namespace ui {

// "ShadowBox": the blurred shadow of a rounded rectangle that sits `inset`
// logical pixels inside the item on every side (so the blur has room).
// blur is the blur radius (Gaussian sigma = blur / 2); 0 draws nothing,
// the shape itself being covered by what casts the shadow.
class ShadowBox : public QQuickPaintedItem {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(qreal inset READ inset WRITE set_inset NOTIFY shape_changed)
  Q_PROPERTY(qreal radius READ radius WRITE set_radius NOTIFY shape_changed)
  Q_PROPERTY(qreal blur READ blur WRITE set_blur NOTIFY shape_changed)
  Q_PROPERTY(QColor color READ color WRITE set_color NOTIFY shape_changed)

 public:
  explicit ShadowBox(QQuickItem* parent = nullptr);
  qreal inset() const { return inset_; }
  void set_inset(qreal v);
  qreal radius() const { return radius_; }
  void set_radius(qreal v);
  qreal blur() const { return blur_; }
  void set_blur(qreal v);
  QColor color() const { return color_; }
  void set_color(const QColor& v);
  void paint(QPainter* painter) override;

 protected:
  // Hidden, it neither paints nor uploads (as PictureItem).
  QSGNode* updatePaintNode(QSGNode* old, UpdatePaintNodeData* data) override;
  void itemChange(ItemChange change, const ItemChangeData& value) override;

 Q_SIGNALS:
  void shape_changed();

 private:
  qreal inset_ = 40;
  qreal radius_ = 0;
  qreal blur_ = 0;
  QColor color_ = Qt::black;
};

// Shadows drawn once are kept for the next box of the same shape, up to
// this many bytes of pixels (a hover's frames each have a shape of their
// own; a fixed number of them would hold megabytes no box shows).
inline constexpr qsizetype kShadowCacheBytes = 4 << 20;
// The bytes of pixels the kept shadows hold now.
qsizetype shadow_cache_bytes();

// "GradientBox": a rounded rectangle filled with a linear gradient at a
// CSS angle (0 = bottom to top, 90 = left to right, 180 = top to bottom);
// the gradient line runs through the centre and reaches the corners.
// `colors` and `positions` are the stops, paired by index.
class GradientBox : public QQuickPaintedItem {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(qreal radius READ radius WRITE set_radius NOTIFY fill_changed)
  Q_PROPERTY(qreal angle READ angle WRITE set_angle NOTIFY fill_changed)
  Q_PROPERTY(QVariantList colors READ colors WRITE set_colors NOTIFY fill_changed)
  Q_PROPERTY(QVariantList positions READ positions WRITE set_positions NOTIFY fill_changed)

 public:
  explicit GradientBox(QQuickItem* parent = nullptr);
  qreal radius() const { return radius_; }
  void set_radius(qreal v);
  qreal angle() const { return angle_; }
  void set_angle(qreal v);
  QVariantList colors() const { return colors_; }
  void set_colors(const QVariantList& v);
  QVariantList positions() const { return positions_; }
  void set_positions(const QVariantList& v);
  void paint(QPainter* painter) override;

 protected:
  // Hidden, it neither paints nor uploads (as PictureItem).
  QSGNode* updatePaintNode(QSGNode* old, UpdatePaintNodeData* data) override;
  void itemChange(ItemChange change, const ItemChangeData& value) override;

 Q_SIGNALS:
  void fill_changed();

 private:
  qreal radius_ = 0;
  qreal angle_ = 180;
  QVariantList colors_;
  QVariantList positions_;
};

// "PathIcon": SVG path data in a view box of view_size x view_size, scaled
// uniformly into the item and filled without stroke. Data the parser
// rejects draws nothing (`valid` turns false). With round_clip, only what
// lies inside the ellipse inscribed in the item is filled (a shape inside a
// round frame, which Qt Quick's rectangular clip cannot cut).
// It fills even-odd unless `non_zero` is set (glyphs whose sub-paths
// overlap need the winding rule).
class PathIcon : public QQuickPaintedItem {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(QString path READ path WRITE set_path NOTIFY path_changed)
  Q_PROPERTY(QColor color READ color WRITE set_color NOTIFY color_changed)
  Q_PROPERTY(qreal view_size READ view_size WRITE set_view_size NOTIFY path_changed)
  Q_PROPERTY(bool valid READ valid NOTIFY path_changed)
  Q_PROPERTY(bool round_clip READ round_clip WRITE set_round_clip NOTIFY path_changed)
  Q_PROPERTY(bool non_zero READ non_zero WRITE set_non_zero NOTIFY fill_rule_changed)

 public:
  explicit PathIcon(QQuickItem* parent = nullptr);
  bool round_clip() const { return round_clip_; }
  void set_round_clip(bool v);
  QString path() const { return data_; }
  void set_path(const QString& v);
  QColor color() const { return color_; }
  void set_color(const QColor& v);
  qreal view_size() const { return view_size_; }
  void set_view_size(qreal v);
  bool valid() const { return valid_; }
  bool non_zero() const { return non_zero_; }
  void set_non_zero(bool v);
  void paint(QPainter* painter) override;

  // The parsed path, or false when data is not valid path data.
  static bool parse(const QString& data, QPainterPath& out);

 Q_SIGNALS:
  void path_changed();
  void color_changed();
  void fill_rule_changed();

 private:
  QString data_;
  QPainterPath path_;
  bool valid_ = false;
  bool non_zero_ = false;
  QColor color_ = Qt::black;
  qreal view_size_ = 24;
  bool round_clip_ = false;
};

// "BarSegment": the part [from, to] (logical x) of a rounded bar as wide and
// high as the item, painted only inside the bar's rounded outline, so a
// segment entering or leaving at an end never paints past the bar's corners.
// The segment has the same corner radius as the bar.
class BarSegment : public QQuickPaintedItem {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(qreal from READ from WRITE set_from NOTIFY segment_changed)
  Q_PROPERTY(qreal to READ to WRITE set_to NOTIFY segment_changed)
  Q_PROPERTY(qreal radius READ radius WRITE set_radius NOTIFY segment_changed)
  Q_PROPERTY(QColor color READ color WRITE set_color NOTIFY segment_changed)

 public:
  explicit BarSegment(QQuickItem* parent = nullptr);
  qreal from() const { return from_; }
  void set_from(qreal v);
  qreal to() const { return to_; }
  void set_to(qreal v);
  qreal radius() const { return radius_; }
  void set_radius(qreal v);
  QColor color() const { return color_; }
  void set_color(const QColor& v);
  void paint(QPainter* painter) override;

 Q_SIGNALS:
  void segment_changed();

 private:
  qreal from_ = 0;
  qreal to_ = 0;
  qreal radius_ = 0;
  QColor color_ = Qt::red;
};

// "ClippedText": one line of text in `box` (item coordinates), right-aligned
// and vertically centred, cut off (not elided) at the item's rounded outline
// of corner radius `radius`.
class ClippedText : public QQuickPaintedItem {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(QString text READ text WRITE set_text NOTIFY text_changed)
  Q_PROPERTY(QFont font READ font WRITE set_font NOTIFY text_changed)
  Q_PROPERTY(QColor color READ color WRITE set_color NOTIFY text_changed)
  Q_PROPERTY(QRectF box READ box WRITE set_box NOTIFY text_changed)
  Q_PROPERTY(qreal radius READ radius WRITE set_radius NOTIFY text_changed)

 public:
  explicit ClippedText(QQuickItem* parent = nullptr);
  QString text() const { return text_; }
  void set_text(const QString& v);
  QFont font() const { return font_; }
  void set_font(const QFont& v);
  QColor color() const { return color_; }
  void set_color(const QColor& v);
  QRectF box() const { return box_; }
  void set_box(const QRectF& v);
  qreal radius() const { return radius_; }
  void set_radius(qreal v);
  void paint(QPainter* painter) override;

 Q_SIGNALS:
  void text_changed();

 private:
  QString text_;
  QFont font_;
  QColor color_ = Qt::white;
  QRectF box_;
  qreal radius_ = 0;
};

}  // namespace ui

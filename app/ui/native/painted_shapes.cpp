/*
 * Paints blurred shadows, gradients, path icons, bar segments and clipped text as Qt Quick items.
 * Setters store a value, announce it and request an update, and paint() later draws from the
 * stored fields. Shadows are costly to blur, so finished images sit in a process-wide cache keyed
 * by their rounded parameters and guarded by a mutex. The shadow and gradient items also put off
 * painting while hidden and ask for it again when shown.
 */
#include "painted_shapes.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <mutex>
#include <vector>

#include <QCache>
#include <QImage>
#include <QLinearGradient>
#include <QPainter>

#include "svg_path.h"

namespace ui {

namespace {

// One pass of a box blur of width 2 * r + 1 along rows (stride 1) or
// columns (stride = row length), edges treated as transparent.
void box_pass(std::vector<std::uint8_t>& px, int w, int h, int r, bool rows) {
  // A radius of 0 is a window of one pixel, which would change nothing.
  if (r <= 0) return;
  const int len = rows ? w : h, lines = rows ? h : w;
  const int step = rows ? 1 : w, line_step = rows ? w : 1;
  // Results are written over the source pixels, so each line is read from a copy. Otherwise the
  // window would drop values that were already blurred.
  std::vector<std::uint8_t> line(static_cast<std::size_t>(len));
  const int div = 2 * r + 1;
  for (int l = 0; l < lines; ++l) {
    std::uint8_t* p = px.data() + static_cast<std::ptrdiff_t>(l) * line_step;
    for (int i = 0; i < len; ++i) line[static_cast<std::size_t>(i)] = p[i * step];
    int sum = 0;
    for (int i = 0; i <= std::min(r, len - 1); ++i) sum += line[static_cast<std::size_t>(i)];
    for (int i = 0; i < len; ++i) {
      // Adding div / 2 rounds to nearest. A full window of 255s still gives 255, so the cast
      // cannot wrap.
      p[i * step] = static_cast<std::uint8_t>((sum + div / 2) / div);
      const int add = i + r + 1, drop = i - r;
      if (add < len) sum += line[static_cast<std::size_t>(add)];
      if (drop >= 0) sum -= line[static_cast<std::size_t>(drop)];
    }
  }
}

// Three box blurs approximate a Gaussian of the given sigma.
void gaussian(std::vector<std::uint8_t>& px, int w, int h, double sigma) {
  // The ideal width for three equal boxes is rarely an odd integer, so the passes mix the odd
  // widths on either side of it, and m says how many use the smaller. Sigma 4 gives an ideal of
  // about 8.06, lo 7, hi 9 and m 2, hence radii 3, 3 and 4.
  const double ideal = std::sqrt(12.0 * sigma * sigma / 3 + 1);
  int lo = static_cast<int>(std::floor(ideal));
  if (lo % 2 == 0) --lo;
  const int hi = lo + 2;
  const double m = std::round((12 * sigma * sigma - 3.0 * lo * lo - 12.0 * lo - 9) / (-4.0 * lo - 4));
  for (int i = 0; i < 3; ++i) {
    const int r = ((i < m) ? lo : hi) / 2;
    box_pass(px, w, h, r, true);
    box_pass(px, w, h, r, false);
  }
}

// Everything that decides a shadow's pixels, in whole numbers, so that sizes differing by a
// fraction can share one image. blur10 is the blur in tenths. A new parameter must also go into
// key_text(), or different shadows would share a cache entry.
struct ShadowKey {
  int w, h, inset, radius, blur10;
  QRgb rgba;
};
QString key_text(const ShadowKey& k) {
  return QStringLiteral("%1x%2/%3/%4/%5/%6")
      .arg(k.w).arg(k.h).arg(k.inset).arg(k.radius).arg(k.blur10).arg(k.rgba, 8, 16);
}

QImage render_shadow(const ShadowKey& k) {
  QImage mask(k.w, k.h, QImage::Format_Alpha8);
  mask.fill(0);
  {
    QPainter p(&mask);
    p.setRenderHint(QPainter::Antialiasing, true);
    p.setPen(Qt::NoPen);
    p.setBrush(Qt::black);
    const QRectF r(k.inset, k.inset, k.w - 2.0 * k.inset, k.h - 2.0 * k.inset);
    p.drawRoundedRect(r, k.radius, k.radius);
  }
  // QImage pads its scan lines to four bytes, while box_pass() steps between rows by exactly w.
  // The mask is therefore copied row by row into a packed buffer.
  std::vector<std::uint8_t> px(static_cast<std::size_t>(k.w) * k.h);
  for (int y = 0; y < k.h; ++y)
    std::copy_n(mask.constScanLine(y), k.w, px.begin() + static_cast<std::ptrdiff_t>(y) * k.w);
  // Sigma is half the blur: a blur of 24 is stored as 240 and gives sigma 12.
  gaussian(px, k.w, k.h, k.blur10 / 20.0);
  QImage out(k.w, k.h, QImage::Format_ARGB32_Premultiplied);
  const QColor c = QColor::fromRgba(k.rgba);
  for (int y = 0; y < k.h; ++y) {
    auto* line = reinterpret_cast<QRgb*>(out.scanLine(y));
    for (int x = 0; x < k.w; ++x) {
      // The blurred coverage scales the colour's own alpha: coverage 128 with alpha 100 gives 50.
      // The pixel is then premultiplied, as the image format requires.
      const int a = px[static_cast<std::size_t>(y) * k.w + x] * c.alpha() / 255;
      line[x] = qPremultiply(qRgba(c.red(), c.green(), c.blue(), a));
    }
  }
  return out;
}

// Windows may paint on render threads of their own: the cache has a lock.
struct Shadows {
  std::mutex mutex;
  QCache<QString, QImage> cache{kShadowCacheBytes};  // mutex; cost: bytes
};
// A function-local static is built on first use, and C++ makes that initialisation safe when
// several threads arrive together.
Shadows& shadows() {
  static Shadows s;
  return s;
}

}  // namespace

qsizetype shadow_cache_bytes() {
  Shadows& s = shadows();
  // Held for the whole walk, since a paint on another thread could evict an image between listing
  // the keys and reading it.
  std::lock_guard lock(s.mutex);
  qsizetype bytes = 0;
  for (const QString& key : s.cache.keys())
    if (const QImage* image = s.cache.object(key)) bytes += image->sizeInBytes();
  return bytes;
}

ShadowBox::ShadowBox(QQuickItem* parent) : QQuickPaintedItem(parent) {}

void ShadowBox::set_inset(qreal v) {
  if (v == inset_) return;
  inset_ = v;
  Q_EMIT shape_changed();
  update();
}
void ShadowBox::set_radius(qreal v) {
  if (v == radius_) return;
  radius_ = v;
  Q_EMIT shape_changed();
  update();
}
void ShadowBox::set_blur(qreal v) {
  if (v == blur_) return;
  blur_ = v;
  Q_EMIT shape_changed();
  update();
}
void ShadowBox::set_color(const QColor& v) {
  if (v == color_) return;
  color_ = v;
  Q_EMIT shape_changed();
  update();
}

QSGNode* ShadowBox::updatePaintNode(QSGNode* old, UpdatePaintNodeData* data) {
  // While hidden the old node is handed back untouched, so no shadow is rendered for an item
  // nobody sees.
  return isVisible() ? QQuickPaintedItem::updatePaintNode(old, data) : old;
}

void ShadowBox::itemChange(ItemChange change, const ItemChangeData& value) {
  // Changes made while hidden used up their update request without painting, so becoming visible
  // has to ask again.
  if (change == ItemVisibleHasChanged && value.boolValue) update();
  QQuickPaintedItem::itemChange(change, value);
}

void ShadowBox::paint(QPainter* painter) {
  // Width and height round up so the image covers a fractional item: 100.2 becomes 101.
  const ShadowKey k{static_cast<int>(std::ceil(width())), static_cast<int>(std::ceil(height())),
                    static_cast<int>(std::round(inset_)), static_cast<int>(std::round(radius_)),
                    static_cast<int>(std::round(blur_ * 10)), color_.rgba()};
  // No blur means no shadow at all, not a sharp one. The size tests reject an inset that leaves no
  // rectangle to fill.
  if (k.blur10 <= 0 || k.w <= 2 * k.inset || k.h <= 2 * k.inset) return;
  // Hovering animates one card at a time; the settled sizes stay cached.
  Shadows& kept = shadows();
  const QString key = key_text(k);
  QImage shadow;
  {
    std::lock_guard lock(kept.mutex);
    // The copy shares its pixels by reference count, so it remains valid after the lock is gone
    // even if another thread evicts the entry.
    if (const QImage* hit = kept.cache.object(key)) shadow = *hit;
  }
  if (shadow.isNull()) {
    // Rendered without the lock so that other threads can go on painting. Two threads may then
    // render the same key, and the later insert replaces the earlier image. The cache owns the
    // inserted copy, while the local one is drawn.
    shadow = render_shadow(k);
    std::lock_guard lock(kept.mutex);
    // One larger than the whole budget is drawn again each time.
    kept.cache.insert(key, new QImage(shadow), shadow.sizeInBytes());
  }
  painter->drawImage(QPointF(0, 0), shadow);
}

GradientBox::GradientBox(QQuickItem* parent) : QQuickPaintedItem(parent) { setAntialiasing(true); }

void GradientBox::set_radius(qreal v) {
  if (v == radius_) return;
  radius_ = v;
  Q_EMIT fill_changed();
  update();
}
void GradientBox::set_angle(qreal v) {
  if (v == angle_) return;
  angle_ = v;
  Q_EMIT fill_changed();
  update();
}
void GradientBox::set_colors(const QVariantList& v) {
  colors_ = v;
  Q_EMIT fill_changed();
  update();
}
void GradientBox::set_positions(const QVariantList& v) {
  positions_ = v;
  Q_EMIT fill_changed();
  update();
}

QSGNode* GradientBox::updatePaintNode(QSGNode* old, UpdatePaintNodeData* data) {
  // The same deferral as in ShadowBox, and it likewise depends on itemChange() requesting an
  // update when the item is shown.
  return isVisible() ? QQuickPaintedItem::updatePaintNode(old, data) : old;
}

void GradientBox::itemChange(ItemChange change, const ItemChangeData& value) {
  if (change == ItemVisibleHasChanged && value.boolValue) update();
  QQuickPaintedItem::itemChange(change, value);
}

void GradientBox::paint(QPainter* painter) {
  const qreal w = width(), h = height();
  if (w <= 0 || h <= 0 || colors_.isEmpty()) return;
  // The CSS gradient line: through the centre, long enough that the
  // perpendiculars through the corners meet its ends.
  const qreal a = angle_ * M_PI / 180;
  // Since y grows downwards, 0 degrees points up, 90 right and 180 down. For a 200 by 100 item at
  // 90 degrees half is 100, so the gradient runs from the left edge to the right.
  const qreal dx = std::sin(a), dy = -std::cos(a);
  const qreal half = (std::abs(w * dx) + std::abs(h * dy)) / 2;
  const QPointF c(w / 2, h / 2);
  QLinearGradient g(c - QPointF(dx, dy) * half, c + QPointF(dx, dy) * half);
  // A colour without a position of its own is placed by its index: three colours with the single
  // position 0.2 land at 0.2, 0.5 and 1. A lone colour defaults to 0.
  for (qsizetype i = 0; i < colors_.size(); ++i) {
    const qreal pos = i < positions_.size()
                          ? positions_.at(i).toReal()
                          : (colors_.size() > 1 ? qreal(i) / (colors_.size() - 1) : 0);
    // Entries may be colour values or strings that QColor can parse.
    const QVariant& cv = colors_.at(i);
    const QColor col = cv.metaType().id() == QMetaType::QColor ? cv.value<QColor>()
                                                               : QColor(cv.toString());
    g.setColorAt(std::clamp<qreal>(pos, 0, 1), col);
  }
  painter->setRenderHint(QPainter::Antialiasing, true);
  painter->setPen(Qt::NoPen);
  painter->setBrush(g);
  const qreal r = std::min({radius_, w / 2, h / 2});
  painter->drawRoundedRect(QRectF(0, 0, w, h), r, r);
}

PathIcon::PathIcon(QQuickItem* parent) : QQuickPaintedItem(parent) { setAntialiasing(true); }

bool PathIcon::parse(const QString& data, QPainterPath& out) {
  return parse_svg_path(data, out);
}

void PathIcon::set_path(const QString& v) {
  if (v == data_) return;
  data_ = v;
  // paint() checks valid_ first, so a path that failed to parse draws nothing, whatever path_ then
  // holds.
  valid_ = parse(data_, path_);
  Q_EMIT path_changed();
  update();
}
void PathIcon::set_color(const QColor& v) {
  if (v == color_) return;
  color_ = v;
  Q_EMIT color_changed();
  update();
}
void PathIcon::set_view_size(qreal v) {
  // paint() divides by this, so zero and negative sizes are ignored and the previous one stays.
  if (v == view_size_ || v <= 0) return;
  view_size_ = v;
  Q_EMIT path_changed();
  update();
}

void PathIcon::set_round_clip(bool v) {
  if (v == round_clip_) return;
  round_clip_ = v;
  Q_EMIT path_changed();
  update();
}

void PathIcon::set_non_zero(bool v) {
  if (v == non_zero_) return;
  non_zero_ = v;
  Q_EMIT fill_rule_changed();
  update();
}

void PathIcon::paint(QPainter* painter) {
  if (!valid_ || width() <= 0 || height() <= 0) return;
  // Applied at paint time, so changing the rule needs no new parse and a newly parsed path gets
  // the current rule.
  path_.setFillRule(non_zero_ ? Qt::WindingFill : Qt::OddEvenFill);
  // One scale for both axes keeps the proportions, and the spare room is split evenly. A view of
  // 24 in a 48 by 32 item gives s = 4/3, tx = 8 and ty = 0.
  const qreal s = std::min(width(), height()) / view_size_;
  const qreal tx = (width() - view_size_ * s) / 2;
  const qreal ty = (height() - view_size_ * s) / 2;
  painter->setRenderHint(QPainter::Antialiasing, true);
  painter->translate(tx, ty);
  painter->scale(s, s);
  if (!round_clip_) {
    painter->fillPath(path_, color_);
    return;
  }
  // The item's inscribed ellipse in view units; cutting the path keeps the
  // edge antialiased, which a clip region would not.
  QPainterPath ellipse;
  // Undoes the translate and scale above: in that 48 by 32 example the rectangle starts at (-6, 0)
  // and measures 36 by 24.
  ellipse.addEllipse(QRectF(-tx / s, -ty / s, width() / s, height() / s));
  painter->fillPath(path_.intersected(ellipse), color_);
}

BarSegment::BarSegment(QQuickItem* parent) : QQuickPaintedItem(parent) { setAntialiasing(true); }

void BarSegment::set_from(qreal v) {
  if (v == from_) return;
  from_ = v;
  Q_EMIT segment_changed();
  update();
}
void BarSegment::set_to(qreal v) {
  if (v == to_) return;
  to_ = v;
  Q_EMIT segment_changed();
  update();
}
void BarSegment::set_radius(qreal v) {
  if (v == radius_) return;
  radius_ = v;
  Q_EMIT segment_changed();
  update();
}
void BarSegment::set_color(const QColor& v) {
  if (v == color_) return;
  color_ = v;
  Q_EMIT segment_changed();
  update();
}

void BarSegment::paint(QPainter* painter) {
  const qreal w = width(), h = height();
  // The clamped ends only decide whether anything is visible. Writing the test as !(b > a) also
  // turns away NaN ends.
  const qreal a = std::max<qreal>(from_, 0), b = std::min(to_, w);
  if (w <= 0 || h <= 0 || !(b > a)) return;
  painter->setRenderHint(QPainter::Antialiasing, true);
  const qreal r = std::min({radius_, w / 2, h / 2});
  QPainterPath bar;
  bar.addRoundedRect(QRectF(0, 0, w, h), r, r);
  QPainterPath seg;
  // Half the segment's length also limits its corners: a segment 4 long with radius 6 in a bar 10
  // high gets 2. The shape keeps its unclamped ends, so one running from -10 to 50 is cut by the
  // bar's outline and not rounded again at 0.
  const qreal sr = std::min({radius_, (to_ - from_) / 2, h / 2});
  seg.addRoundedRect(QRectF(from_, 0, to_ - from_, h), sr, sr);
  painter->fillPath(bar.intersected(seg), color_);
}

ClippedText::ClippedText(QQuickItem* parent) : QQuickPaintedItem(parent) { setAntialiasing(true); }

void ClippedText::set_text(const QString& v) {
  if (v == text_) return;
  text_ = v;
  Q_EMIT text_changed();
  update();
}
void ClippedText::set_font(const QFont& v) {
  if (v == font_) return;
  font_ = v;
  Q_EMIT text_changed();
  update();
}
void ClippedText::set_color(const QColor& v) {
  if (v == color_) return;
  color_ = v;
  Q_EMIT text_changed();
  update();
}
void ClippedText::set_box(const QRectF& v) {
  if (v == box_) return;
  box_ = v;
  Q_EMIT text_changed();
  update();
}
void ClippedText::set_radius(qreal v) {
  if (v == radius_) return;
  radius_ = v;
  Q_EMIT text_changed();
  update();
}

void ClippedText::paint(QPainter* painter) {
  const qreal w = width(), h = height();
  if (w <= 0 || h <= 0 || text_.isEmpty()) return;
  painter->setRenderHint(QPainter::Antialiasing, true);
  painter->setRenderHint(QPainter::TextAntialiasing, true);
  QPainterPath outline;
  const qreal r = std::min({radius_, w / 2, h / 2});
  outline.addRoundedRect(QRectF(0, 0, w, h), r, r);
  // The outline follows the item's size while box_ places the text in the same coordinates, so
  // box_ may reach past the item. The text is drawn with TextDontClip, which leaves this outline
  // to do the cutting.
  painter->setClipPath(outline);
  painter->setFont(font_);
  painter->setPen(color_);
  // A line wider than the box still ends at its right edge: the start is
  // what the outline cuts off.
  painter->drawText(box_, Qt::AlignRight | Qt::AlignVCenter | Qt::TextSingleLine | Qt::TextDontClip, text_);
}

}  // namespace ui

#include "party_emoji.h"

#include <array>
#include <mutex>

#include <QHash>
#include <QImage>
#include <QQuickWindow>
#include <QtMath>
#include <QPainter>
#include <QSvgRenderer>

namespace ui {

namespace {

constexpr std::array<const char*, 7> kNamed{"fire", "love", "laugh", "wow", "sad", "scared", "angry"};

QString resource(const char* name) {
  return QStringLiteral(":/qt/qml/Quellmont/assets/emoji/%1.svg").arg(QLatin1String(name));
}

}  // namespace

PartyEmoji::PartyEmoji(QQuickItem* parent) : QQuickPaintedItem(parent), source_(picture_for({})) {
  setAntialiasing(true);
}

QString PartyEmoji::picture_for(const QString& reaction) {
  for (const char* name : kNamed)
    if (reaction == QLatin1String(name)) return resource(name);
  return resource("clap");
}

void PartyEmoji::set_reaction(const QString& v) {
  if (v == reaction_) return;
  reaction_ = v;
  source_ = picture_for(v);
  Q_EMIT reaction_changed();
  update();
}

namespace {

// One picture in device pixels; what a delegate's paint copies.
struct PictureKey {
  QString source;
  int width = 0;
  int height = 0;
  friend bool operator==(const PictureKey&, const PictureKey&) = default;
};

size_t qHash(const PictureKey& k, size_t seed = 0) { return qHashMulti(seed, k.source, k.width, k.height); }

// Eight small documents, parsed once, and their pictures rasterised once per
// size: a reaction rising every 250 ms must not parse and fill an SVG each
// time. Shared by every window; windows may paint on render threads of their
// own, hence the lock. A handful of sizes are in use; past the bound (a
// window resized through many scales) the pictures start over.
QImage picture(const QString& source, QSize device_size) {
  static std::mutex mutex;
  static QHash<QString, QSvgRenderer*> renderers;
  static QHash<PictureKey, QImage> pictures;
  constexpr qsizetype kMaxPictures = 64;
  std::lock_guard lock(mutex);
  const PictureKey key{source, device_size.width(), device_size.height()};
  if (auto it = pictures.constFind(key); it != pictures.constEnd()) return *it;
  QSvgRenderer*& r = renderers[source];
  if (r == nullptr) r = new QSvgRenderer(source);
  if (!r->isValid()) return {};
  QImage img(device_size, QImage::Format_ARGB32_Premultiplied);
  img.fill(Qt::transparent);
  {
    QPainter p(&img);
    p.setRenderHint(QPainter::Antialiasing, true);
    p.setRenderHint(QPainter::SmoothPixmapTransform, true);
    r->render(&p, QRectF(QPointF(0, 0), QSizeF(device_size)));
  }
  if (pictures.size() >= kMaxPictures) pictures.clear();
  pictures.insert(key, img);
  return img;
}

}  // namespace

void PartyEmoji::paint(QPainter* painter) {
  if (width() <= 0 || height() <= 0) return;
  const qreal dpr = window() != nullptr ? window()->effectiveDevicePixelRatio() : 1.0;
  const QSize device(qCeil(width() * dpr), qCeil(height() * dpr));
  const QImage img = picture(source_, device);
  if (img.isNull()) return;
  painter->drawImage(QRectF(0, 0, width(), height()), img);
}

}  // namespace ui

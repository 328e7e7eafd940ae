#include "party_emoji.h"

#include <array>
#include <mutex>

#include <QHash>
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

void PartyEmoji::paint(QPainter* painter) {
  if (width() <= 0 || height() <= 0) return;
  // Eight small documents, parsed once and shared by every window; windows
  // may paint on render threads of their own, hence the lock.
  static std::mutex mutex;
  static QHash<QString, QSvgRenderer*> renderers;
  std::lock_guard lock(mutex);
  QSvgRenderer*& r = renderers[source_];
  if (r == nullptr) r = new QSvgRenderer(source_);
  if (!r->isValid()) return;
  painter->setRenderHint(QPainter::Antialiasing, true);
  painter->setRenderHint(QPainter::SmoothPixmapTransform, true);
  r->render(painter, QRectF(0, 0, width(), height()));
}

}  // namespace ui

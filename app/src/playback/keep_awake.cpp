/*
 * Keeps the display awake by asking one D-Bus service and, when that fails, a second. set()
 * records what is wanted and starts a request if nothing is held or under way; the watcher's
 * handler passes a grant to arrived(), which keeps it or hands it back if the wish has changed
 * meanwhile. Each request takes a new generation number, by which a handler tells whether its
 * answer still counts. shutdown() raises that number and deals with an unfinished request itself,
 * so no answer is handled twice.
 */
#include "playback/keep_awake.h"

#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusPendingCallWatcher>
#include <QVariantMap>

#include "utils/log.h"

namespace keep_awake {

namespace {

constexpr const char* kTarget = "quellmont_desktop";
const QString kPortalPath = QStringLiteral("/org/freedesktop/portal/desktop");
const QString kPortalIface = QStringLiteral("org.freedesktop.portal.Inhibit");
const QString kRequestIface = QStringLiteral("org.freedesktop.portal.Request");
const QString kSaverPath = QStringLiteral("/org/freedesktop/ScreenSaver");
const QString kSaverIface = QStringLiteral("org.freedesktop.ScreenSaver");
constexpr uint32_t kInhibitIdle = 8;

KeepAwake* g_instance = nullptr;

// Covers two kinds of failure: a D-Bus error, shown by name and message, and a reply whose types
// are not those the caller checked for, shown by its signature.
QString error_text(const QDBusMessage& m) {
  if (m.type() == QDBusMessage::ErrorMessage) return m.errorName() + QStringLiteral(": ") + m.errorMessage();
  return QStringLiteral("unexpected reply signature '%1'").arg(m.signature());
}

}  // namespace

KeepAwake::KeepAwake(QDBusConnection bus, std::function<QString()> window_id, Services services)
    : bus_(std::move(bus)), window_id_(std::move(window_id)), services_(std::move(services)) {}

KeepAwake::~KeepAwake() {
  // Another object may have been installed since, so the pointer is cleared just when it still
  // names this one.
  if (g_instance == this) g_instance = nullptr;
}

void KeepAwake::set(bool on) {
  want_ = on;
  if (on) {
    // pending_ stays true from the portal call through the ScreenSaver fallback, so repeated calls
    // add no second request. After true, false, true before the answer, the first request's grant
    // is simply kept.
    if (!held_ && !pending_) request_portal();
    return;
  }
  if (held_) {
    release(*held_, false);
    held_.reset();
  }
}

void KeepAwake::request_portal() {
  pending_ = true;
  const uint64_t gen = ++generation_;
  auto msg = QDBusMessage::createMethodCall(services_.portal, kPortalPath, kPortalIface, QStringLiteral("Inhibit"));
  QVariantMap options;
  options.insert(QStringLiteral("reason"), QStringLiteral("Video playback"));
  msg << (window_id_ ? window_id_() : QString()) << kInhibitIdle << options;
  inflight_ = bus_.asyncCall(msg, static_cast<int>(services_.limit.count()));
  inflight_portal_ = true;
  // The watcher and inflight_ share one reply, which lets shutdown() wait for the call while the
  // watcher still observes it.
  auto* w = new QDBusPendingCallWatcher(*inflight_, this);
  connect(w, &QDBusPendingCallWatcher::finished, this, [this, w, gen] {
    w->deleteLater();
    if (gen != generation_) return;
    const QDBusMessage r = w->reply();
    // The signature is checked before the first argument is read; a reply of another shape counts
    // as a failure and leads to the fallback.
    if (r.type() == QDBusMessage::ReplyMessage && r.signature() == QStringLiteral("o")) {
      arrived(Held{true, r.arguments().at(0).value<QDBusObjectPath>().path(), 0});
      return;
    }
    request_screensaver(error_text(r));
  });
}

void KeepAwake::request_screensaver(const QString& portal_error) {
  const uint64_t gen = ++generation_;
  auto msg = QDBusMessage::createMethodCall(services_.screensaver, kSaverPath, kSaverIface, QStringLiteral("Inhibit"));
  msg << QStringLiteral("Quellmont") << QStringLiteral("Video playback");
  inflight_ = bus_.asyncCall(msg, static_cast<int>(services_.limit.count()));
  inflight_portal_ = false;
  auto* w = new QDBusPendingCallWatcher(*inflight_, this);
  connect(w, &QDBusPendingCallWatcher::finished, this, [this, w, gen, portal_error] {
    w->deleteLater();
    if (gen != generation_) return;
    const QDBusMessage r = w->reply();
    if (r.type() == QDBusMessage::ReplyMessage && r.signature() == QStringLiteral("u")) {
      arrived(Held{false, {}, r.arguments().at(0).toUInt()});
      return;
    }
    pending_ = false;
    inflight_.reset();
    QM_WARN(kTarget, "keep-awake: portal: {}; screensaver: {}", portal_error.toStdString(), error_text(r).toStdString());
  });
}

void KeepAwake::arrived(Held h) {
  pending_ = false;
  inflight_.reset();
  if (!want_) {
    release(h, false);
    return;
  }
  held_ = std::move(h);
}

void KeepAwake::release(const Held& h, bool wait) {
  QDBusMessage msg =
      h.portal ? QDBusMessage::createMethodCall(services_.portal, h.handle, kRequestIface, QStringLiteral("Close"))
               : QDBusMessage::createMethodCall(services_.screensaver, kSaverPath, kSaverIface, QStringLiteral("UnInhibit"));
  // Close needs no argument, since the request object's path names the inhibitor. UnInhibit finds
  // it by the cookie, which must stay unsigned to travel as D-Bus type u.
  if (!h.portal) msg << h.cookie;
  if (wait) {
    (void)bus_.call(msg, QDBus::Block, static_cast<int>(services_.limit.count()));
    return;
  }
  auto* w = new QDBusPendingCallWatcher(bus_.asyncCall(msg, static_cast<int>(services_.limit.count())), this);
  connect(w, &QDBusPendingCallWatcher::finished, this, [w] { w->deleteLater(); });
}

void KeepAwake::shutdown() {
  want_ = false;
  ++generation_;  // the watchers' handlers do nothing from now on
  if (pending_ && inflight_) {
    // What is granted now must not outlive us: wait for the answer, release it.
    inflight_->waitForFinished();
    const QDBusMessage r = inflight_->reply();
    if (r.type() == QDBusMessage::ReplyMessage && r.signature() == QString::fromLatin1(inflight_portal_ ? "o" : "u"))
      release(inflight_portal_ ? Held{true, r.arguments().at(0).value<QDBusObjectPath>().path(), 0}
                               : Held{false, {}, r.arguments().at(0).toUInt()},
              true);
  }
  pending_ = false;
  inflight_.reset();
  if (held_) {
    release(*held_, true);
    held_.reset();
  }
}

void install(KeepAwake* k) { g_instance = k; }

void set_keep_awake(bool on) {
  if (g_instance) g_instance->set(on);
}

}  // namespace keep_awake

// The display-sleep inhibitor held while a title plays.
//
// UI thread only (it lives on the thread of its bus connection's event
// loop). Every bus call is asynchronous with a 2 s limit, so a slow or
// missing service never blocks the interface. The desktop portal is tried
// first (Inhibit.Inhibit, idle flag 8, released by closing its Request);
// when it fails, the ScreenSaver service (Inhibit/UnInhibit by cookie).
// Both failing logs "keep-awake: {}" (warning) and the next `set(true)` tries
// again. A release asked for while a request is pending releases the
// inhibitor as soon as it arrives. shutdown() releases synchronously and
// must run before the bus connection goes.
#pragma once

#include <chrono>
#include <functional>
#include <optional>

#include <QDBusConnection>
#include <QDBusPendingCall>
#include <QObject>
#include <QString>

class QDBusPendingCallWatcher;

namespace keep_awake {

struct Services {
  QString portal = QStringLiteral("org.freedesktop.portal.Desktop");
  QString screensaver = QStringLiteral("org.freedesktop.ScreenSaver");
  std::chrono::milliseconds limit{2000};
};

class KeepAwake : public QObject {
 public:
  // `window_id`: the portal's parent window ("x11:{xid}", or "" when none).
  KeepAwake(QDBusConnection bus, std::function<QString()> window_id, Services services = {});
  ~KeepAwake() override;

  void set(bool on);
  // Holds an inhibitor (not merely asked for one).
  bool held() const { return held_.has_value(); }
  bool pending() const { return pending_; }
  // Releases what is held now, waiting for the service up to the limit.
  void shutdown();

 private:
  struct Held {
    bool portal = false;
    QString handle;     // the portal's request object
    uint32_t cookie = 0;  // the ScreenSaver's
  };
  void request_portal();
  void request_screensaver(const QString& portal_error);
  void arrived(Held h);
  void release(const Held& h, bool wait);

  QDBusConnection bus_;
  std::function<QString()> window_id_;
  Services services_;
  std::optional<Held> held_;
  bool pending_ = false;  // a request is on its way
  bool want_ = false;     // the latest set(): false releases what arrives
  std::optional<QDBusPendingCall> inflight_;  // the request on its way
  bool inflight_portal_ = false;
  uint64_t generation_ = 0;
};

// The process's inhibitor, installed by the process entry (nullptr at exit,
// after shutdown()); set_keep_awake without one does nothing.
void install(KeepAwake* k);
void set_keep_awake(bool on);

}  // namespace keep_awake

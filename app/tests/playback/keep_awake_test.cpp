// The sleep inhibitor against a private session bus and a fake inhibitor
// service (portal and ScreenSaver interfaces, each optional, slow or failing).
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusVirtualObject>
#include <QDeadlineTimer>
#include <QProcess>

#include <QThread>

#include <functional>
#include <mutex>
#include <thread>

#include "playback/keep_awake.h"

namespace {

// Each test describes a fake D-Bus service with these switches, and start() puts that fake and the
// KeepAwake object on separate connections to a dbus-daemon launched for the suite. The test then
// calls set() or shutdown() and compares the calls the fake logged with the expected ones. Replies
// reach the client through the Qt event loop, so a test has to spin that loop before it checks a
// result, except after shutdown(). Mode and log belong to the fixture and are shared with the fake
// by reference.
struct Mode {
  bool portal = true;
  bool screensaver = true;
  int delay_ms = 0;        // before every answer
  bool portal_error = false;
  bool saver_bad_reply = false;  // answers with a string instead of a cookie
};

// The fake's call log, written on the fake's thread.
struct CallLog {
  void push(std::string s) {
    std::lock_guard lock(m);
    v.push_back(std::move(s));
  }
  // Returns a copy made under the lock, so a test can compare or index the result while the fake
  // goes on adding calls.
  std::vector<std::string> get() {
    std::lock_guard lock(m);
    return v;
  }
  size_t size() { return get().size(); }
  void clear() {
    std::lock_guard lock(m);
    v.clear();
  }
  std::mutex m;
  std::vector<std::string> v;
};

// Answers Inhibit/Close/UnInhibit on a thread of its own, so a slow answer
// does not depend on the thread under test.
class FakeService : public QDBusVirtualObject {
 public:
  FakeService(QDBusConnection bus, const Mode& mode, CallLog& log)
      : bus_(std::move(bus)), mode_(mode), log_(log) {}
  QString introspect(const QString&) const override { return {}; }
  // Logs a call as soon as it arrives, before any delay, so the log can show a request whose
  // answer the client has not seen yet. A virtual object gets no automatic reply for a handled
  // call, so each branch builds one and it is sent explicitly below.
  bool handleMessage(const QDBusMessage& m, const QDBusConnection&) override {
    QDBusMessage reply;
    const QString iface = m.interface();
    const QString member = m.member();
    const auto args = m.arguments();
    if (iface == "org.freedesktop.portal.Inhibit" && member == "Inhibit") {
      // The options map arrives nested in the message as a QDBusArgument, hence the qdbus_cast
      // before the reason can be looked up.
      log_.push(QString("portal Inhibit %1 %2 %3")
                         .arg(args.value(0).toString())
                         .arg(args.value(1).toUInt())
                         .arg(qdbus_cast<QVariantMap>(args.value(2)).value("reason").toString())
                         .toStdString());
      reply = mode_.portal_error ? m.createErrorReply("org.freedesktop.DBus.Error.AccessDenied", "no")
                                 : m.createReply(QVariant::fromValue(QDBusObjectPath("/org/freedesktop/portal/desktop/request/1/t1")));
    } else if (iface == "org.freedesktop.portal.Request" && member == "Close") {
      // The request is identified by the path it was called on, so the log shows whether the
      // client closed the very path handed out by Inhibit.
      log_.push("portal Close " + m.path().toStdString());
      reply = m.createReply();
    } else if (iface == "org.freedesktop.ScreenSaver" && member == "Inhibit") {
      log_.push(QString("saver Inhibit %1 %2").arg(args.value(0).toString(), args.value(1).toString()).toStdString());
      // The explicit uint gives the reply the unsigned D-Bus type of a cookie; 77 must come back
      // in UnInhibit.
      reply = mode_.saver_bad_reply ? m.createReply(QString("cookie")) : m.createReply(QVariant::fromValue(uint(77)));
    } else if (iface == "org.freedesktop.ScreenSaver" && member == "UnInhibit") {
      log_.push("saver UnInhibit " + std::to_string(args.value(0).toUInt()));
      reply = m.createReply();
    } else {
      // Tells Qt the call was not handled, which makes it answer with an error of its own.
      return false;
    }
    if (mode_.delay_ms == 0) {
      bus_.send(reply);
    } else {
      // The thread owns copies of the connection, the reply and the delay, so it needs nothing
      // from this object when it wakes. Sleeping here instead would hold up the calls that follow.
      std::thread([bus = bus_, reply, ms = mode_.delay_ms]() mutable {
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
        bus.send(reply);
      }).detach();
    }
    return true;
  }

 private:
  QDBusConnection bus_;
  const Mode& mode_;
  CallLog& log_;
};

class KeepAwakeBus : public ::testing::Test {
 protected:
  // Starts one daemon for the whole suite. QCoreApplication keeps references to argc and argv, so
  // they are static. The daemon stays a child process with --nofork and prints its address as a
  // line on standard output, which is read back for connectToBus.
  static void SetUpTestSuite() {
    static int argc = 1;
    static char arg0[] = "keep_awake_test";
    static char* argv[] = {arg0, nullptr};
    if (!QCoreApplication::instance()) new QCoreApplication(argc, argv);
    daemon = new QProcess;
    daemon->start("dbus-daemon", {"--session", "--nofork", "--print-address=1"});
    ASSERT_TRUE(daemon->waitForStarted(5000));
    ASSERT_TRUE(daemon->waitForReadyRead(5000));
    address = QString::fromUtf8(daemon->readLine()).trimmed();
    ASSERT_FALSE(address.isEmpty());
    fake_thread = new QThread;
    fake_thread->start();
  }
  static void TearDownTestSuite() {
    fake_thread->quit();
    // A QThread must have finished before it is deleted, so the quit is followed by a wait.
    fake_thread->wait();
    delete fake_thread;
    daemon->terminate();
    daemon->waitForFinished(5000);
    delete daemon;
  }
  // Registers the fake's names and objects before KeepAwake is created, so its first call already
  // finds whatever the mode offers. A name left out of the mode is simply not on the bus.
  void start(Mode m) {
    // The fake refers to this member rather than to the argument, which is gone once start()
    // returns.
    mode = m;
    static int n = 0;
    // connectToBus hands back an existing connection when the name is already in use, so the
    // counter gives each start() two new ones.
    const QString fake_name = QString("fake%1").arg(++n);
    const QString client_name = QString("client%1").arg(n);
    fake_bus.emplace(QDBusConnection::connectToBus(address, fake_name));
    ASSERT_TRUE(fake_bus->isConnected());
    fake.reset(new FakeService(*fake_bus, mode, log));
    // Each test uses names of its own, so an old connection's names do not linger.
    services.portal = QString("org.test.portal%1").arg(n);
    services.screensaver = QString("org.test.saver%1").arg(n);
    if (mode.portal) {
      ASSERT_TRUE(fake_bus->registerService(services.portal));
      // SubPath makes the object answer for paths below its own as well. Close is sent to
      // /org/freedesktop/portal/desktop/request/1/t1, which would otherwise reach no object.
      ASSERT_TRUE(fake_bus->registerVirtualObject("/org/freedesktop/portal/desktop", fake.get(), QDBusConnection::SubPath));
    }
    if (mode.screensaver) {
      ASSERT_TRUE(fake_bus->registerService(services.screensaver));
      ASSERT_TRUE(fake_bus->registerVirtualObject("/org/freedesktop/ScreenSaver", fake.get()));
    }
    fake->moveToThread(fake_thread);
    client_bus.emplace(QDBusConnection::connectToBus(address, client_name));
    ASSERT_TRUE(client_bus->isConnected());
    // Leaves ample time for the 300 ms answers used by the slow tests.
    services.limit = std::chrono::milliseconds(2000);
    k = std::make_unique<keep_awake::KeepAwake>(*client_bus, [] { return QString("x11:0x2a"); }, services);
  }
  // KeepAwake goes first, while its connection is still open. Each step copes with members already
  // empty, so a test may call this itself and the framework can call it again afterwards.
  void TearDown() override {
    k.reset();
    if (client_bus) QDBusConnection::disconnectFromBus(client_bus->name());
    if (fake_bus) QDBusConnection::disconnectFromBus(fake_bus->name());
    client_bus.reset();
    fake_bus.reset();
    // The fake lives on its own thread, so it is released here and deleted by that thread's event
    // loop.
    if (fake) QMetaObject::invokeMethod(fake.release(), "deleteLater");
  }
  // Runs the event loop until the condition holds or the time is up. The condition is evaluated
  // once more at the end, so something that came true in the last pass still counts.
  bool spin_until(const std::function<bool()>& done, int ms = 3000) {
    QDeadlineTimer t(ms);
    while (!done() && !t.hasExpired()) QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    return done();
  }
  // The condition is never true, so this processes events for the full time; it gives unwanted
  // late calls a chance to show up.
  void settle(int ms = 150) { spin_until([] { return false; }, ms); }

  static inline QProcess* daemon = nullptr;
  static inline QString address;
  static inline QThread* fake_thread = nullptr;
  Mode mode;
  CallLog log;
  std::optional<QDBusConnection> fake_bus, client_bus;
  std::unique_ptr<FakeService> fake;
  keep_awake::Services services;
  std::unique_ptr<keep_awake::KeepAwake> k;
};

TEST_F(KeepAwakeBus, PortalHeldAndReleasedByClosingTheRequest) {
  start({});
  k->set(true);
  EXPECT_TRUE(k->pending());  // the call does not wait for the bus
  ASSERT_TRUE(spin_until([&] { return k->held(); }));
  // A second Inhibit from this call would spoil the exact two-entry comparison below.
  k->set(true);  // held: nothing more
  k->set(false);
  ASSERT_TRUE(spin_until([&] { return log.size() == 2; }));
  EXPECT_EQ(log.get(), (std::vector<std::string>{"portal Inhibit x11:0x2a 8 Video playback",
                                           "portal Close /org/freedesktop/portal/desktop/request/1/t1"}));
}

TEST_F(KeepAwakeBus, ScreenSaverWhenThePortalFailsOrIsMissing) {
  for (Mode m : {Mode{.portal = false}, Mode{.portal_error = true}}) {
    log.clear();
    start(m);
    k->set(true);
    ASSERT_TRUE(spin_until([&] { return k->held(); }));
    k->set(false);
    // With the portal absent the log ends at two entries; with a refusing portal it has three, as
    // the refused call is logged first. Only the last two are compared.
    ASSERT_TRUE(spin_until([&] { return log.size() >= 2 && log.get().back().starts_with("saver UnInhibit"); }));
    auto l = log.get();
    EXPECT_EQ(l.back(), "saver UnInhibit 77");
    EXPECT_EQ(l[l.size() - 2], "saver Inhibit Quellmont Video playback");
  }
}

TEST_F(KeepAwakeBus, NoServiceOrAWrongReplyHoldsNothingAndTriesAgain) {
  for (Mode m : {Mode{.portal = false, .screensaver = false}, Mode{.portal = false, .saver_bad_reply = true}}) {
    log.clear();
    start(m);
    k->set(true);
    ASSERT_TRUE(spin_until([&] { return !k->pending(); }));
    EXPECT_FALSE(k->held());
    // A failed attempt must not count as held or still running, otherwise this second request
    // would be ignored.
    k->set(true);
    EXPECT_TRUE(k->pending());
    ASSERT_TRUE(spin_until([&] { return !k->pending(); }));
  }
}

TEST_F(KeepAwakeBus, ReleaseWhileTheRequestIsPendingReleasesOnArrival) {
  start({.delay_ms = 300});
  k->set(true);
  k->set(false);
  // Inhibit is logged on arrival and its answer comes 300 ms later. Only then does the client know
  // the request path to close, so the second entry proves the release was remembered.
  ASSERT_TRUE(spin_until([&] { return log.size() == 2; }));
  EXPECT_FALSE(k->held());
  EXPECT_EQ(log.get().back(), "portal Close /org/freedesktop/portal/desktop/request/1/t1");
  // Pause, resume, pause again while answers are slow: balanced.
  log.clear();
  k->set(true);
  k->set(false);
  // Wanted again before the first answer: the request already on its way is kept, so one Inhibit
  // and one Close make up the whole log.
  k->set(true);
  ASSERT_TRUE(spin_until([&] { return k->held(); }));
  k->set(false);
  ASSERT_TRUE(spin_until([&] { return log.size() == 2; }));
  // Longer than the 300 ms answer delay, so a surplus call triggered by a late reply would still
  // be counted.
  settle(500);
  EXPECT_EQ(log.size(), 2u);
  EXPECT_TRUE(log.get().back().starts_with("portal Close"));
}

TEST_F(KeepAwakeBus, ShutdownReleasesWhatIsHeldOrOnItsWay) {
  start({});
  k->set(true);
  ASSERT_TRUE(spin_until([&] { return k->held(); }));
  k->shutdown();
  EXPECT_FALSE(k->held());
  ASSERT_TRUE(spin_until([&] { return log.size() == 2; }));
  EXPECT_TRUE(log.get().back().starts_with("portal Close"));

  // Shut down while the answer is still on its way: wait for it, release it.
  TearDown();
  log.clear();
  start({.delay_ms = 300});
  k->set(true);
  // 50 ms is well short of the 300 ms delay, so the request is out but unanswered when shutdown()
  // begins.
  settle(50);
  ASSERT_TRUE(k->pending());
  k->shutdown();
  EXPECT_FALSE(k->pending());
  // The event loop is not run between shutdown() and this check, so shutdown() itself has to wait
  // for the answer and get the Close to the fake before it returns.
  EXPECT_EQ(log.get(), (std::vector<std::string>{"portal Inhibit x11:0x2a 8 Video playback",
                                                 "portal Close /org/freedesktop/portal/desktop/request/1/t1"}));
}

}  // namespace

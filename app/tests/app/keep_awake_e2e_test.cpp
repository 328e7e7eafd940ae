// The real executable playing a title by itself (QUELLMONT_AUTOPLAY) from
// the local service on the built-in API port, in the test's own network
// namespace, with a fake ScreenSaver service on a throwaway session bus:
// however the run ends while the title plays, the program hands the
// inhibitor back before its bus connection goes.
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVirtualObject>
#include <QObject>
#include <QProcess>
#include <QThread>
#include <gtest/gtest.h>

#include "desktop_session.h"
#include "process.h"
#include "shell/build_config.h"
#include "tools/local-service/testing/service_suite.h"
#include "window_close.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using startup_test::Child;
using startup_test::EnvChanges;
using startup_test::eventually;
using startup_test::expect_exit;
using startup_test::api_port;
using startup_test::kNoThreadLeft;
using startup_test::slurp;

namespace {

const std::string kExe = QM_DESKTOP_EXE;
const fs::path kOut = QM_STARTUP_OUTPUT_DIR;
constexpr uint32_t kCookie = 4711;

fs::path media_dir() {
  const char* env = std::getenv("QM_MEDIA_DIR");
  return env ? fs::path(env) : fs::path(QM_TEST_MEDIA_DIR);
}

// What the fake saw, in the order its connection delivered it.
class CallLog {
 public:
  void push(std::string s) {
    std::lock_guard lock(m_);
    v_.push_back(std::move(s));
  }
  std::vector<std::string> get() {
    std::lock_guard lock(m_);
    return v_;
  }
  void clear() {
    std::lock_guard lock(m_);
    v_.clear();
    client_.clear();
  }
  void set_client(const QString& c) {
    std::lock_guard lock(m_);
    client_ = c;
  }
  QString client() {
    std::lock_guard lock(m_);
    return client_;
  }

 private:
  std::mutex m_;
  std::vector<std::string> v_;
  QString client_;  // the unique name that took the inhibitor
};

// org.freedesktop.ScreenSaver: Inhibit answers kCookie.
class FakeSaver : public QDBusVirtualObject {
 public:
  FakeSaver(QDBusConnection bus, CallLog& log) : bus_(std::move(bus)), log_(log) {}
  QString introspect(const QString&) const override { return {}; }
  bool handleMessage(const QDBusMessage& m, const QDBusConnection&) override {
    if (m.interface() != "org.freedesktop.ScreenSaver") return false;
    const auto args = m.arguments();
    if (m.member() == "Inhibit") {
      log_.set_client(m.service());
      log_.push(QString("Inhibit %1 %2").arg(args.value(0).toString(), args.value(1).toString()).toStdString());
      bus_.send(m.createReply(QVariant::fromValue(kCookie)));
      return true;
    }
    if (m.member() == "UnInhibit") {
      log_.push("UnInhibit " + std::to_string(args.value(0).toUInt()));
      bus_.send(m.createReply());
      return true;
    }
    return false;
  }

 private:
  QDBusConnection bus_;
  CallLog& log_;
};

// Notes when the connection that took the inhibitor leaves the bus. The bus
// delivers this after every call that connection made.
class LeaveWatch : public QObject {
  Q_OBJECT
 public:
  explicit LeaveWatch(CallLog& log) : log_(log) {}
 public Q_SLOTS:
  void owner_changed(const QString& name, const QString&, const QString& new_owner) {
    if (new_owner.isEmpty() && !name.isEmpty() && name == log_.client()) log_.push("left the bus");
  }

 private:
  CallLog& log_;
};

// A session bus of its own that starts no services on demand, so nothing but
// the fake answers for the inhibitor (and the keyring is simply absent).
const char* kBusConfig = R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:path=@PATH@</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
)";

class PlayingRun : public localsvc::testing::ServiceSuite<PlayingRun> {
 protected:
  static void SetUpTestSuite() {
    static int argc = 1;
    static char arg0[] = "keep_awake_e2e_test";
    static char* argv[] = {arg0, nullptr};
    if (!QCoreApplication::instance()) new QCoreApplication(argc, argv);

    start_service(localsvc::testing::catalogue_service({.port = api_port(), .media_dir = media_dir().string()}));
    if (::testing::Test::HasFatalFailure()) return;

    const fs::path dir = kOut / "keep_awake_bus";
    fs::remove_all(dir);
    fs::create_directories(dir);
    std::string config = kBusConfig;
    config.replace(config.find("@PATH@"), 6, (dir / "socket").string());
    std::ofstream(dir / "bus.conf") << config;
    daemon = new QProcess;
    daemon->start("dbus-daemon", {"--config-file=" + QString::fromStdString((dir / "bus.conf").string()), "--nofork",
                                  "--print-address=1"});
    ASSERT_TRUE(daemon->waitForStarted(5000));
    ASSERT_TRUE(daemon->waitForReadyRead(5000));
    address = QString::fromUtf8(daemon->readLine()).trimmed().toStdString();
    ASSERT_FALSE(address.empty());

    // The fake answers on a thread of its own: the test thread only polls.
    fake_thread = new QThread;
    fake_thread->start();
    bus = new QDBusConnection(QDBusConnection::connectToBus(QString::fromStdString(address), "fake-saver"));
    ASSERT_TRUE(bus->isConnected());
    fake = new FakeSaver(*bus, log);
    watch = new LeaveWatch(log);
    ASSERT_TRUE(bus->registerService("org.freedesktop.ScreenSaver"));
    ASSERT_TRUE(bus->registerVirtualObject("/org/freedesktop/ScreenSaver", fake));
    fake->moveToThread(fake_thread);
    watch->moveToThread(fake_thread);
    ASSERT_TRUE(bus->connect("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                             "NameOwnerChanged", watch, SLOT(owner_changed(QString, QString, QString))));
  }
  static void TearDownTestSuite() {
    if (bus) QDBusConnection::disconnectFromBus(bus->name());
    delete bus;
    bus = nullptr;
    if (fake_thread) {
      fake_thread->quit();
      fake_thread->wait();
    }
    delete fake;
    delete watch;
    delete fake_thread;
    if (daemon) {
      daemon->terminate();
      daemon->waitForFinished(5000);
    }
    delete daemon;
    stop_service();
  }
  void SetUp() override {
    ServiceSuite::SetUp();
    log.clear();
  }

  static inline QProcess* daemon = nullptr;
  static inline std::string address;
  static inline QThread* fake_thread = nullptr;
  static inline QDBusConnection* bus = nullptr;
  static inline FakeSaver* fake = nullptr;
  static inline LeaveWatch* watch = nullptr;
  static inline CallLog log;
};

bool has(const std::vector<std::string>& v, std::string_view prefix) {
  for (const auto& s : v)
    if (s.starts_with(prefix)) return true;
  return false;
}

TEST_F(PlayingRun, EndingMidPlayReleasesTheInhibitorBeforeLeavingTheBus) {
  struct Case {
    const char* name;
    std::function<void(Child&)> end;
  };
  const Case cases[] = {
      {"sigterm", [](Child& app) { app.signal(SIGTERM); }},
      {"window_closed", [](Child&) { EXPECT_TRUE(startup_test::request_close("Quellmont")) << "no window to close"; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    log.clear();
    startup_test::UserDirs user(kOut, std::string("keep_awake_") + c.name);
    fs::create_directories(user.state().parent_path());
    std::ofstream(user.state()) << R"({"device_id":"5f0c8a52-2f4e-4a8e-9d6b-0b8f3c1d2e4f"})";
    EnvChanges env = user.env();
    env["QUELLMONT_USER"] = "demo";
    env["QUELLMONT_PASS"] = "demo";
    env["QUELLMONT_AUTOPLAY"] = "movie:1001";
    env["DBUS_SESSION_BUS_ADDRESS"] = address;
    Child app(kExe, {}, env, kOut, std::string("keep_awake_") + c.name);

    // Signed in, opened, playing: the inhibitor is taken.
    ASSERT_TRUE(eventually([&] { return has(log.get(), "Inhibit") || !app.running(); }, 90s))
        << app.err() << slurp(user.log());
    ASSERT_TRUE(app.running()) << app.err();
    // Still held when the run is ended (the title's decoder failing would
    // release it by itself and prove nothing).
    ASSERT_EQ(log.get(), std::vector<std::string>{"Inhibit Quellmont Video playback"}) << slurp(user.log());
    c.end(app);
    expect_exit(app.wait(30s), 0, app.err());

    // The release, with the cookie handed out, comes before the program's
    // connection leaves the bus.
    EXPECT_TRUE(eventually([&] { return has(log.get(), "left the bus"); }, 10s));
    EXPECT_EQ(log.get(), (std::vector<std::string>{"Inhibit Quellmont Video playback",
                                                   "UnInhibit " + std::to_string(kCookie), "left the bus"}));
    const std::string text = slurp(user.log());
    EXPECT_NE(text.find(kNoThreadLeft), std::string::npos) << text;
  }
}

}  // namespace

#include "keep_awake_e2e_test.moc"

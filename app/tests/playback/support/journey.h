// A user's journey through the real window: the local service, a client
// wired as start-up wires it (StartupApp, or one built on it), and the
// WindowDriver's mouse and keys, with the journeys' common steps (the typed
// sign-in, the wheel, shots to QM_UI_SHOTS) and the service's request log.
// Link as startup_app.h says.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <QGuiApplication>
#include <QQuickWindow>
#include <QTest>
#include <QWheelEvent>
#include <gtest/gtest.h>

#include "support/qt_spin.h"
#include "support/shot_support.h"
#include "support/startup_app.h"
#include "support/window_driver.h"
#include "tools/local-service/testing/local_service.h"

namespace playback::testing {

template <class App = StartupApp>
class JourneyWindow : protected WindowDriver {
 protected:
  void start_service(localsvc::Options o) {
    auto s = localsvc::LocalService::start(std::move(o));
    ASSERT_TRUE(s.ok()) << s.error().full();
    svc.emplace(std::move(s).value());
  }

  // The client against the service, its window shown (at `size` when given).
  void start_client(StartupOptions o, QSize size = {}) {
    o.base = svc->url("localhost", "");
    const player::Status started = app.start(o);
    ASSERT_TRUE(started.ok()) << started.error().full();
    window = app.window.get();
    rt = app.rt;
    b = app.b;
    if (size.isValid()) window->window()->resize(size);
    window->window()->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window->window()));
  }

  // The client's shutdown; `before_release` as StartupApp::stop's.
  void stop_client(const std::function<void()>& before_release = {}) {
    app.stop([&] {
      b.reset();
      if (before_release) before_release();
    });
    window = nullptr;
    rt = nullptr;
  }

  QQuickWindow* native() const override { return window->window(); }

  // Signs in as the demo account by typing into the form.
  void sign_in() {
    using namespace std::chrono_literals;
    ASSERT_TRUE(spin_until([&] { return find("username_field") != nullptr; }, 10s)) << "no sign-in form";
    ASSERT_EQ(window->screen(), "login");
    click(find("username_field"));
    type("demo");
    click(find("password_field"));
    type("demo");
    click(find("sign_in_button"));
    ASSERT_TRUE(spin_until([&] { return window->screen() == "catalog"; }, 30s))
        << window->login_status() << "; asked " << targets("/");
  }

  // A turn of the wheel at `at` (negative `dy` scrolls down).
  void wheel(QPoint at, int dy, std::chrono::milliseconds settle = std::chrono::milliseconds(40)) {
    QWheelEvent ev(QPointF(at), QPointF(native()->mapToGlobal(at)), QPoint(), QPoint(0, dy), Qt::NoButton,
                   Qt::NoModifier, Qt::NoScrollPhase, false);
    // A flickable reads the turn's speed from the time stamps.
    wheel_time_ += 100;
    ev.setTimestamp(wheel_time_);
    QGuiApplication::sendEvent(native(), &ev);
    spin_for(settle);
  }

  // The window past its slides and fades, saved to QM_UI_SHOTS as `name`.
  void shot(const std::string& name) {
    const QImage img = shot_test::shot(*native(), name, 400);
    ASSERT_FALSE(img.isNull()) << name;
  }

  // The requests the service logged whose target starts with `prefix`
  // (and of `method` when given).
  std::vector<localsvc::LoggedRequest> requests(std::string_view prefix, std::string_view method = {}) {
    std::vector<localsvc::LoggedRequest> out;
    auto r = svc->requests();
    EXPECT_TRUE(r.ok());
    if (r.ok())
      for (auto& q : *r)
        if (q.target.starts_with(prefix) && (method.empty() || q.method == method)) out.push_back(q);
    return out;
  }
  std::string targets(std::string_view prefix) {
    std::string out;
    for (const auto& q : requests(prefix)) out += q.target + " ";
    return out;
  }

  std::optional<localsvc::LocalService> svc;
  App app;
  // The client's, while it runs.
  ui::AppWindow* window = nullptr;
  player::rt::Runtime* rt = nullptr;
  backend::BackendPtr b;

 private:
  ulong wheel_time_ = 1'000'000;
};

}  // namespace playback::testing

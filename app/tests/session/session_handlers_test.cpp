#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include <QCoreApplication>
#include <QGuiApplication>
#include <QQuickWindow>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "net/http_error.h"
#include "session/device_rows.h"
#include "session/session_handlers.h"
#include "tools/local-service/testing/local_service.h"
#include "window/ui_post.h"

namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {

QGuiApplication& app() {
  static int argc = 1;
  static char name[] = "session_tests";
  static char* argv[] = {name, nullptr};
  static QGuiApplication* instance = [] {
    QQuickWindow::setGraphicsApi(QSGRendererInterface::Software);
    auto* a = new QGuiApplication(argc, argv);
    ui::install_ui_poster();
    return a;
  }();
  return *instance;
}

class SessionHandlers : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto s = localsvc::LocalService::start({.extra_args = {"--catalogue", QM_TEST_CATALOGUE_FILE}});
    ASSERT_TRUE(s.ok()) << s.error().full();
    svc = new localsvc::LocalService(std::move(s).value());
  }
  static void TearDownTestSuite() {
    delete svc;
    svc = nullptr;
  }
  void SetUp() override {
    app();
    ASSERT_TRUE(svc->clear_faults().ok());
    state = std::make_shared<player::rt::AsyncLocked<AppState>>();
    auto b = http::build_balancer(net);
    ASSERT_TRUE(b.ok());
    auth::AuthConfig c;
    c.base_url = svc->url("localhost", "/realms/quellmont/protocol/openid-connect/");
    c.save_state = [](const AppState&) { return player::ok_status(); };
    client = auth::AuthClient::create(b.value(), state, std::move(c));
    ApiClientConfig ac;
    ac.base_url = svc->url("localhost", "/api/");
    ac.save_state = [](const AppState&) { return player::ok_status(); };
    api = std::make_shared<Api>(ApiClient::create(std::move(b).value(), client, state, std::move(ac)));
    auto w = ui::AppWindow::create();
    ASSERT_TRUE(w.ok()) << w.error().full();
    window = std::move(w).value();
    worker = std::thread([this] { io.run(); });
    session::SessionDeps d;
    d.auth = client;
    d.api = api;
    d.state = state;
    d.executor = io.get_executor();
    d.is_cs = [this] { return czech.load(); };
    d.clear_history = [this] { ++history_clears; };
    d.open_url = [this](const QUrl& u) {
      opened.push_back(u.toString().toStdString());
      return true;
    };
    session::register_session_handlers(*window, std::move(d));
  }
  void TearDown() override {
    window.reset();
    work.reset();
    io.stop();
    if (worker.joinable()) worker.join();
  }
  // Runs the event loop until `done` holds or 10 s pass.
  template <class F>
  bool until(F done) {
    const auto end = std::chrono::steady_clock::now() + 10s;
    while (!done()) {
      if (std::chrono::steady_clock::now() > end) return false;
      QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
      std::this_thread::sleep_for(5ms);
    }
    return true;
  }
  bool signed_in() { return state->try_lock() && state->try_lock()->get().token.has_value(); }

  static inline localsvc::LocalService* svc = nullptr;
  asio::io_context io;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work{std::in_place, io.get_executor()};
  player::net::NetScope net_scope{io.get_executor()};
  const player::net::NetContextPtr& net = net_scope.context();
  std::shared_ptr<player::rt::AsyncLocked<AppState>> state;
  std::shared_ptr<auth::AuthClient> client;
  std::shared_ptr<Api> api;
  std::unique_ptr<ui::AppWindow> window;
  std::thread worker;
  std::atomic<bool> czech{false};
  std::atomic<int> history_clears{0};
  std::vector<std::string> opened;
};

TEST_F(SessionHandlers, SignInFailureSuccessAndSignOut) {
  window->set_username("demo");
  window->set_password("wrong");
  window->invoke_login();
  EXPECT_EQ(window->login_status(), "signing in…");
  ASSERT_TRUE(until([&] { return window->login_status() != "signing in…"; }));
  EXPECT_EQ(window->login_status(), "Wrong username or password");
  EXPECT_EQ(window->screen(), "login");

  czech = true;
  window->invoke_login();
  EXPECT_EQ(window->login_status(), "přihlašování…");
  ASSERT_TRUE(until([&] { return window->login_status() != "přihlašování…"; }));
  EXPECT_EQ(window->login_status(), "Nesprávné jméno nebo heslo");
  czech = false;

  window->set_password("demo");
  window->invoke_login();
  ASSERT_TRUE(until([&] { return window->screen() == "catalog"; }));
  EXPECT_EQ(window->tab(), "home");
  EXPECT_EQ(window->login_status(), "");
  EXPECT_EQ(window->password(), "demo");  // kept until sign-out
  EXPECT_GE(history_clears.load(), 1);

  window->set_tab("movies");
  window->invoke_logout();
  // At once, before the session has ended.
  EXPECT_EQ(window->screen(), "login");
  EXPECT_EQ(window->tab(), "home");
  EXPECT_EQ(window->password(), "");
  EXPECT_EQ(window->username(), "demo");
  ASSERT_TRUE(until([&] { return !signed_in(); }));
}

TEST_F(SessionHandlers, OverTheLimitOpensTheDevicePageAndARemovalCarriesOn) {
  state->try_lock()->get().device_id = "this-device";
  ASSERT_TRUE(svc->set_fault("/api/Device/InLimit", {.status = 200, .body = "false", .times = 1}).ok());
  window->set_username("demo");
  window->set_password("demo");
  window->invoke_login();
  ASSERT_TRUE(until([&] { return window->screen() == "devices"; }));
  EXPECT_EQ(window->login_status(), "");
  const auto& rows = window->devices_model().rows();
  ASSERT_FALSE(rows.empty());
  const ui::DeviceItem* other = nullptr;
  for (const auto& r : rows)
    if (r.removable) other = &r;
  ASSERT_NE(other, nullptr);
  const std::string id = other->id;

  // A refused removal shows the service's error; a good one opens the catalogue.
  ASSERT_TRUE(svc->set_fault("/api/Device/Remove", {.status = 403, .times = 1}).ok());
  window->invoke_remove_device(id);
  EXPECT_EQ(window->devices_message(), "Removing…");
  ASSERT_TRUE(until([&] { return window->devices_message() != "Removing…"; }));
  EXPECT_EQ(window->screen(), "devices");
  window->invoke_remove_device(id);
  ASSERT_TRUE(until([&] { return window->screen() == "catalog"; }));
}

TEST(DeviceRows, DescriptionNameAndRemovability) {
  using api::models::DeviceResponse;
  auto dev = [](std::string id, std::string name, std::string ua, std::string ip, std::string last) {
    DeviceResponse d;
    d.device_id = std::move(id);
    d.device_name = std::move(name);
    d.user_agent = std::move(ua);
    d.ip = std::move(ip);
    d.last_usage = std::move(last);
    return d;
  };
  std::vector<DeviceResponse> in = {
      dev("a", "", "", " 10.0.0.5 ", "2024-05-01T12:34:56Z"),
      dev("Manager", "x", "", "", ""),
      dev("me", "Desk", "", "", "2024-06-01T08:00:00Z"),
  };
  in[1].is_protected = false;
  auto rows = session::device_rows(in, std::string("me"), false);
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].id, "me");  // most recently used first
  EXPECT_TRUE(rows[0].current);
  EXPECT_FALSE(rows[0].removable);
  EXPECT_EQ(rows[1].id, "a");
  EXPECT_EQ(rows[1].name, "Unknown device");
  EXPECT_TRUE(rows[1].detail.ends_with("10.0.0.5 · last used 2024-05-01 12:34")) << rows[1].detail;
  EXPECT_TRUE(rows[1].removable);
  EXPECT_EQ(rows[2].name, "Quellmont Manager");
  EXPECT_EQ(rows[2].platform, "manager");
  EXPECT_FALSE(rows[2].removable);
  auto cs_rows = session::device_rows(in, std::nullopt, true);
  EXPECT_EQ(cs_rows[1].name, "Neznámé zařízení");
  EXPECT_NE(cs_rows[1].detail.find("naposledy použito 2024-05-01 12:34"), std::string::npos);
}

TEST_F(SessionHandlers, SignOutDuringASignInWins) {
  ASSERT_TRUE(svc->set_fault("/realms/quellmont/protocol/openid-connect/token", {.delay_ms = 500, .times = 1}).ok());
  window->set_username("demo");
  window->set_password("demo");
  window->invoke_login();
  window->invoke_logout();
  std::this_thread::sleep_for(800ms);
  ASSERT_TRUE(until([&] { return true; }));
  QCoreApplication::processEvents();
  EXPECT_EQ(window->screen(), "login");
  EXPECT_EQ(window->login_status(), "");
  EXPECT_FALSE(signed_in());
}

TEST_F(SessionHandlers, ForgotPasswordOpensTheResetPage) {
  window->set_login_status("x");
  window->invoke_forgot_password();
  ASSERT_EQ(opened.size(), 1u);
  EXPECT_TRUE(opened[0].starts_with("https://"));
  EXPECT_TRUE(opened[0].ends_with("/realms/quellmont/login-actions/reset-credentials?client_id=account-console")) << opened[0];
  EXPECT_EQ(window->login_status(), "x");
  EXPECT_EQ(window->screen(), "login");
}

}  // namespace

// A session lost while signed in, as start-up wires the handlers
// (build_backend, register_handlers) on the real window (offscreen), against
// the local service: access tokens of 95 s, so that a live watch-party room
// renews its ticket, and with it the token, some seconds after it connects.
// The identity server then refuses the refresh token, as one that restarted
// and forgot its tokens does.
#include "utils/log.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include <QCoreApplication>
#include <QGuiApplication>
#include <QQuickWindow>

#include "app/registration.h"
#include "backend/build_backend.h"
#include "catalog/fill_images.h"
#include "catalog/images/image_cache.h"
#include "party/requests.h"
#include "party/watch_party.h"
#include "rt/runtime.h"
#include "rt/task_registry.h"
#include "rt/timeout.h"
#include "support/qt_spin.h"
#include "tools/local-service/testing/local_service.h"
#include "window/app_window.h"
#include "window/ui_post.h"

using namespace std::chrono_literals;
using playback::testing::spin_for;
using playback::testing::spin_until;

namespace {

constexpr const char* kToken = "/realms/quellmont/protocol/openid-connect/token";

QGuiApplication& app() {
  static int argc = 1;
  static char name[] = "session_lost_tests";
  static char* argv[] = {name, nullptr};
  static QGuiApplication* instance = [] {
    QQuickWindow::setGraphicsApi(QSGRendererInterface::Software);
    auto* a = new QGuiApplication(argc, argv);
    ui::install_ui_poster();
    return a;
  }();
  return *instance;
}

class SessionLost : public ::testing::Test {
 protected:
  void SetUp() override {
    app();
    auto s = localsvc::LocalService::start(
        {.extra_args = {"--catalogue", QM_TEST_CATALOGUE_FILE, "--access-lifetime", "95"}});
    ASSERT_TRUE(s.ok()) << s.error().full();
    svc.emplace(std::move(s).value());
    ASSERT_TRUE(svc->admin_request("POST", "/party/config", R"({"auto_approve":true})").ok());
    auto made = ui::AppWindow::create();
    ASSERT_TRUE(made.ok()) << made.error().full();
    window = std::move(made).value();
    rt = std::make_unique<player::rt::Runtime>(3, 2);
    net = std::make_unique<player::net::NetScope>(rt->executor());

    auth::AuthConfig ac;
    ac.base_url = svc->url("localhost", "/realms/quellmont/protocol/openid-connect/");
    ac.save_state = [](const AppState&) { return player::ok_status(); };
    ApiClientConfig api;
    api.base_url = svc->url("localhost", "/api/");
    api.save_state = [](const AppState&) { return player::ok_status(); };
    AppState loaded;
    loaded.device_id = "dev-lost";
    auto built = backend::build_backend({.net = net->context(), .loaded = loaded, .auth_config = ac, .api_config = api});
    ASSERT_TRUE(built.ok()) << built.error().full();
    b = built->backend;
    b->ui_lang.set("en");
    image_cache::init(std::shared_ptr<net_guard::Guard>(b->api_client, &b->api_client->guard()),
                      svc->url("localhost", ""), rt->blocking_executor());
    catalog::init_loader(rt->executor(), *b->host_balancer);
    started = startup::register_handlers(*window, {.backend = b, .executor = rt->executor()});

    player::log::set_filter([](player::log::Level, std::string_view) { return true; });
    player::log::set_sink([this](const player::log::Record& r) {
      std::lock_guard lock(mu);
      logs.push_back(std::string(r.message));
    });
  }

  void TearDown() override {
    player::log::set_sink(nullptr);
    player::log::set_filter(nullptr);
    if (auto p = party::watch_party_of(*b); p && p->active()) rt->block_on(p->leave(true));
    if (window) {
      window->clear_handlers();
      window->party().clear_handlers();
    }
    for (auto& t : started.tasks) t.abort();
    (void)player::rt::cancel_running_tasks(*rt, 2s);
    b.reset();
    started = {};
    net.reset();
    rt.reset();
    spin_for(20);
    window.reset();
  }

  bool until(const std::function<bool()>& done, std::chrono::seconds limit = 60s) { return spin_until(done, limit); }

  void sign_in(const std::string& user) {
    window->set_username(user);
    window->set_password(user);
    window->invoke_login();
    ASSERT_TRUE(until([&] { return window->screen() == "catalog" && window->login_status().empty(); }))
        << window->screen() << " " << window->login_status();
  }
  // Requests whose target starts with `prefix` (and holds `part`).
  std::size_t requests(std::string_view prefix, std::string_view part = {}) {
    auto r = svc->requests();
    std::size_t n = 0;
    for (const auto& q : r.ok() ? *r : std::vector<localsvc::LoggedRequest>{})
      n += q.target.starts_with(prefix) && q.target.find(part) != std::string::npos ? 1 : 0;
    return n;
  }
  std::size_t logged(std::string_view part) {
    std::lock_guard lock(mu);
    return static_cast<std::size_t>(
        std::count_if(logs.begin(), logs.end(), [&](const std::string& l) { return l.find(part) != std::string::npos; }));
  }

  std::optional<localsvc::LocalService> svc;
  std::unique_ptr<ui::AppWindow> window;
  std::unique_ptr<player::rt::Runtime> rt;
  std::unique_ptr<player::net::NetScope> net;
  backend::BackendPtr b;
  startup::StartedTasks started;
  std::mutex mu;
  std::vector<std::string> logs;
};

TEST_F(SessionLost, ARefusedRefreshBringsBackTheSignInPageAndEndsTheRoom) {
  sign_in("jan");
  // Jan's room on the title he plays, its socket open.
  b->playing_item.set(backend::PlayingItem{"movie", 1001});
  window->party().invoke_create();
  ASSERT_TRUE(until([&] { return window->party().in_room() && requests("/api/WatchParty/ws") >= 1; }));
  auto party = party::watch_party_of(*b);
  ASSERT_TRUE(party && party->active());

  // The identity server forgets its tokens: the room's next renewal refreshes
  // the token, which is refused.
  const std::size_t refreshes = requests(kToken);
  ASSERT_TRUE(svc->set_fault(kToken, {.status = 400,
                                      .body = R"({"error":"invalid_grant","error_description":"Token is not active"})",
                                      .method = "POST",
                                      .headers = {{"Content-Type", "application/json"}}})
                  .ok());
  ASSERT_TRUE(until([&] { return window->screen() == "login"; }, 120s))
      << "refreshes sent: " << requests(kToken) - refreshes;
  EXPECT_EQ(window->login_status(), "Your session has expired — enter your password again");
  EXPECT_EQ(window->username(), "jan");
  EXPECT_EQ(window->password(), "");
  EXPECT_EQ(window->tab(), "home");

  // The room is left here, and its session task ends: no ticket is asked for
  // again, nor retried without a session, past the longest backoff (15 s).
  ASSERT_TRUE(until([&] { return !party->active() && !window->party().in_room(); }));
  const std::size_t tickets = requests("/api/WatchParty/rooms/", "/ticket");
  const std::size_t retries = logged("watch party connection:");
  spin_for(20s);
  EXPECT_EQ(requests("/api/WatchParty/rooms/", "/ticket"), tickets);
  EXPECT_EQ(logged("watch party connection:"), retries);
  EXPECT_EQ(window->screen(), "login");

  // Signing in again works.
  ASSERT_TRUE(svc->clear_faults().ok());
  sign_in("jan");
}

}  // namespace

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

#include "app/registration.h"
#include "catalog/fill_images.h"
#include "catalog/images/image_cache.h"
#include "party/requests.h"
#include "party/watch_party.h"
#include "rt/runtime.h"
#include "rt/task_registry.h"
#include "rt/timeout.h"
#include "support/log_capture.h"
#include "support/offscreen_app.h"
#include "support/qt_spin.h"
#include "support/world.h"
#include "window/app_window.h"

using namespace std::chrono_literals;
using playback::testing::spin_for;
using playback::testing::spin_until;

namespace {

constexpr const char* kToken = "/realms/quellmont/protocol/openid-connect/token";

class SessionLost : public ::testing::Test {
 protected:
  void SetUp() override {
    test_support::offscreen_app({.name = "session_lost_tests"});
    auto w = test_support::World::start(
        {.service = localsvc::testing::catalogue_service({.extra_args = {"--access-lifetime", "95"}}), .workers = 3});
    ASSERT_TRUE(w.ok()) << w.error().full();
    world = std::move(w).value();
    ASSERT_TRUE(world->svc.admin_request("POST", "/party/config", R"({"auto_approve":true})").ok());
    auto made = ui::AppWindow::create();
    ASSERT_TRUE(made.ok()) << made.error().full();
    window = std::move(made).value();

    auto built = world->backend({.device_id = "dev-lost"});
    ASSERT_TRUE(built.ok()) << built.error().full();
    b = built->backend;
    image_cache::init(std::shared_ptr<net_guard::Guard>(b->api_client, &b->api_client->guard()),
                      world->svc.url("localhost", ""), world->rt.blocking_executor());
    catalog::init_loader(world->rt.executor(), *b->host_balancer);
    started = startup::register_handlers(*window, {.backend = b, .executor = world->rt.executor()});

    log = std::make_unique<player::testing::LogCapture>();
  }

  void TearDown() override {
    log.reset();
    if (auto p = party::watch_party_of(*b); p && p->active()) world->rt.block_on(p->leave(true));
    if (window) {
      window->clear_handlers();
      window->party().clear_handlers();
    }
    for (auto& t : started.tasks) t.abort();
    (void)player::rt::cancel_running_tasks(world->rt, 2s);
    b.reset();
    started = {};
    world.reset();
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
    std::size_t n = 0;
    for (const auto& q : localsvc::testing::logged(world->svc, prefix)) n += q.target.find(part) != std::string::npos ? 1 : 0;
    return n;
  }
  std::size_t logged(std::string_view part) { return log->count(part); }

  std::unique_ptr<test_support::World> world;
  std::unique_ptr<ui::AppWindow> window;
  backend::BackendPtr b;
  startup::StartedTasks started;
  std::unique_ptr<player::testing::LogCapture> log;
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
  ASSERT_TRUE(world->svc.set_fault(kToken, {.status = 400,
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
  ASSERT_TRUE(world->svc.clear_faults().ok());
  sign_in("jan");
}

}  // namespace
